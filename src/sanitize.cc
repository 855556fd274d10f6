// The file-name sanitiser and its transliteration map.
#include "sanitize.h"

#include <cstdint>
#include <unordered_map>

namespace {

using AccentMap = std::unordered_map<int32_t, std::string_view>;

AccentMap init() {
  static constexpr std::pair<int32_t, std::string_view> kPairs[] = {
      {0xC0, "A"},  {0xC1, "A"},  {0xC2, "A"},   {0xC3, "A"},  {0xC4, "A"},  {0xC5, "AA"},
      {0xC6, "AE"}, {0xC7, "C"},  {0xC8, "E"},   {0xC9, "E"},  {0xCA, "E"},  {0xCB, "E"},
      {0xCC, "I"},  {0xCD, "I"},  {0xCE, "I"},   {0xCF, "I"},  {0xD0, "D"},  {0xD1, "N"},
      {0xD2, "O"},  {0xD3, "O"},  {0xD4, "O"},   {0xD5, "O"},  {0xD6, "O"},  {0xD8, "OE"},
      {0xD9, "U"},  {0xDA, "U"},  {0xDB, "U"},   {0xDC, "U"},  {0xDD, "Y"},  {0xDE, "Th"},
      {0xDF, "ss"}, {0xE0, "a"},  {0xE1, "a"},   {0xE2, "a"},  {0xE3, "a"},  {0xE4, "a"},
      {0xE5, "aa"}, {0xE6, "ae"}, {0xE7, "c"},   {0xE8, "e"},  {0xE9, "e"},  {0xEA, "e"},
      {0xEB, "e"},  {0xEC, "i"},  {0xED, "i"},   {0xEE, "i"},  {0xEF, "i"},  {0xF0, "d"},
      {0xF1, "n"},  {0xF2, "o"},  {0xF3, "o"},   {0xF4, "o"},  {0xF5, "o"},  {0xF6, "o"},
      {0xF8, "oe"}, {0xF9, "u"},  {0xFA, "u"},   {0xFB, "u"},  {0xFC, "u"},  {0xFD, "y"},
      {0xFE, "th"}, {0xFF, "y"},  {0x141, "L"},  {0x142, "l"}, {0x144, "n"}, {0x14D, "o"},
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

// Decodes one code point at s[i]; a malformed or truncated sequence gives
// U+FFFD and a length of 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return cp;
}

void AppendUtf8(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '~' || c == '-' || c == '.' || c == '/';
}

}  // namespace

std::string SanitizeAccents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int32_t cp = DecodeRune(text, i, &len);
    auto it = cp >= 0x80 ? kAccents.find(cp) : kAccents.end();
    if (it != kAccents.end()) {
      out.append(it->second);
    } else if (cp == 0xFFFD && len == 1) {
      AppendUtf8(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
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

  std::string kept;
  kept.reserve(s.size());
  for (char c : SanitizeAccents(s)) {
    if (Kept(c)) kept += c;
  }

  std::string out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    out += kept[i];
    if (kept[i] == '-' && i + 1 < kept.size() && kept[i + 1] == '-') ++i;
  }
  return out;
}
