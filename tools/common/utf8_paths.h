// The tools keep every path in UTF-8, as the host does. On Windows the
// narrow C library functions would pass a name through the ANSI code page,
// where a name outside it becomes a best-fit lookalike or '?'; these go
// through the wide functions there.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The program's arguments in UTF-8, whatever the system's code page.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// fopen for a UTF-8 path.
std::FILE* OpenFile(const std::string& path, const char* mode);

// True when the stream goes to a terminal, where progress may be shown.
bool IsTerminal(std::FILE* stream);

}  // namespace tools
