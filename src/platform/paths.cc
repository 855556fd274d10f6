// Lexical path handling for Windows and POSIX rules.
#include "platform/paths.h"

namespace {

// Cleans rest (the part after a volume name) with the given separator test
// and output separator. ".." at the root of a rooted path is dropped; in a
// relative path it stays when nothing precedes it. One pass, written
// straight into the result: a ".." takes back the last element written,
// down to the root or to the ".." elements kept before it.
template <typename IsSep>
std::string CleanRest(std::string_view vol, std::string_view rest, IsSep is_sep, char sep) {
  std::string out;
  out.reserve(vol.size() + rest.size() + 1);
  out.append(vol);
  const size_t base = out.size();
  const bool rooted = !rest.empty() && is_sep(rest[0]);
  if (rooted) out += sep;
  const size_t first = out.size();  // where the first element goes
  size_t floor = first;             // what a ".." cannot take back
  const size_t n = rest.size();
  size_t r = 0;
  while (r < n) {
    if (is_sep(rest[r])) {
      ++r;
      continue;
    }
    const bool dot = rest[r] == '.' && (r + 1 == n || is_sep(rest[r + 1]));
    if (dot) {
      ++r;
      continue;
    }
    const bool dotdot =
        rest[r] == '.' && r + 1 < n && rest[r + 1] == '.' && (r + 2 == n || is_sep(rest[r + 2]));
    if (dotdot) {
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() > first) out += sep;
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > first) out += sep;
    const size_t start = r;
    while (r < n && !is_sep(rest[r])) ++r;
    out.append(rest.substr(start, r - start));
  }
  if (out.size() == base) out += '.';
  return out;
}

bool IsWinSep(char c) { return c == '\\' || c == '/'; }
bool IsPosixSep(char c) { return c == '/'; }

// The scan stops at vol_len, so a separator inside "\\server\share" never splits it. dir and base
// together spell path again. path must not view the string behind dir, which is overwritten before
// base is taken.
template <typename IsSep>
void SplitAfterLastSep(std::string_view path, size_t vol_len, IsSep is_sep, std::string* dir,
                       std::string* base) {
  size_t i = path.size();
  while (i > vol_len && !is_sep(path[i - 1])) --i;
  dir->assign(path.substr(0, i));
  base->assign(path.substr(i));
}

template <typename CleanFn>
std::string JoinWith(std::string_view a, std::string_view b, char sep, CleanFn clean) {
  // b is cleaned alone here, because a separator put before it would turn a relative path into a
  // rooted one. Two empty parts give the empty text, where Clean would give ".".
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined += sep;
  joined += b;
  return clean(joined);
}

}  // namespace

namespace winpath {

// A drive letter counts only when it is an ASCII letter, and a server name only when a share
// follows it.
size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  }
  // \\server\share
  if (path.size() >= 5 && IsWinSep(path[0]) && IsWinSep(path[1]) && !IsWinSep(path[2]) &&
      path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !IsWinSep(path[n])) ++n;
    // The share needs at least one character, so "\\srv\" and "\\srv\\x" have no volume name. For
    // "\\srv\share\x" the result is 11.
    if (n + 1 < path.size() && !IsWinSep(path[n + 1])) {
      ++n;
      while (n < path.size() && !IsWinSep(path[n])) ++n;
      return n;
    }
  }
  return 0;
}

void Split(std::string_view path, std::string* dir, std::string* base) {
  SplitAfterLastSep(path, VolumeNameLength(path), IsWinSep, dir, base);
}

std::string Clean(std::string_view path) {
  const size_t vol_len = VolumeNameLength(path);
  std::string vol(path.substr(0, vol_len));
  // CleanRest() copies the volume unchanged, so its slashes have to be turned here.
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  return CleanRest(vol, path.substr(vol_len), IsWinSep, '\\');
}

std::string Join(std::string_view a, std::string_view b) {
  return JoinWith(a, b, '\\', [](std::string_view p) { return Clean(p); });
}

// Only the end is trimmed. The result is a view into base and lives no longer than its characters.
std::string_view StoredName(std::string_view base) {
  while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.remove_suffix(1);
  return base;
}

}  // namespace winpath

namespace posixpath {

void Split(std::string_view path, std::string* dir, std::string* base) {
  SplitAfterLastSep(path, 0, IsPosixSep, dir, base);
}

std::string Clean(std::string_view path) { return CleanRest("", path, IsPosixSep, '/'); }

std::string Join(std::string_view a, std::string_view b) {
  return JoinWith(a, b, '/', [](std::string_view p) { return Clean(p); });
}

}  // namespace posixpath
