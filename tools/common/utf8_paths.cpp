#include "tools/common/utf8_paths.h"

#include <cstdlib>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include "host/win32/wide_text.h"

namespace {
struct StartupInfo {
  int new_mode;
};
}  // namespace

// msvcrt's own splitting of the wide command line, which the C runtime's
// wmain start-up uses; it works whatever entry point the program has.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand,
                              StartupInfo* info);
#else
#include <unistd.h>
#endif

namespace tools {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo info{0};
  if (__wgetmainargs(&count, &wide, &environment, 0, &info) == 0 && wide) {
    for (int i = 0; i < count; ++i) arguments.push_back(host::win32::Utf8(wide[i]));
  }
  // What the tools print is UTF-8; a console shows it as such while the
  // tool runs, and the user's code page comes back when it ends.
  static const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { SetConsoleOutputCP(before); });
  }
#else
  arguments.assign(argv, argv + argc);
#endif
  return arguments;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
#ifdef _WIN32
  return _wfopen(host::win32::Wide(path).c_str(), host::win32::Wide(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

}  // namespace tools
