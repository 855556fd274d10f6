// The resources of the built torvane2palvo.exe, read the way Windows reads
// them: the version that the file's properties show must be the one the help
// words print, and the manifest must say what the program relies on.
#include <windows.h>
// winver.h needs the types of windows.h.
#include <gtest/gtest.h>
#include <winver.h>

#include <string>

#include "platform/win32_text.h"
#include "run_process.h"
#include "testing/temp_dir.h"

namespace {

using win32::Narrow;
using win32::Widen;

// The built tool; build paths are host paths, under Wine on drive Z:.
std::wstring ToolPath() {
  std::wstring path = L"Z:" + Widen(T2P_TOOL);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// The version text after "version: " in the help words' first line.
std::string HelpVersion() {
  TempDir tmp;
  const ProcessResult r = RunProcess(Narrow(ToolPath()), {"--version"}, tmp.path(), "");
  const std::string prefix = "version: ";
  const size_t end = r.out.find('\n');
  if (r.exit_code != 0 || r.out.compare(0, prefix.size(), prefix) != 0 ||
      end == std::string::npos) {
    ADD_FAILURE() << "help words: " << r.out;
    return "";
  }
  return r.out.substr(prefix.size(), end - prefix.size());
}

// "1.1.0 (77352826)" as four 16-bit parts: 1, 1, 0, 0.
void NumericVersion(const std::string& text, DWORD* ms, DWORD* ls) {
  unsigned parts[4] = {0, 0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 4 && pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++i) {
    size_t used = 0;
    parts[i] = static_cast<unsigned>(std::stoul(text.substr(pos), &used));
    pos += used;
    if (pos < text.size() && text[pos] == '.') ++pos;
  }
  *ms = (parts[0] << 16) | parts[1];
  *ls = (parts[2] << 16) | parts[3];
}

TEST(Resources, VersionIsTheOneTheHelpWordsPrint) {
  const std::string version_text = HelpVersion();  // "1.1.0 (77352826)"
  ASSERT_NE(version_text, "");
  const std::string version = version_text.substr(0, version_text.find(' '));  // "1.1.0"

  const std::wstring tool = ToolPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(tool.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(tool.c_str(), 0, size, data.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  DWORD ms = 0, ls = 0;
  NumericVersion(version, &ms, &ls);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The strings are looked up under the language and code page that the
  // file names first, as Explorer does.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  ASSERT_GE(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x0409);  // U.S. English
  EXPECT_EQ(translation[1], 1200);    // UTF-16
  wchar_t block[64];
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);

  const struct {
    const wchar_t* name;
    std::string value;  // "" for any text that is not empty
  } cases[] = {
      {L"FileVersion", version_text},
      {L"ProductVersion", version},
      {L"ProductName", "torvane2palvo"},
      {L"InternalName", "torvane2palvo.exe"},
      {L"OriginalFilename", "torvane2palvo.exe"},
      {L"FileDescription", ""},
      {L"LegalCopyright", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    wchar_t* text = nullptr;
    if (!VerQueryValueW(data.data(), (block + std::wstring(c.name)).c_str(),
                        reinterpret_cast<void**>(&text), &length)) {
      ADD_FAILURE() << "missing";
      continue;
    }
    // The length counts the terminating NUL, when there is one.
    const std::string value = Narrow(std::wstring(text, length > 0 ? wcsnlen(text, length) : 0));
    if (c.value.empty()) {
      EXPECT_NE(value, "");
    } else {
      EXPECT_EQ(value, c.value);
    }
  }
}

// The manifest with its comments removed and every run of white space made
// one blank, so that each element can be found as one line of text.
std::string Normalised(std::string xml) {
  for (size_t start; (start = xml.find("<!--")) != std::string::npos;) {
    const size_t end = xml.find("-->", start);
    xml.erase(start, end == std::string::npos ? std::string::npos : end + 3 - start);
  }
  std::string out;
  for (char c : xml) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!space) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  // No blank between two tags: "<a> <b>" and "<a><b>" read the same.
  std::string tight;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ' ' && i > 0 && out[i - 1] == '>' && i + 1 < out.size() && out[i + 1] == '<') {
      continue;
    }
    tight += out[i];
  }
  return tight;
}

TEST(Resources, ManifestDeclaresWhatTheProgramReliesOn) {
  const std::wstring tool = ToolPath();
  const HMODULE module = LoadLibraryExW(tool.c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << GetLastError();
  const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr) << "no manifest as resource 1, error " << GetLastError();
  const HGLOBAL loaded = LoadResource(module, found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(module, found));
  FreeLibrary(module);

  const std::string xml = Normalised(manifest);
  DWORD ms = 0, ls = 0;
  NumericVersion(HelpVersion(), &ms, &ls);
  const std::string identity_version = std::to_string(ms >> 16) + "." +
                                       std::to_string(ms & 0xFFFF) + "." +
                                       std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"XML declaration",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)"},
      {"identity with the program's version",
       R"(<assemblyIdentity type="win32" name="torvane2palvo" version=")" + identity_version +
           R"(" processorArchitecture="amd64"/>)"},
      {"Common Controls 6.0, for the themed message box",
       R"(<dependency><dependentAssembly><assemblyIdentity type="win32" )"
       R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" )"
       R"(publicKeyToken="6595b64144ccf1df" language="*"/></dependentAssembly></dependency>)"},
      {"asInvoker",
       R"(<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>)"
       R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"},
      {"compatibility section",
       R"(<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1"><application>)"},
      {"Windows 7", R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)"},
      {"Windows 8", R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)"},
      {"Windows 8.1", R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)"},
      {"Windows 10 and 11", R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"},
      {"settings section",
       R"(<application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>)"},
      {"dpiAware", R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">)"
                   R"(true/pm</dpiAware>)"},
      {"dpiAwareness",
       R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
       R"(PerMonitorV2</dpiAwareness>)"},
      {"longPathAware",
       R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
       R"(true</longPathAware>)"},
      {"activeCodePage",
       R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">)"
       R"(UTF-8</activeCodePage>)"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(xml.find(c.text), std::string::npos) << c.what << ": " << c.text << "\nin\n" << xml;
  }

  // The system builds an activation context from it: a manifest it cannot
  // read, or a dependency it cannot find, would keep the program from
  // starting at all.
  ACTCTXW context = {};
  context.cbSize = sizeof context;
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = tool.c_str();
  context.lpResourceName = MAKEINTRESOURCEW(1);
  const HANDLE handle = CreateActCtxW(&context);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  if (handle != INVALID_HANDLE_VALUE) ReleaseActCtx(handle);
}

}  // namespace
