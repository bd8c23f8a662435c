// Reads a folder's owner and access list back through the Windows API, for
// the wine tests of the staging folder:
//
//   folder_access <folder>
//
// Prints "owner=<SID>", "protected=yes|no" (the list inherits nothing from
// the parent), then one line per entry of the access list,
// "ace=<type>,<flags hex>,<mask hex>,<SID>", with the SIDs in their
// S-1-... form. Exits 0 when it could read them, 1 when not (with
// "error=<code>").
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Use the types of <windows.h>.
#include <sddl.h>

#include <cstdio>
#include <vector>

namespace {

void PrintSid(const char* key, PSID sid) {
  wchar_t* text = nullptr;
  if (sid && ConvertSidToStringSidW(sid, &text)) {
    std::printf("%s%ls", key, text);
    LocalFree(text);
  } else {
    std::printf("%s?", key);
  }
}

int Fail() {
  std::printf("error=%lu\n", GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: folder_access <folder>\n", stderr);
    return 64;
  }
  constexpr SECURITY_INFORMATION kWanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetFileSecurityW(argv[1], kWanted, nullptr, 0, &needed);
  if (needed == 0) return Fail();
  std::vector<unsigned char> buffer(needed);
  if (!GetFileSecurityW(argv[1], kWanted, buffer.data(), needed, &needed)) return Fail();
  const PSECURITY_DESCRIPTOR descriptor = buffer.data();

  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return Fail();
  PrintSid("owner=", owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return Fail();
  std::printf("\nprotected=%s\n", (control & SE_DACL_PROTECTED) ? "yes" : "no");

  BOOL present = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return Fail();
  if (!present || !acl) {
    std::puts("dacl=none");
    return 0;
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) return Fail();
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Allowed and denied entries share this layout; others are listed bare.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const bool plain =
        header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE;
    std::printf("ace=%u,0x%x,0x%lx,", header->AceType, header->AceFlags, plain ? ace->Mask : 0ul);
    PrintSid("", plain ? const_cast<DWORD*>(&ace->SidStart) : nullptr);
    std::printf("\n");
  }
  std::fflush(stdout);
  return 0;
}
