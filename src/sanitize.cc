// The file-name sanitiser and its transliteration map.
#include "sanitize.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "base/utf8.h"

namespace {

using AccentMap = std::unordered_map<int32_t, std::string_view>;

AccentMap init() {
  static constexpr std::pair<int32_t, std::string_view> kPairs[] = {
      {0xC0, "A"},   {0xC1, "A"},   {0xC2, "A"},  {0xC3, "A"},  {0xC4, "A"},  {0xC5, "AA"},
      {0xC6, "AE"},  {0xC7, "C"},   {0xC8, "E"},  {0xC9, "E"},  {0xCA, "E"},  {0xCB, "E"},
      {0xCC, "I"},   {0xCD, "I"},   {0xCE, "I"},  {0xCF, "I"},  {0xD0, "D"},  {0xD1, "N"},
      {0xD2, "O"},   {0xD3, "O"},   {0xD4, "O"},  {0xD5, "O"},  {0xD6, "O"},  {0xD8, "OE"},
      {0xD9, "U"},   {0xDA, "U"},   {0xDB, "U"},  {0xDC, "U"},  {0xDD, "Y"},  {0xDE, "Th"},
      {0xDF, "ss"},  {0xE0, "a"},   {0xE1, "a"},  {0xE2, "a"},  {0xE3, "a"},  {0xE4, "a"},
      {0xE5, "aa"},  {0xE6, "ae"},  {0xE7, "c"},  {0xE8, "e"},  {0xE9, "e"},  {0xEA, "e"},
      {0xEB, "e"},   {0xEC, "i"},   {0xED, "i"},  {0xEE, "i"},  {0xEF, "i"},  {0xF0, "d"},
      {0xF1, "n"},   {0xF2, "o"},   {0xF3, "o"},  {0xF4, "o"},  {0xF5, "o"},  {0xF6, "o"},
      {0xF8, "oe"},  {0xF9, "u"},   {0xFA, "u"},  {0xFB, "u"},  {0xFC, "u"},  {0xFD, "y"},
      {0xFE, "th"},  {0xFF, "y"},   {0x141, "L"}, {0x142, "l"}, {0x144, "n"}, {0x14D, "o"},
      {0x152, "OE"}, {0x153, "oe"}, {0x15B, "s"}, {0x16B, "u"}, {0x17C, "z"},
  };
  static_assert(std::size(kPairs) == 71);
  AccentMap map;
  map.reserve(std::size(kPairs));
  for (const auto& [code, spelling] : kPairs) map.emplace(code, spelling);
  return map;
}

// Built during start-up and only read afterwards.
const AccentMap kAccents = init();

// Drops every ".." pair, left to right without overlap.
std::string RemoveDotPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.') {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Lexical clean with forward-slash rules; ".." elements are gone by now.
std::string CleanSlashPath(std::string_view s) {
  const bool rooted = !s.empty() && s[0] == '/';
  std::string out = rooted ? "/" : "";
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    std::string_view elem = s.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out.append(elem);
  }
  return out.empty() ? "." : out;
}

bool Kept(char c) {
  // No "_": it has become "-" before this is asked.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '~' ||
         c == '-' || c == '.' || c == '/';
}

}  // namespace

std::string SanitizeAccents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const int n = DecodeUtf8(text.data() + i, text.data() + text.size(), &cp);
    if (n == 0) {
      AppendUtf8(0xFFFD, &out);  // a malformed byte, passed over alone
      ++i;
      continue;
    }
    auto it = cp >= 0x80 ? kAccents.find(static_cast<int32_t>(cp)) : kAccents.end();
    if (it != kAccents.end()) {
      out.append(it->second);
    } else {
      out.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string SanitizePath(std::string_view text) {
  std::string s = CleanSlashPath(RemoveDotPairs(text));

  size_t first = s.find_first_not_of(' ');
  size_t last = s.find_last_not_of(' ');
  s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);

  for (char& c : s) {
    if (c == ' ' || c == '&' || c == '_' || c == '=' || c == '+' || c == ':') c = '-';
  }

  const std::string spelled = SanitizeAccents(s);
  std::string kept;
  kept.reserve(spelled.size());
  for (char c : spelled) {
    if (Kept(c)) kept += c;
  }
  // What is deleted can bring two dots together or empty an element
  // (".!." gives "..", "a/!/b" gives "a//b"): the name would then reach
  // above the folder it is joined to, or not be clean. So the dot pairs go
  // and the path is cleaned once more. Nothing left stays nothing, as after
  // trimming.
  if (kept.size() != spelled.size() && !kept.empty()) kept = CleanSlashPath(RemoveDotPairs(kept));

  std::string out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    out += kept[i];
    if (kept[i] == '-' && i + 1 < kept.size() && kept[i + 1] == '-') ++i;
  }
  return out;
}

std::string ImportFileName(std::string_view project, std::string_view folderName) {
  std::string name = SanitizePath(std::string(project) + "_" + std::string(folderName) + ".xml");
  // A leading slash never named a folder: the join with the upload folder
  // dropped it. The other slashes would name folders that do not exist.
  name.erase(0, name.find_first_not_of('/'));
  std::replace(name.begin(), name.end(), '/', '-');
  // The sanitiser keeps the letters "xml" at the end, and the "-" of the "_"
  // before them; only a dot it removed with the one before it can be missing.
  if (!name.ends_with(".xml")) name.insert(name.size() - 3, 1, '.');
  return name;
}

std::string ReservedWindowsName(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // What the file system stores (trailing dots and blanks dropped), up to
    // its extension, blanks before the extension dropped too.
    std::string_view name = element;
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string upper(name);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool device =
        upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9');
    if (device) return std::string(element);
  }
  return std::string();
}

std::string TimelineFolderName(std::string_view timeline) {
  std::string name = SanitizePath(timeline);
  if (name.find_first_not_of("./") != std::string::npos) return name;
  // FNV-1a: the same text gives the same folder on every run and system.
  uint32_t hash = 2166136261u;
  for (unsigned char c : timeline) hash = (hash ^ c) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
  return std::string("timeline-") + hex;
}
