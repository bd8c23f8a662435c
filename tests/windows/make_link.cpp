// Makes a folder link for the wine tests and says what Windows then reports
// for it:
//
//   make_link junction|symlink <link> <target folder>
//
// A junction is a new empty folder given a mount-point reparse point; a
// symbolic link comes from CreateSymbolicLinkW. Prints "made=yes" or
// "made=no" with "error=<code>", then "attributes=0x<hex>" of the link
// (0xffffffff when it does not stand). Exits 0 when the link was made and
// its attributes carry FILE_ATTRIBUTE_REPARSE_POINT, else 1.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The mount-point layout of REPARSE_DATA_BUFFER, which the user-mode
// headers leave out.
struct MountPointHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};
constexpr std::size_t kMountPointHeaderSize = 8;  // tag, data length, reserved

bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + target;
  const std::wstring print = target;
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(MountPointHeader) + names);
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(buffer.size() - kMountPointHeaderSize);
  header.substitute_offset = 0;
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  header.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.c_str(),
              (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + sizeof header + header.print_offset, print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));

  const HANDLE folder =
      CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool made =
      DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
  const DWORD error = GetLastError();
  CloseHandle(folder);
  if (!made) {
    RemoveDirectoryW(link.c_str());
    SetLastError(error);
  }
  return made;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: make_link junction|symlink <link> <target folder>\n", stderr);
    return 64;
  }
  const std::wstring kind = argv[1], link = argv[2], target = argv[3];
  bool made = false;
  if (kind == L"junction") {
    made = MakeJunction(link, target);
  } else if (kind == L"symlink") {
    made = CreateSymbolicLinkW(
               link.c_str(), target.c_str(),
               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  } else {
    std::fputs("make_link: the kind is junction or symlink\n", stderr);
    return 64;
  }
  if (made) {
    std::puts("made=yes");
  } else {
    std::printf("made=no\nerror=%lu\n", GetLastError());
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  std::printf("attributes=0x%lx\n", attributes);
  std::fflush(stdout);
  return made && attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
             ? 0
             : 1;
}
