// Path-based test helpers over the folder-relative platform calls.
#include "testing/files.h"

#include <utility>

namespace testfs {
namespace {

// The folder that holds path and its name there, both as the platform's
// rules clean them ("a/b/" is b in a). The folder is "." for a bare name.
PathParts Parts(const Platform& p, const std::string& path) {
  PathParts parts = SplitPath(p, JoinPath(p, path, ""));
  parts.dir = parts.dir.empty() ? "." : JoinPath(p, parts.dir, "");
  return parts;
}

// Opens the folder that holds path, and tells its name there.
Error OpenParent(Platform& p, const std::string& path, std::unique_ptr<Folder>* folder,
                 std::string* name) {
  PathParts parts = Parts(p, path);
  *name = std::move(parts.base);
  return Open(p, parts.dir, folder);
}

// Makes the folder at path and its missing parents; sets *folder to it.
Error MakeFolder(Platform& p, const std::string& path, std::unique_ptr<Folder>* folder) {
  bool made = false;
  Error err = p.OpenFolder(nullptr, path, true, folder, &made);
  if (!err || !err.not_found()) return err;
  // A folder on the way is missing too.
  const PathParts parts = Parts(p, path);
  if (parts.base.empty() || parts.dir == path) return err;
  std::unique_ptr<Folder> parent;
  if (Error up = MakeFolder(p, parts.dir, &parent)) return up;
  return p.OpenFolder(parent.get(), parts.base, true, folder, &made);
}

}  // namespace

Error MakeDirs(Platform& p, const std::string& path) {
  std::unique_ptr<Folder> folder;
  return MakeFolder(p, path, &folder);
}

Error Write(Platform& p, const std::string& path, std::string_view bytes) {
  std::unique_ptr<Folder> folder;
  std::string name;
  if (Error err = OpenParent(p, path, &folder, &name)) return err;
  return p.WriteFile(*folder, name, path,
                     [bytes](FileSink& sink) {
                       sink.Append(bytes);
                       return Error();
                     },
                     {});
}

Error Read(Platform& p, const std::string& path, std::string* contents) {
  std::unique_ptr<FileBytes> file;
  if (Error err = p.MapFile(nullptr, path, &file)) return err;
  contents->assign(file->bytes());
  return file->Finish();
}

Error Remove(Platform& p, const std::string& path) {
  std::unique_ptr<Folder> folder;
  std::string name;
  if (Error err = OpenParent(p, path, &folder, &name)) return err;
  return p.Remove(*folder, name, false);
}

Error Rename(Platform& p, const std::string& from, const std::string& to) {
  std::unique_ptr<Folder> from_folder;
  std::unique_ptr<Folder> to_folder;
  std::string from_name;
  std::string to_name;
  if (Error err = OpenParent(p, from, &from_folder, &from_name)) return err;
  if (Error err = OpenParent(p, to, &to_folder, &to_name)) return err;
  return p.Rename(*from_folder, from_name, *to_folder, to_name, Replace::kFile, nullptr);
}

Error List(Platform& p, const std::string& folder, std::vector<std::string>* names) {
  std::unique_ptr<Folder> open;
  if (Error err = Open(p, folder, &open)) return err;
  return p.List(*open, names);
}

Error Identify(Platform& p, const std::string& path, FileIdentity* id) {
  std::unique_ptr<Folder> folder;
  std::string name;
  if (Error err = OpenParent(p, path, &folder, &name)) return err;
  if (Error err = p.Look(folder.get(), name, id, LookFor::kEntry)) return err;
  if (id->known() || !id->folder) return Error();
  std::unique_ptr<Folder> inner;
  bool made = false;
  if (Error err = p.OpenFolder(folder.get(), name, false, &inner, &made)) return err;
  const FileIdentity looked = *id;
  *id = inner->identity();
  id->folder = true;
  id->size = looked.size;
  id->mtime = looked.mtime;
  return Error();
}

Error Open(Platform& p, const std::string& path, std::unique_ptr<Folder>* folder) {
  bool made = false;
  return p.OpenFolder(nullptr, path, false, folder, &made);
}

}  // namespace testfs
