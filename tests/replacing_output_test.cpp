// How the tools publish a file: through a temporary file or a private folder
// beside the target, renamed over it only on Commit, and gone otherwise.
#include "tools/common/replacing_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::Listing;
using test_support::ReadBytes;
using test_support::TempFolder;
using test_support::ToBytes;
using test_support::WriteBytes;
using tools::Replace;
using tools::ReplacingOutput;
using tools::Staging;

// One row of the commit table: the staging kind, whether and when a file of the user's occupies
// the target, the replace policy given to Commit and the outcome expected.
struct CommitCase {
  const char* name;
  Staging staging;
  bool target_before;      // a file of the user's stands at the target
  bool appears_meanwhile;  // it appears only after the temporary was made
  Replace replace;
  bool committed;  // else Commit fails and the user's file stays
};

// Lets googletest print a failing case by its table name instead of dumping the struct's bytes.
void PrintTo(const CommitCase& c, std::ostream* os) {
  *os << c.name;
}

// Across the rows, committed is true just when no file stands at the target at Commit time or
// Replace::kExisting is given; the rows where the file appears late show the check is made at
// Commit, not at Create.
const CommitCase kCommitCases[] = {
    {"new_file", Staging::kFile, false, false, Replace::kNever, true},
    {"new_file_through_a_folder", Staging::kFolder, false, false, Replace::kNever, true},
    {"replaces_when_allowed", Staging::kFile, true, false, Replace::kExisting, true},
    {"replaces_through_a_folder", Staging::kFolder, true, false, Replace::kExisting, true},
    {"keeps_a_file_that_appeared", Staging::kFile, false, true, Replace::kNever, false},
    {"keeps_it_through_a_folder", Staging::kFolder, false, true, Replace::kNever, false},
    {"keeps_an_existing_file", Staging::kFile, true, false, Replace::kNever, false},
};

class ReplacingOutputCommit : public testing::TestWithParam<CommitCase> {};

TEST_P(ReplacingOutputCommit, PublishesOrLeavesTheFolderAsItWas) {
  const CommitCase& c = GetParam();
  TempFolder folder;
  const fs::path target = folder.Path() / "Setup_Merlavox.exe";
  const Bytes own = ToBytes("the user's own file");
  if (c.target_before) WriteBytes(target, own);
  const Bytes data = ToBytes("the new file");

  ReplacingOutput output;
  std::string error;
  ASSERT_TRUE(output.Create(target.string(), "test", error, c.staging)) << error;
  const fs::path temp = output.TemporaryPath();
  // With folder staging the temporary lies inside a work folder made in the target's folder, so
  // its grandparent is that folder; with file staging it sits directly beside the target and the
  // comparison must come out false.
  EXPECT_EQ(temp.parent_path().parent_path() == folder.Path(), c.staging == Staging::kFolder);
  if (c.staging == Staging::kFolder) {
    struct stat st;
    ASSERT_EQ(stat(temp.parent_path().c_str(), &st), 0);
    // The 0777 mask keeps only the permission bits, so this wants read, write and search for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the work folder is private";
    EXPECT_EQ(fs::path(output.ScratchPath()).parent_path(), temp.parent_path());
    ASSERT_TRUE(output.WriteScratch(ToBytes("intermediate"), error)) << error;
  }
  // Whichever is staged, the file itself or its work folder, it carries a dot-prefixed name made
  // of the target's file name and the tag passed to Create.
  EXPECT_TRUE(temp.filename().string().starts_with(".Setup_Merlavox.exe.test-") ||
              temp.parent_path().filename().string().starts_with(".Setup_Merlavox.exe.test-"))
      << temp;
  ASSERT_TRUE(output.Write(data, error)) << error;
  if (c.appears_meanwhile) WriteBytes(target, own);

  error.clear();
  EXPECT_EQ(output.Commit(c.replace, error), c.committed) << error;
  // Whether Commit succeeded or failed, the temporary, the work folder and the scratch file are
  // all gone and only the target remains.
  EXPECT_EQ(Listing(folder.Path()), std::vector<std::string>{"Setup_Merlavox.exe"});
  if (c.committed) {
    EXPECT_EQ(ReadBytes(target), data);
  } else {
    EXPECT_EQ(ReadBytes(target), own);
    EXPECT_NE(error.find("exists; use -f to replace it"), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplacingOutputCommit, testing::ValuesIn(kCommitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplacingOutput, WithoutCommitNothingIsLeft) {
  TempFolder folder;
  for (const Staging staging : {Staging::kFile, Staging::kFolder}) {
    {
      // The inner block ends the object's lifetime before the listing, so the cleanup checked is
      // the one done on destruction without Commit.
      ReplacingOutput output;
      std::string error;
      ASSERT_TRUE(output.Create((folder.Path() / "out.bin").string(), "test", error, staging));
      ASSERT_TRUE(output.Write(ToBytes("half done"), error)) << error;
      if (staging == Staging::kFolder) {
        ASSERT_TRUE(output.WriteScratch(ToBytes("x"), error)) << error;
      }
    }
    EXPECT_EQ(Listing(folder.Path()), std::vector<std::string>{});
  }
}

TEST(ReplacingOutput, AFolderThatDoesNotExistIsNamed) {
  TempFolder folder;
  ReplacingOutput output;
  std::string error;
  const std::string target = (folder.Path() / "missing" / "out.bin").string();
  EXPECT_FALSE(output.Create(target, "test", error));
  // rfind from position 0 returns 0 only when the message starts with the target path followed by
  // that phrase.
  EXPECT_EQ(error.rfind(target + ": cannot create a file beside it: ", 0), 0u) << error;
}

}  // namespace
