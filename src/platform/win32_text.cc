// Text conversions for the Win32 boundary. UTF-8 is decoded here, with the
// program's one decoder, so that ill-formed input from any source is replaced
// the same way everywhere and no length needs to fit the int counts of the
// system's converters.
#include "platform/win32_text.h"

#include <windows.h>

#include "base/utf8.h"

namespace win32 {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

void AppendUtf16(char32_t cp, std::wstring* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    char32_t cp = 0;
    int bad = 1;
    const int n = DecodeUtf8(p, end, &cp, &bad);
    if (n != 0) {
      AppendUtf16(cp, &out);
      p += n;
    } else {
      // One U+FFFD per broken sequence: the maximal-subpart rule Unicode recommends.
      out.push_back(kReplacement);
      p += bad;
    }
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char32_t u = static_cast<char16_t>(utf16[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size()) {
      const char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    AppendUtf8(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u, &out);
  }
  return out;
}

std::wstring QuoteArg(std::wstring_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
  std::wstring out;
  if (quote) out.push_back(L'"');
  // Backslashes are literal unless a quote follows them; then each one must
  // be doubled and the quote escaped.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'"') {
      out.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else if (c == L'\\') {
      ++backslashes;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(backslashes, L'\\');
    out.push_back(L'"');
  }
  return out;
}

std::wstring CommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line;
  if (program.find_first_of(L" \t") != std::wstring_view::npos) {
    line.append(L"\"").append(program).append(L"\"");
  } else {
    line.append(program);
  }
  for (const std::wstring& arg : args) line.append(L" ").append(QuoteArg(arg));
  return line;
}

unsigned long ExtendedPath(std::string_view path, std::wstring* out) {
  // The system reads a path only up to a NUL: a cut-off path would name
  // some other entry.
  if (path.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  const std::wstring wide = Widen(path);
  if (wide.starts_with(L"\\\\?\\")) {
    *out = wide;
    return 0;
  }
  std::wstring full(wide.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return GetLastError();
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // too small: n is the size needed, with the NUL
  }
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    *out = std::move(full);  // already a device or extended path
  } else if (full.starts_with(L"\\\\")) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    *out = L"\\\\?\\" + full;
  } else {
    *out = std::move(full);
  }
  return 0;
}

}  // namespace win32
