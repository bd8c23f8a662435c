// The judgement of a Windows folder's owner and access list, over
// descriptors made here byte by byte as the system hands them out, and the
// descriptor that new folders are made with.
#include "host/folder_security.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using host::FolderVerdict;

// S-1-5-21-1-2-3-<rid>: two accounts of one machine.
Bytes Account(std::uint32_t rid) {
  Bytes sid = {1, 5, 0, 0, 0, 0, 0, 5};
  for (const std::uint32_t part : {21u, 1u, 2u, 3u, rid}) {
    for (int shift = 0; shift < 32; shift += 8)
      sid.push_back(static_cast<std::uint8_t>(part >> shift));
  }
  return sid;
}

const Bytes kUser = Account(1001);
const Bytes kOther = Account(1002);
const Bytes kEveryone(host::kEveryoneSid.begin(), host::kEveryoneSid.end());
const Bytes kUsers(host::kUsersSid.begin(), host::kUsersSid.end());
const Bytes kSystem(host::kSystemSid.begin(), host::kSystemSid.end());
const Bytes kAdministrators(host::kAdministratorsSid.begin(), host::kAdministratorsSid.end());
const Bytes kCreatorOwner(host::kCreatorOwnerSid.begin(), host::kCreatorOwnerSid.end());

// Entry kinds and flags as the system spells them.
constexpr std::uint8_t kAllow = 0, kDeny = 1, kAudit = 2, kCompound = 4, kAllowObject = 5,
                       kDenyObject = 6, kAllowCallback = 9, kDenyCallback = 10,
                       kDenyCallbackObject = 12;
// An object entry's flags with its object type GUID, and a condition.
const Bytes kObjectType = {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kCondition = {0x61, 0x72, 0x74, 0x78};
constexpr std::uint8_t OI = 0x01, CI = 0x02, IO = 0x08, ID = 0x10;
constexpr std::uint32_t kFullControl = 0x1F01FF;
constexpr std::uint32_t kReadAndTraverse = 0x1200A9;  // what mode 0755 gives Everyone under Wine
constexpr std::uint32_t kEveryoneOf0777 = 0x1301FF;   // and mode 0777
// C:\Windows\Temp's grant to Users: traverse, create files and folders.
constexpr std::uint32_t kCreateFilesAndFolders = 0x100026;
constexpr std::uint32_t kGenericAll = 0x10000000, kGenericWrite = 0x40000000,
                        kGenericRead = 0x80000000, kGenericExecute = 0x20000000;
constexpr std::uint32_t kWriteDac = 0x40000, kDelete = 0x10000, kReadControl = 0x20000;

struct Entry {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t mask;
  Bytes sid;
  Bytes extra = {};  // an object entry's flags and GUIDs, or a callback's data
};

void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// A self-relative descriptor: header, then the access list (when given),
// then the owner, in the order Windows itself writes them.
Bytes Descriptor(const Bytes& owner, const std::optional<std::vector<Entry>>& acl) {
  Bytes list;
  if (acl) {
    Bytes entries;
    for (const Entry& e : *acl) {
      entries.push_back(e.type);
      entries.push_back(e.flags);
      Put16(entries, static_cast<std::uint32_t>(8 + e.sid.size() + e.extra.size()));
      Put32(entries, e.mask);
      // An object entry's flags and GUIDs stand before the SID.
      if (e.type == kAllowObject || e.type == kDenyObject || e.type == kDenyCallbackObject) {
        entries.insert(entries.end(), e.extra.begin(), e.extra.end());
        entries.insert(entries.end(), e.sid.begin(), e.sid.end());
      } else {
        entries.insert(entries.end(), e.sid.begin(), e.sid.end());
        entries.insert(entries.end(), e.extra.begin(), e.extra.end());
      }
    }
    list = {2, 0};
    Put16(list, static_cast<std::uint32_t>(8 + entries.size()));
    Put16(list, static_cast<std::uint32_t>(acl->size()));
    Put16(list, 0);
    list.insert(list.end(), entries.begin(), entries.end());
  }
  Bytes out = {1, 0};
  Put16(out, 0x8000 | (acl ? 0x0004 : 0));                   // self-relative, access list present
  Put32(out, static_cast<std::uint32_t>(20 + list.size()));  // owner
  Put32(out, 0);                                             // group
  Put32(out, 0);                                             // system list
  Put32(out, acl ? 20 : 0);
  out.insert(out.end(), list.begin(), list.end());
  out.insert(out.end(), owner.begin(), owner.end());
  return out;
}

// What a folder in the user's own temporary folder inherits.
std::vector<Entry> Private(std::uint8_t flags = OI | CI | ID) {
  return {{kAllow, flags, kFullControl, kSystem},
          {kAllow, flags, kFullControl, kAdministrators},
          {kAllow, flags, kFullControl, kUser}};
}

std::vector<Entry> PrivatePlus(std::vector<Entry> more) {
  std::vector<Entry> acl = Private();
  acl.insert(acl.end(), more.begin(), more.end());
  return acl;
}

struct Case {
  const char* name;
  Bytes owner;
  std::optional<std::vector<Entry>> acl;
  bool administrator;
  FolderVerdict verdict;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Case kCases[] = {
    {"UsersOwnFolder", kUser, Private(), false, FolderVerdict::kPrivate},
    {"MadeByThisHostUnderWine", kUser,
     std::vector<Entry>{{kAllow, 0, kFullControl, kSystem}, {kAllow, 0, kFullControl, kUser}},
     false, FolderVerdict::kPrivate},
    {"OthersMayReadAndTraverse", kUser, PrivatePlus({{kAllow, 0, kReadAndTraverse, kEveryone}}),
     false, FolderVerdict::kPrivate},
    {"OwnedByAnotherUser", kOther, Private(), false, FolderVerdict::kOtherOwner},
    {"OwnedByAnotherUserForAnElevatedRunToo", kOther, Private(), true, FolderVerdict::kOtherOwner},
    {"OwnedByAdministratorsInAPlainRun", kAdministrators, Private(), false,
     FolderVerdict::kOtherOwner},
    {"OwnedByAdministratorsInAnElevatedRun", kAdministrators, Private(), true,
     FolderVerdict::kPrivate},
    {"OwnedBySystemInAnElevatedRun", kSystem, Private(), true, FolderVerdict::kPrivate},
    {"OwnedBySystemInAPlainRun", kSystem, Private(), false, FolderVerdict::kOtherOwner},
    {"OnlySystemAndAdministrators", kSystem,
     std::vector<Entry>{{kAllow, OI | CI, kFullControl, kSystem},
                        {kAllow, OI | CI, kFullControl, kAdministrators}},
     true, FolderVerdict::kPrivate},
    {"EveryoneMayWrite", kUser, PrivatePlus({{kAllow, 0, kEveryoneOf0777, kEveryone}}), false,
     FolderVerdict::kOpenToOthers},
    {"AnotherUserMayChangeTheAccessListOnly", kUser, PrivatePlus({{kAllow, 0, kWriteDac, kOther}}),
     false, FolderVerdict::kOpenToOthers},
    // DELETE lets another account rename the folder once the run has let
    // it go, or delete and move the staged files at any time.
    {"AnotherUserMayDeleteTheFolder", kUser,
     PrivatePlus({{kAllow, 0, kDelete | kReadControl, kOther}}), false,
     FolderVerdict::kOpenToOthers},
    {"NewFilesWouldBeDeletableByAnotherUser", kUser,
     PrivatePlus({{kAllow, OI | IO, kDelete, kOther}}), false, FolderVerdict::kOpenToOthers},
    // C:\Windows\Temp: Users may create files and folders there, and a
    // folder made in it inherits that grant as an effective entry...
    {"UsersMayCreateFilesByInheritance", kSystem,
     PrivatePlus({{kAllow, CI | ID, kCreateFilesAndFolders, kUsers}}), true,
     FolderVerdict::kOpenToOthers},
    // ...while an entry that only folders made in it will inherit does not
    // apply to the folder itself, nor to the files made in it.
    {"UsersGrantForSubfoldersOnly", kSystem,
     PrivatePlus({{kAllow, CI | IO | ID, kCreateFilesAndFolders, kUsers}}), true,
     FolderVerdict::kPrivate},
    {"CreatorOwnerFullControlInheritOnly", kSystem,
     PrivatePlus({{kAllow, OI | CI | IO | ID, kGenericAll, kCreatorOwner}}), true,
     FolderVerdict::kPrivate},
    {"NewFilesWouldBeWritableByUsers", kUser,
     PrivatePlus({{kAllow, OI | IO, kGenericWrite, kUsers}}), false, FolderVerdict::kOpenToOthers},
    {"GenericAllForEveryone", kUser, PrivatePlus({{kAllow, 0, kGenericAll, kEveryone}}), false,
     FolderVerdict::kOpenToOthers},
    {"GenericReadAndExecuteForEveryone", kUser,
     PrivatePlus({{kAllow, OI | CI, kGenericRead | kGenericExecute, kEveryone}}), false,
     FolderVerdict::kPrivate},
    {"DenyBeforeTheGrantTakesItAway", kUser,
     PrivatePlus({{kDeny, 0, kFullControl, kOther}, {kAllow, 0, kFullControl, kOther}}), false,
     FolderVerdict::kPrivate},
    {"DenyAfterTheGrantComesTooLate", kUser,
     PrivatePlus({{kAllow, 0, kFullControl, kOther}, {kDeny, 0, kFullControl, kOther}}), false,
     FolderVerdict::kOpenToOthers},
    {"DenyOfSomeRightsLeavesTheOthers", kUser,
     PrivatePlus({{kDeny, 0, kWriteDac, kOther}, {kAllow, 0, kFullControl, kOther}}), false,
     FolderVerdict::kOpenToOthers},
    // A conditional deny applies only while its condition holds, and the
    // file system passes no object types: neither shields a grant.
    {"ConditionalDenyShieldsNothing", kUser,
     PrivatePlus(
         {{kDenyCallback, 0, kFullControl, kOther, kCondition}, {kAllow, 0, kFullControl, kOther}}),
     false, FolderVerdict::kOpenToOthers},
    {"ObjectDenyShieldsNothing", kUser,
     PrivatePlus(
         {{kDenyObject, 0, kFullControl, kOther, kObjectType}, {kAllow, 0, kFullControl, kOther}}),
     false, FolderVerdict::kOpenToOthers},
    {"ConditionalObjectDenyShieldsNothing", kUser,
     PrivatePlus({{kDenyCallbackObject, 0, kFullControl, kOther, kObjectType},
                  {kAllow, 0, kFullControl, kOther}}),
     false, FolderVerdict::kOpenToOthers},
    {"DenyForAnotherAccountDoesNotCount", kUser,
     PrivatePlus({{kDeny, 0, kFullControl, kEveryone}, {kAllow, 0, kFullControl, kUsers}}), false,
     FolderVerdict::kOpenToOthers},
    {"NoAccessListIsFullAccessForEveryone", kUser, std::nullopt, false,
     FolderVerdict::kOpenToOthers},
    {"EmptyAccessListLetsNobodyIn", kUser, std::vector<Entry>{}, false, FolderVerdict::kPrivate},
    {"AuditEntriesGrantNothing", kUser, PrivatePlus({{kAudit, 0xC0, kFullControl, kEveryone}}),
     false, FolderVerdict::kPrivate},
    {"ObjectEntryWithItsGuids", kUser,
     PrivatePlus({{kAllowObject, 0, kFullControl, kEveryone,
                   Bytes{3,  0,  0, 0, 1, 2, 3, 4, 5, 6, 7, 8,  9,  10, 11, 12, 13, 14,
                         15, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}}),
     false, FolderVerdict::kOpenToOthers},
    {"CallbackEntryWithItsData", kUser,
     PrivatePlus({{kAllowCallback, 0, kFullControl, kEveryone, Bytes{0x61, 0x72, 0x74, 0x78}}}),
     false, FolderVerdict::kOpenToOthers},
    {"CompoundEntryCannotBeJudged", kUser, PrivatePlus({{kCompound, 0, kReadControl, kEveryone}}),
     false, FolderVerdict::kUnreadable},
    {"UnknownEntryCannotBeJudged", kUser, PrivatePlus({{0x30, 0, kReadControl, kEveryone}}), false,
     FolderVerdict::kUnreadable},
};

class JudgeFolder : public testing::TestWithParam<Case> {};

TEST_P(JudgeFolder, GivesTheVerdict) {
  const Case& c = GetParam();
  const host::RunAccount run{kUser, c.administrator};
  EXPECT_EQ(host::JudgeFolder(Descriptor(c.owner, c.acl), run), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(FolderSecurity, JudgeFolder, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JudgeFolderBytes, DamagedDescriptorsCannotBeJudged) {
  const host::RunAccount run{kUser, false};
  const Bytes good = Descriptor(kUser, PrivatePlus({{kAllow, 0, kEveryoneOf0777, kEveryone}}));
  ASSERT_EQ(host::JudgeFolder(good, run), FolderVerdict::kOpenToOthers);

  // Every cut, however short, is refused as unreadable: the grant to
  // Everyone is never silently dropped.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_EQ(host::JudgeFolder(std::span(good).first(size), run), FolderVerdict::kUnreadable)
        << "cut at " << size;
  }

  Bytes absolute = good;
  absolute[3] = 0x00;  // without SE_SELF_RELATIVE the offsets are pointers
  EXPECT_EQ(host::JudgeFolder(absolute, run), FolderVerdict::kUnreadable);

  Bytes entry_too_long = good;
  entry_too_long[20 + 8 + 2] = 0xFF;  // the first entry's size runs past the list
  EXPECT_EQ(host::JudgeFolder(entry_too_long, run), FolderVerdict::kUnreadable);

  // Past a grant to another account the verdict stands whatever follows;
  // an otherwise private list that claims entries it does not hold is not.
  Bytes more_entries = Descriptor(kUser, Private());
  ASSERT_EQ(host::JudgeFolder(more_entries, run), FolderVerdict::kPrivate);
  more_entries[20 + 4] = 9;
  EXPECT_EQ(host::JudgeFolder(more_entries, run), FolderVerdict::kUnreadable);

  Bytes no_owner = good;
  no_owner[4] = no_owner[5] = no_owner[6] = no_owner[7] = 0;
  EXPECT_EQ(host::JudgeFolder(no_owner, run), FolderVerdict::kUnreadable);
}

// The descriptor made for new folders, with the owner that the system adds.
Bytes WithOwner(Bytes descriptor, const Bytes& owner) {
  const std::uint32_t at = static_cast<std::uint32_t>(descriptor.size());
  for (int i = 0; i < 4; ++i) descriptor[4 + i] = static_cast<std::uint8_t>(at >> (8 * i));
  descriptor.insert(descriptor.end(), owner.begin(), owner.end());
  return descriptor;
}

TEST(PrivateFolderDescriptor, GivesFullControlToTheUserSystemAndAdministratorsOnly) {
  const Bytes made = host::PrivateFolderDescriptor(kUser);
  ASSERT_GE(made.size(), 28u);
  const std::uint16_t control = static_cast<std::uint16_t>(made[2] | made[3] << 8);
  EXPECT_EQ(control, 0x8000 | 0x1000 | 0x0004) << "self-relative, protected list, present";
  const Bytes owned = WithOwner(made, kUser);
  EXPECT_EQ(host::JudgeFolder(owned, {kUser, false}), FolderVerdict::kPrivate);

  // For any other account the user's entry is another account's full
  // control: the user's SID is in the list, with every right.
  EXPECT_EQ(host::JudgeFolder(WithOwner(made, kOther), {kOther, false}),
            FolderVerdict::kOpenToOthers);
}

TEST(PrivateFolderDescriptor, RefusesWhatIsNoSid) {
  EXPECT_TRUE(host::PrivateFolderDescriptor(Bytes{}).empty());
  EXPECT_TRUE(host::PrivateFolderDescriptor(Bytes{1, 5, 0, 0, 0, 0, 0, 5}).empty());
  Bytes longer = kUser;
  longer.push_back(0);
  EXPECT_TRUE(host::PrivateFolderDescriptor(longer).empty());
}

TEST(SidSize, ReadsTheCountOfSubAuthorities) {
  EXPECT_EQ(host::SidSize(kUser), 28u);
  EXPECT_EQ(host::SidSize(kSystem), 12u);
  EXPECT_EQ(host::SidSize(std::span(kUser).first(27)), 0u);
  Bytes wrong_revision = kSystem;
  wrong_revision[0] = 2;
  EXPECT_EQ(host::SidSize(wrong_revision), 0u);
}

}  // namespace
