// Fuzz target for the file-name sanitiser: for any project and timeline text
// (any bytes), the names it gives keep every file the run writes or moves
// inside the upload folder, under Windows rules as under POSIX rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/paths.h"
#include "sanitize.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

bool Allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '~' ||
         c == '-' || c == '.' || c == '/';
}

bool OnlyDots(std::string_view element) {
  return element.find_first_not_of('.') == std::string_view::npos;
}

// A folder name reaches no further than the folder it is joined to: no
// element is made of two dots or more ("..", and under Windows rules also
// "...", which names the folder itself). Nor is an element inside the name
// empty or ".". At its ends they can stand, as the blanks around them were
// trimmed after the cleaning ("a/. " gives "a/."; " /a" gives "/a"): the
// join drops them.
void CheckFolderName(std::string_view name) {
  for (char c : name) Require(Allowed(c));
  for (size_t i = 0;; ++i) {
    const size_t slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    Require(element.size() < 2 || !OnlyDots(element));
    const bool end = i == 0 || slash == std::string_view::npos;
    Require(end || (!element.empty() && element != "."));
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
}

bool Under(const std::string& path, const std::string& root, char sep) {
  return path == root || (path.starts_with(root) && path[root.size()] == sep);
}

template <typename Join, typename Split>
void CheckJoined(const std::string& renderPath, char sep, const std::string& folderName,
                 const std::string& importName, Join join, Split split) {
  const std::string root = join(renderPath, "PALVO4-UPLOAD");
  const std::string folder = join(root, folderName);
  Require(Under(folder, root, sep));
  // The import file stands directly in the upload folder, under its own
  // name.
  std::string dir, base;
  split(join(folder, importName), &dir, &base);
  Require(base == importName);
  Require(dir == folder + sep || (folder.back() == sep && dir == folder));
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const int n = DecodeUtf8(s.data() + i, s.data() + s.size(), &cp);
    if (n == 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// The code points the transliteration map knows: Latin-1 letters from U+00C0
// but the two signs, and a few of Latin Extended-A.
bool Transliterated(char32_t cp) {
  if (cp >= 0xC0 && cp <= 0xFF) return cp != 0xD7 && cp != 0xF7;
  switch (cp) {
    case 0x141:
    case 0x142:
    case 0x144:
    case 0x14D:
    case 0x152:
    case 0x153:
    case 0x15B:
    case 0x16B:
    case 0x17C:
      return true;
  }
  return false;
}

void CheckAccents(std::string_view text) {
  const std::string out = SanitizeAccents(text);
  // Malformed bytes become U+FFFD, so the result is always valid UTF-8,
  // and nothing the map knows is left.
  Require(ValidUtf8(out));
  bool ascii = true;
  for (size_t i = 0; i < out.size();) {
    char32_t cp = 0;
    i += static_cast<size_t>(DecodeUtf8(out.data() + i, out.data() + out.size(), &cp));
    Require(!Transliterated(cp));
  }
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) Require(out == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string project = provider.ConsumeRandomLengthString(size);
  const std::string timeline = provider.ConsumeRemainingBytesAsString();

  CheckAccents(project);
  CheckAccents(timeline);
  CheckFolderName(SanitizePath(project));
  const std::string folderName = SanitizePath(timeline);
  CheckFolderName(folderName);

  const std::string importName = ImportFileName(project, folderName);
  Require(importName.ends_with(".xml"));
  for (char c : importName) Require(Allowed(c) && c != '/');
  // Windows would store it under another name.
  Require(winpath::StoredName(importName) == importName);

  CheckJoined("/srv/renders", '/', folderName, importName, posixpath::Join, posixpath::Split);
  CheckJoined("renders", '/', folderName, importName, posixpath::Join, posixpath::Split);
  CheckJoined("D:\\Renders", '\\', folderName, importName, winpath::Join, winpath::Split);
  CheckJoined("\\\\server\\share\\renders", '\\', folderName, importName, winpath::Join,
              winpath::Split);
  return 0;
}
