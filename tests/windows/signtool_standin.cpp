// A stand-in for signtool.exe that the packer's test puts on PATH: it writes
// the arguments it got, one per line in UTF-8, and the size of the file it
// was asked to sign into the file that MERLAVOX_SIGNTOOL_RECORD names,
// signs nothing, and ends with MERLAVOX_SIGNTOOL_EXIT (0 when unset).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* record = _wgetenv(L"MERLAVOX_SIGNTOOL_RECORD");
  if (record) {
    if (std::FILE* f = _wfopen(record, L"wb")) {
      for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", Utf8(argv[i]).c_str());
      WIN32_FILE_ATTRIBUTE_DATA data;
      const bool found =
          argc > 1 && GetFileAttributesExW(argv[argc - 1], GetFileExInfoStandard, &data);
      std::fprintf(f, "size %ld\n", found ? static_cast<long>(data.nFileSizeLow) : -1L);
      std::fclose(f);
    }
  }
  std::fputs("stand-in signtool: nothing signed\n", stdout);
  const wchar_t* code = _wgetenv(L"MERLAVOX_SIGNTOOL_EXIT");
  return code ? _wtoi(code) : 0;
}
