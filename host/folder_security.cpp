#include "host/folder_security.h"

#include <algorithm>

namespace host {

namespace {

// The descriptor's header: revision, padding, control, then the offsets of
// owner, group, system list and access list, each from the start.
constexpr std::size_t kDescriptorHeaderSize = 20;
constexpr std::size_t kOwnerOffsetAt = 4;
constexpr std::size_t kAclOffsetAt = 16;
constexpr std::uint16_t kAclPresent = 0x0004;    // SE_DACL_PRESENT
constexpr std::uint16_t kAclProtected = 0x1000;  // SE_DACL_PROTECTED
constexpr std::uint16_t kSelfRelative = 0x8000;  // SE_SELF_RELATIVE

// An access list: revision, padding, its size, its entry count, padding.
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::uint8_t kAclRevision = 2;    // ACL_REVISION
constexpr std::uint8_t kAclRevisionDs = 4;  // ACL_REVISION_DS, with object entries
constexpr std::size_t kAceHeaderSize = 4;   // type, flags, size
constexpr std::size_t kMaxSubAuthorities = 15;

enum AceType : std::uint8_t {
  kAllowed = 0x00,
  kDenied = 0x01,
  kAllowedCompound = 0x04,
  kAllowedObject = 0x05,
  kDeniedObject = 0x06,
  kAllowedCallback = 0x09,
  kDeniedCallback = 0x0A,
  kAllowedCallbackObject = 0x0B,
  kDeniedCallbackObject = 0x0C,
  // Up to here, and beyond the audit, alarm and label kinds that grant
  // nothing, the system knows no more kinds of entry.
  kLastKnown = 0x15,
};

constexpr std::uint8_t kObjectInherit = 0x01;     // OBJECT_INHERIT_ACE: files made in it
constexpr std::uint8_t kContainerInherit = 0x02;  // CONTAINER_INHERIT_ACE: folders made in it
constexpr std::uint8_t kInheritOnly = 0x08;       // INHERIT_ONLY_ACE: not for the folder itself

// An object entry's flags say which of its two GUIDs stand before the SID.
constexpr std::uint32_t kObjectTypePresent = 0x1;
constexpr std::uint32_t kInheritedObjectTypePresent = 0x2;
constexpr std::size_t kGuidSize = 16;

// Rights on files and folders.
constexpr std::uint32_t kAddFile = 0x0002;          // FILE_ADD_FILE, FILE_WRITE_DATA
constexpr std::uint32_t kAddSubfolder = 0x0004;     // FILE_ADD_SUBDIRECTORY, FILE_APPEND_DATA
constexpr std::uint32_t kWriteEa = 0x0010;          // FILE_WRITE_EA
constexpr std::uint32_t kDeleteChild = 0x0040;      // FILE_DELETE_CHILD
constexpr std::uint32_t kWriteAttributes = 0x0100;  // FILE_WRITE_ATTRIBUTES
constexpr std::uint32_t kDelete = 0x00010000;
constexpr std::uint32_t kWriteDac = 0x00040000;
constexpr std::uint32_t kWriteOwner = 0x00080000;
constexpr std::uint32_t kAllAccess = 0x001F01FF;  // FILE_ALL_ACCESS
// What the generic rights stand for on files and folders.
constexpr std::uint32_t kGenericRead = 0x80000000, kFileGenericRead = 0x00120089;
constexpr std::uint32_t kGenericWrite = 0x40000000, kFileGenericWrite = 0x00120116;
constexpr std::uint32_t kGenericExecute = 0x20000000, kFileGenericExecute = 0x001200A0;
constexpr std::uint32_t kGenericAll = 0x10000000;

// Whoever holds one of these could put a file of their own among the
// folder's files, or swap or change one (the attribute rights take in
// turning the folder into a reparse point), or give themselves the rest.
// DELETE on the folder lets them rename it once the run has let it go, and
// on the files made in it lets them delete or move a staged file at any
// time. Reading and listing are left out.
constexpr std::uint32_t kChangeRights = kAddFile | kAddSubfolder | kWriteEa | kDeleteChild |
                                        kWriteAttributes | kDelete | kWriteDac | kWriteOwner;
static_assert((kFileGenericRead & kChangeRights) == 0 &&
              (kFileGenericExecute & kChangeRights) == 0);
static_assert((kFileGenericWrite & kAddFile) != 0 && (kAllAccess & kChangeRights) == kChangeRights);

std::uint16_t Read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t Read32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t MapGenericRights(std::uint32_t mask) {
  std::uint32_t mapped = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) mapped |= kFileGenericRead;
  if (mask & kGenericWrite) mapped |= kFileGenericWrite;
  if (mask & kGenericExecute) mapped |= kFileGenericExecute;
  if (mask & kGenericAll) mapped |= kAllAccess;
  return mapped;
}

bool SameSid(SidBytes a, SidBytes b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

template <std::size_t N>
bool SameSid(SidBytes a, const std::array<std::uint8_t, N>& b) {
  return SameSid(a, SidBytes(b));
}

// The accounts that may change the folder: the user, and those that can
// take any folder anyway. OWNER RIGHTS stands for the owner, already
// judged to be one of them.
bool MayChangeFolder(SidBytes sid, const RunAccount& run) {
  return SameSid(sid, run.user) || SameSid(sid, kSystemSid) || SameSid(sid, kAdministratorsSid) ||
         SameSid(sid, kOwnerRightsSid);
}

// A file made in the folder inherits CREATOR OWNER as its creator, this run.
bool MayChangeNewFiles(SidBytes sid, const RunAccount& run) {
  return MayChangeFolder(sid, run) || SameSid(sid, kCreatorOwnerSid);
}

struct Ace {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t rights = 0;  // generic rights mapped
  SidBytes sid;
};

// The entry at the start of the bytes; false when it is damaged.
bool ReadAce(std::span<const std::uint8_t> bytes, Ace& ace) {
  ace.type = bytes[0];
  ace.flags = bytes[1];
  std::size_t at = kAceHeaderSize;
  if (bytes.size() < at + 4) return false;
  ace.rights = MapGenericRights(Read32(bytes, at));
  at += 4;
  if (ace.type == kAllowedObject || ace.type == kDeniedObject ||
      ace.type == kAllowedCallbackObject || ace.type == kDeniedCallbackObject) {
    if (bytes.size() < at + 4) return false;
    const std::uint32_t present = Read32(bytes, at);
    at += 4;
    if (present & kObjectTypePresent) at += kGuidSize;
    if (present & kInheritedObjectTypePresent) at += kGuidSize;
    if (bytes.size() < at) return false;
  }
  const std::size_t size = SidSize(bytes.subspan(at));
  if (size == 0) return false;
  ace.sid = bytes.subspan(at, size);
  return true;
}

bool Grants(std::uint8_t type) {
  return type == kAllowed || type == kAllowedObject || type == kAllowedCallback ||
         type == kAllowedCallbackObject;
}

bool Denies(std::uint8_t type) {
  return type == kDenied || type == kDeniedObject || type == kDeniedCallback ||
         type == kDeniedCallbackObject;
}

// A conditional deny takes its rights away only while its condition holds,
// and the file system passes no object types, so an object deny takes
// nothing away from files and folders: neither shields a later grant.
bool DeniesAlways(std::uint8_t type) {
  return type == kDenied;
}

// The rights an entry gives or takes on the folder itself, and on the
// files made in it.
std::uint32_t OnFolder(const Ace& ace) {
  return (ace.flags & kInheritOnly) ? 0 : ace.rights;
}

std::uint32_t OnNewFiles(const Ace& ace) {
  return (ace.flags & kObjectInherit) ? ace.rights : 0;
}

FolderVerdict JudgeAcl(std::span<const std::uint8_t> acl, const RunAccount& run) {
  if (acl.size() < kAclHeaderSize || (acl[0] != kAclRevision && acl[0] != kAclRevisionDs)) {
    return FolderVerdict::kUnreadable;
  }
  const std::size_t acl_size = Read16(acl, 2);
  if (acl_size < kAclHeaderSize || acl_size > acl.size()) return FolderVerdict::kUnreadable;
  const std::size_t count = Read16(acl, 4);

  std::vector<Ace> denied;  // the deny entries met so far, in order
  std::size_t at = kAclHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    if (acl_size - at < kAceHeaderSize) return FolderVerdict::kUnreadable;
    const std::size_t size = Read16(acl, at + 2);
    if (size < kAceHeaderSize || size > acl_size - at) return FolderVerdict::kUnreadable;
    const std::span<const std::uint8_t> bytes = acl.subspan(at, size);
    at += size;
    const std::uint8_t type = bytes[0];
    if (type == kAllowedCompound || type > kLastKnown) return FolderVerdict::kUnreadable;
    if (!Grants(type) && !Denies(type)) continue;  // audit, alarm, label: they grant nothing
    Ace ace;
    if (!ReadAce(bytes, ace)) return FolderVerdict::kUnreadable;
    if (Denies(type)) {
      if (DeniesAlways(type)) denied.push_back(ace);
      continue;
    }
    // The system stops at the first entry that decides a right, so an
    // earlier deny for the same account keeps the right from it.
    std::uint32_t on_folder = OnFolder(ace), on_files = OnNewFiles(ace);
    for (const Ace& deny : denied) {
      if (!SameSid(deny.sid, ace.sid)) continue;
      on_folder &= ~OnFolder(deny);
      on_files &= ~OnNewFiles(deny);
    }
    if ((on_folder & kChangeRights) && !MayChangeFolder(ace.sid, run)) {
      return FolderVerdict::kOpenToOthers;
    }
    if ((on_files & kChangeRights) && !MayChangeNewFiles(ace.sid, run)) {
      return FolderVerdict::kOpenToOthers;
    }
  }
  return FolderVerdict::kPrivate;
}

}  // namespace

std::size_t SidSize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || bytes[0] != 1 || bytes[1] > kMaxSubAuthorities) return 0;
  const std::size_t size = 8 + 4 * static_cast<std::size_t>(bytes[1]);
  return size <= bytes.size() ? size : 0;
}

FolderVerdict JudgeFolder(std::span<const std::uint8_t> descriptor, const RunAccount& run) {
  if (descriptor.size() < kDescriptorHeaderSize || descriptor[0] != 1) {
    return FolderVerdict::kUnreadable;
  }
  const std::uint16_t control = Read16(descriptor, 2);
  // The offsets mean something only in the self-relative form.
  if (!(control & kSelfRelative)) return FolderVerdict::kUnreadable;

  const std::uint32_t owner_at = Read32(descriptor, kOwnerOffsetAt);
  if (owner_at == 0 || owner_at >= descriptor.size()) return FolderVerdict::kUnreadable;
  const std::size_t owner_size = SidSize(descriptor.subspan(owner_at));
  if (owner_size == 0) return FolderVerdict::kUnreadable;
  const SidBytes owner = descriptor.subspan(owner_at, owner_size);
  // The owner may always change the access list, whatever it says.
  const bool own =
      SameSid(owner, run.user) ||
      (run.administrator && (SameSid(owner, kAdministratorsSid) || SameSid(owner, kSystemSid)));
  if (!own) return FolderVerdict::kOtherOwner;

  const std::uint32_t acl_at = Read32(descriptor, kAclOffsetAt);
  // No access list, as against an empty one, lets everyone do anything.
  if (!(control & kAclPresent) || acl_at == 0) return FolderVerdict::kOpenToOthers;
  if (acl_at >= descriptor.size()) return FolderVerdict::kUnreadable;
  return JudgeAcl(descriptor.subspan(acl_at), run);
}

std::vector<std::uint8_t> PrivateFolderDescriptor(SidBytes user) {
  if (SidSize(user) == 0 || SidSize(user) != user.size()) return {};
  const SidBytes accounts[] = {user, kSystemSid, kAdministratorsSid};
  std::size_t acl_size = kAclHeaderSize;
  for (const SidBytes sid : accounts) acl_size += kAceHeaderSize + 4 + sid.size();

  std::vector<std::uint8_t> out;
  out.reserve(kDescriptorHeaderSize + acl_size);
  out.push_back(1);  // revision
  out.push_back(0);
  Put16(out, kSelfRelative | kAclPresent | kAclProtected);
  Put32(out, 0);  // owner: the token's default
  Put32(out, 0);  // group: the token's default
  Put32(out, 0);  // no system list
  Put32(out, kDescriptorHeaderSize);

  out.push_back(kAclRevision);
  out.push_back(0);
  Put16(out, static_cast<std::uint16_t>(acl_size));
  Put16(out, static_cast<std::uint16_t>(std::size(accounts)));
  Put16(out, 0);
  for (const SidBytes sid : accounts) {
    out.push_back(kAllowed);
    out.push_back(kObjectInherit | kContainerInherit);
    Put16(out, static_cast<std::uint16_t>(kAceHeaderSize + 4 + sid.size()));
    Put32(out, kAllAccess);
    out.insert(out.end(), sid.begin(), sid.end());
  }
  return out;
}

}  // namespace host
