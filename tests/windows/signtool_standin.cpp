// A stand-in for signtool.exe that the packer's test puts on PATH (or names
// in a signing command): it writes the arguments it got, one per line in
// UTF-8, and the size of the file it was asked to sign into the file that
// MERLAVOX_SIGNTOOL_RECORD names, then does what MERLAVOX_SIGNTOOL_MODE says
// to that file (its last argument):
//   sign (or unset)  append a certificate table as a signer does: one
//                    PKCS#7 entry of made-up bytes, the checksum set
//   append           the same, and four bytes after it
//   none             nothing
//   timestamp        nothing; says what signtool says of a timestamp server
//                    it cannot reach, and fails
// "signtool verify ..." verifies nothing and succeeds, whatever the mode.
// It ends with MERLAVOX_SIGNTOOL_EXIT (0 when unset; 1 for "timestamp").
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::uint32_t Load32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void Store32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t Checksum(const std::vector<std::uint8_t>& file, std::size_t field) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    std::uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    if (i >= field && i < field + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + file.size());
}

bool Sign(const wchar_t* path, bool junk_after) {
  std::FILE* f = _wfopen(path, L"rb");
  if (!f) return false;
  std::vector<std::uint8_t> file;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
    file.insert(file.end(), chunk, chunk + n);
  }
  std::fclose(f);
  const std::size_t optional = Load32(file, 60) + 24;
  const bool pe32_plus = file[optional] == 0x0B && file[optional + 1] == 0x02;
  const std::size_t directory = optional + (pe32_plus ? 112 : 96) + 4 * 8;
  file.resize((file.size() + 7) / 8 * 8, 0);
  const auto at = static_cast<std::uint32_t>(file.size());
  const std::uint8_t header[] = {0x48, 0, 0, 0, 0x00, 0x02, 0x02, 0x00};  // length, revision, type
  file.insert(file.end(), header, header + sizeof header);
  file.insert(file.end(), 0x40, 0x30);
  Store32(file, directory, at);
  Store32(file, directory + 4, static_cast<std::uint32_t>(file.size() - at));
  Store32(file, optional + 64, Checksum(file, optional + 64));
  if (junk_after) file.insert(file.end(), {'j', 'u', 'n', 'k'});
  f = _wfopen(path, L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return std::fclose(f) == 0 && ok;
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
  if (argc > 1 && std::wstring(argv[1]) == L"verify") {
    std::fputs("stand-in signtool: nothing verified\n", stdout);
    return 0;
  }
  const wchar_t* mode_text = _wgetenv(L"MERLAVOX_SIGNTOOL_MODE");
  const std::wstring mode = mode_text ? mode_text : L"sign";
  if (mode == L"timestamp") {
    std::fputs(
        "SignTool Error: The specified timestamp server either could not be reached or returned "
        "an invalid response.\n",
        stdout);
    return 1;
  }
  if ((mode == L"sign" || mode == L"append") && argc > 1 &&
      !Sign(argv[argc - 1], mode == L"append")) {
    std::fputs("stand-in signtool: cannot sign the file\n", stdout);
    return 2;
  }
  std::fputs("stand-in signtool: done\n", stdout);
  const wchar_t* code = _wgetenv(L"MERLAVOX_SIGNTOOL_EXIT");
  return code ? _wtoi(code) : 0;
}
