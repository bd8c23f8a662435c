// Whether a folder on Windows belongs to this run alone: a judgement over
// the folder's security descriptor, as the system hands it out in its
// self-relative form, and the running account. The staging folder's name
// is fixed and, for a program run as SYSTEM on an older Windows, it lies
// in C:\Windows\Temp, where every user may create files and folders. A
// folder that another account made there first, or that others may write,
// would let them put their own DLL beside the setup program before it
// starts. The judgement reads the bytes itself and needs nothing from
// <windows.h>, so that every case is shown on any machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host {

// A security identifier in its binary form: revision 1, the count of
// sub-authorities, the 6-byte authority (big-endian), then each
// sub-authority as a 32-bit little-endian number.
using SidBytes = std::span<const std::uint8_t>;

inline constexpr std::array<std::uint8_t, 12> kEveryoneSid = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 12> kCreatorOwnerSid = {1, 1, 0, 0, 0, 0,
                                                                  0, 3, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 12> kOwnerRightsSid = {1, 1, 0, 0, 0, 0,
                                                                 0, 3, 4, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 12> kSystemSid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
// S-1-5-32-544 and S-1-5-32-545: 544 is 0x220, 545 is 0x221.
inline constexpr std::array<std::uint8_t, 16> kAdministratorsSid = {1,  2, 0, 0, 0,    0, 0, 5,
                                                                    32, 0, 0, 0, 0x20, 2, 0, 0};
inline constexpr std::array<std::uint8_t, 16> kUsersSid = {1,  2, 0, 0, 0,    0, 0, 5,
                                                           32, 0, 0, 0, 0x21, 2, 0, 0};

// The size of the SID that begins the bytes, or 0 when they hold none.
std::size_t SidSize(std::span<const std::uint8_t> bytes);

// The account that runs the program, as its access token has it.
struct RunAccount {
  SidBytes user;
  // Administrators is an enabled group of the token: an elevated run, or
  // one as SYSTEM. Folders that such a run makes belong to Administrators
  // on some systems.
  bool administrator = false;
};

enum class FolderVerdict {
  kPrivate,       // the run's own, and nobody else may change what is in it
  kOtherOwner,    // owned by neither the user nor, for an elevated run, Administrators or SYSTEM
  kOpenToOthers,  // another account may write, create files, or change its access list
  kUnreadable,    // the descriptor is damaged or holds what cannot be judged
};

// Judges a folder by its owner and access list. Accounts other than the
// user, SYSTEM and Administrators (who can take any folder anyway) must
// not be granted, by an entry that applies to the folder itself, any right
// to create or delete entries in it, to delete (and so rename) it, to
// write its attributes, or to change its access list or owner; nor, by an
// entry that files made in the folder will inherit, the right to write or
// delete those files. A plain deny entry for the same account placed
// before a grant takes its rights away, as the system's check does; other
// deny entries (conditional ones, object ones, which files never meet, and
// those for other accounts) are not counted, so the judgement may refuse
// what the system would in fact deny but never accepts more. No access
// list at all means full access for everyone.
FolderVerdict JudgeFolder(std::span<const std::uint8_t> descriptor, const RunAccount& run);

// The self-relative security descriptor that a new folder is made with: a
// protected access list (nothing inherited from the parent) that gives
// full control to the user, SYSTEM and Administrators and passes that on
// to the files and folders made in it, and nothing to anyone else. Owner
// and group are left out: the system puts in the token's defaults.
std::vector<std::uint8_t> PrivateFolderDescriptor(SidBytes user);

}  // namespace host
