// Stands in for the file manager in end-to-end tests: records the arguments
// it was started with, one per line, in file-manager-args.txt next to itself,
// and adds a line of them (tab-separated) to file-manager-starts.txt, so that
// a test can tell how many windows a run opened.
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  std::string line;
  // Written under another name first: the test waits for the final name.
  FILE* f = _wfopen((dir + L"file-manager-args.tmp").c_str(), L"wb");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) {
    char buf[32768];
    int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
    if (len > 0) std::fwrite(buf, 1, static_cast<size_t>(len - 1), f);
    std::fputc('\n', f);
    if (len > 0) line.append(i > 1 ? "\t" : "").append(buf, static_cast<size_t>(len - 1));
  }
  std::fclose(f);
  // Before the record the test waits for, so that it is there with it.
  FILE* starts = _wfopen((dir + L"file-manager-starts.txt").c_str(), L"ab");
  if (!starts) return 1;
  std::fprintf(starts, "%s\n", line.c_str());
  std::fclose(starts);
  return MoveFileW((dir + L"file-manager-args.tmp").c_str(),
                   (dir + L"file-manager-args.txt").c_str())
             ? 0
             : 1;
}
#else
#include <unistd.h>

int main(int argc, char** argv) {
  // argv[0] is only the name it was found by on PATH.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return 1;
  std::string self(buf, static_cast<size_t>(n));
  std::string dir = self.substr(0, self.find_last_of('/') + 1);
  // Written under another name first: the test waits for the final name.
  FILE* f = std::fopen((dir + "file-manager-args.tmp").c_str(), "wb");
  if (!f) return 1;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    std::fprintf(f, "%s\n", argv[i]);
    line.append(i > 1 ? "\t" : "").append(argv[i]);
  }
  std::fclose(f);
  // Before the record the test waits for, so that it is there with it.
  FILE* starts = std::fopen((dir + "file-manager-starts.txt").c_str(), "ab");
  if (!starts) return 1;
  std::fprintf(starts, "%s\n", line.c_str());
  std::fclose(starts);
  return std::rename((dir + "file-manager-args.tmp").c_str(),
                     (dir + "file-manager-args.txt").c_str());
}
#endif
