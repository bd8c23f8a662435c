// merlavox-pack as a user runs it: a payload folder with stored or original
// files, the output file's handling, and the failures that leave nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/pe_fixture.h"
#include "support/scratch.h"
#include "tools/pack/packer.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/resource_tree.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::ReadBytes;
using test_support::RunProcess;
using test_support::TempFolder;
using test_support::ToBytes;
using test_support::WriteBytes;

const std::vector<std::string> kNames = {
    "Merlavox.ex_", "Merlavox.ch_",   "Liesmich.txt", "TrickTip.tx_", "Vertrag.txt",
    "eztw32.DL_",   "Beispiel.dbmvx", "gdiplus.dl_",  "Setup.ex_",    "Setup.lst"};

Bytes Content(const std::string& name) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += name + " line " + std::to_string(i) + "\r\n";
  return ToBytes(text);
}

class PackTool : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(payload_);
    fs::create_directory(out_dir_);
    WriteBytes(stub_, pe_fixture::MakePe(false, pe_fixture::StubResources()));
    for (const std::string& name : kNames) {
      if (name.back() == '_') {
        Compressed(name, Content(name));
      } else {
        WriteBytes(payload_ / name, Content(name));
      }
    }
  }

  // A compressed payload file made with hzl, the project's compressor.
  void Compressed(const std::string& name, const Bytes& original) {
    const fs::path plain = folder_.Path() / "plain";
    WriteBytes(plain, original);
    ASSERT_EQ(RunProcess({MERLAVOX_HZL_PATH, "c", "-f", plain.string(), (payload_ / name).string()})
                  .exit_code,
              0);
  }

  test_support::ProcessResult Pack(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {MERLAVOX_PACK_PATH, "--stub", stub_.string(), "--payload",
                                     payload_.string(),  "-o",     out_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv);
  }

  std::vector<merlavox_pack::Resource> PackedResources() {
    return merlavox_pack::ReadResources(merlavox_pack::ReadPeImage(ReadBytes(out_)));
  }

  Bytes PackedFile(std::size_t index) {
    for (const auto& r : PackedResources()) {
      if (r.type == merlavox_pack::ResourceKey::Name("FILE") &&
          r.name == merlavox_pack::PayloadName(index)) {
        return r.data;
      }
    }
    ADD_FAILURE() << "no resource for entry " << index;
    return {};
  }

  Bytes Expanded(const Bytes& compressed) {
    const fs::path in = folder_.Path() / "check.ex_", out = folder_.Path() / "check.out";
    WriteBytes(in, compressed);
    fs::remove(out);
    EXPECT_EQ(RunProcess({MERLAVOX_HZL_PATH, "x", in.string(), out.string()}).exit_code, 0);
    return ReadBytes(out);
  }

  // The output folder holds nothing but what the test put there.
  void ExpectNothingLeft(const std::vector<std::string>& expected = {}) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_dir_)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, expected);
  }

  TempFolder folder_;
  fs::path payload_ = folder_.Path() / "Produkt";
  fs::path out_dir_ = folder_.Path() / "out";
  fs::path stub_ = folder_.Path() / "Setup_Merlavox-stub.exe";
  fs::path out_ = out_dir_ / "Setup_Merlavox.exe";
};

// A large original in place of Setup.ex_: its compression takes a second
// or two, long enough to watch the packer at work.
class PackToolAtWork : public PackTool {
 protected:
  void SetUp() override {
    PackTool::SetUp();
    fs::remove(payload_ / "Setup.ex_");
    Bytes noise(16 << 20);
    std::mt19937 random(7);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    WriteBytes(payload_ / "Setup.exe", noise);
  }

  // Starts the packer with standard error on the descriptor.
  pid_t Start(int error_fd) {
    const pid_t child = fork();
    if (child == 0) {
      const std::string stub = stub_.string(), payload = payload_.string(), out = out_.string();
      const char* argv[] = {MERLAVOX_PACK_PATH, "--stub", stub.c_str(), "--payload",
                            payload.c_str(),    "-o",     out.c_str(),  nullptr};
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(error_fd, 2);
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    return child;
  }

  bool WorkFolderSeen() {
    for (const auto& entry : fs::directory_iterator(out_dir_)) {
      if (entry.path().filename().string().starts_with(".Setup_Merlavox.exe.pack-")) return true;
    }
    return false;
  }
};

// The work folder goes with the interruption, and the packer ends by the
// signal as it would have without the handler.
TEST_F(PackToolAtWork, AnInterruptedRunLeavesNothingBehind) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    const int null = open("/dev/null", O_WRONLY);
    const pid_t child = Start(null);
    close(null);
    ASSERT_GT(child, 0);
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = WorkFolderSeen();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen) << "the work folder beside OUT";
    ASSERT_EQ(kill(child, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    ExpectNothingLeft();
  }
}

// On a terminal the packer shows how far the compression has come, and the
// line is gone again at the end.
TEST_F(PackToolAtWork, ShowsItsProgressOnATerminal) {
  int terminal = -1, follower = -1;
  ASSERT_EQ(openpty(&terminal, &follower, nullptr, nullptr, nullptr), 0);
  const pid_t child = Start(follower);
  close(follower);
  ASSERT_GT(child, 0);
  std::string seen;
  char buffer[4096];
  for (;;) {
    const auto n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the packer has closed its end
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  close(terminal);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string line = "\rmerlavox-pack: " + (payload_ / "Setup.exe").string();
  EXPECT_NE(seen.find(line), std::string::npos) << seen;
  EXPECT_NE(seen.find("%"), std::string::npos) << seen;
  // Cleared: the last thing written is a carriage return after blanks.
  EXPECT_TRUE(!seen.empty() && seen.back() == '\r') << seen;
  ExpectNothingLeft({"Setup_Merlavox.exe"});
}

TEST_F(PackTool, StoresTheFolderFilesAsTheyAre) {
  const auto result = Pack();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "merlavox-pack: wrote " + out_.string() + "\n");
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(PackedFile(i), ReadBytes(payload_ / kNames[i])) << kNames[i];
  }
  ExpectNothingLeft({"Setup_Merlavox.exe"});
}

TEST_F(PackTool, CompressesTheOriginalsOfCompressedEntries) {
  // Each original is named like its entry with the last character restored,
  // in whatever case.
  const std::vector<std::pair<std::size_t, std::string>> originals = {
      {8, "Setup.exe"}, {0, "merlavox.EXE"}, {5, "eztw32.DLL"}, {3, "TrickTip.txt"}};
  for (const auto& [index, name] : originals) {
    fs::remove(payload_ / kNames[index]);
    WriteBytes(payload_ / name, Content(name + " original"));
  }
  const auto result = Pack();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (const auto& [index, name] : originals) {
    const Bytes stored = PackedFile(index);
    ASSERT_GE(stored.size(), 8u) << name;
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 4), "!HZL") << name;
    EXPECT_EQ(Expanded(stored), Content(name + " original")) << name;
  }
  EXPECT_EQ(PackedFile(1), ReadBytes(payload_ / "Merlavox.ch_"));
}

struct FolderFault {
  const char* name;
  void (*damage)(const fs::path& payload);
  const char* file;  // the file the message names
};

void PrintTo(const FolderFault& f, std::ostream* os) {
  *os << f.name;
}

const FolderFault kFolderFaults[] = {
    {"missing_plain_file", [](const fs::path& p) { fs::remove(p / "Vertrag.txt"); },
     "Vertrag.txt: missing"},
    {"missing_compressed_file", [](const fs::path& p) { fs::remove(p / "gdiplus.dl_"); },
     "gdiplus.dl_: missing"},
    {"compressed_file_and_its_original",
     [](const fs::path& p) { WriteBytes(p / "Setup.exe", ToBytes("MZ")); },
     "Setup.ex_: two candidates"},
    {"two_originals",
     [](const fs::path& p) {
       fs::remove(p / "Setup.ex_");
       WriteBytes(p / "Setup.exe", ToBytes("MZ"));
       WriteBytes(p / "SETUP.EXX", ToBytes("MZ"));
     },
     "Setup.ex_: two candidates"},
    {"names_that_differ_in_case",
     [](const fs::path& p) { WriteBytes(p / "setup.LST", ToBytes("[x]")); },
     "Setup.lst: two candidates"},
    {"compressed_entry_that_is_plain_text",
     [](const fs::path& p) { WriteBytes(p / "Merlavox.ch_", ToBytes("plain text, not !HZL")); },
     "Merlavox.ch_: does not expand"},
    {"compressed_entry_too_short",
     [](const fs::path& p) { WriteBytes(p / "Setup.ex_", ToBytes("!HZL")); },
     "Setup.ex_: does not expand"},
    {"payload_file_larger_than_a_resource",
     [](const fs::path& p) {
       // Sparse: no disk space is used, and the packer refuses it unread.
       const int fd = open((p / "Beispiel.dbmvx").c_str(), O_WRONLY | O_TRUNC);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(ftruncate(fd, 0x100000001LL), 0);
       close(fd);
     },
     "Beispiel.dbmvx: 4294967297 bytes; at most 4294967295 fit"},
};

class PackToolFault : public PackTool, public testing::WithParamInterface<FolderFault> {};

TEST_P(PackToolFault, NamesTheFileAndWritesNothing) {
  GetParam().damage(payload_);
  const auto result = Pack();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find(GetParam().file), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Table, PackToolFault, testing::ValuesIn(kFolderFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackTool, ADamagedStubIsNamedAndNothingIsWritten) {
  Bytes stub = ReadBytes(stub_);
  stub.resize(stub.size() / 2);
  WriteBytes(stub_, stub);
  const auto result = Pack();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("merlavox-pack: " + stub_.string() + ": truncated PE", 0), 0u)
      << result.err;
  ExpectNothingLeft();
}

TEST_F(PackTool, AnExistingOutputIsReplacedOnlyWithForce) {
  WriteBytes(out_, ToBytes("the user's own file"));
  const auto refused = Pack();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("exists; use -f to replace it"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadBytes(out_), ToBytes("the user's own file"));
  ExpectNothingLeft({"Setup_Merlavox.exe"});

  ASSERT_EQ(Pack({"-f"}).exit_code, 0);
  EXPECT_EQ(PackedFile(9), ReadBytes(payload_ / "Setup.lst"));
  ExpectNothingLeft({"Setup_Merlavox.exe"});
}

TEST_F(PackTool, SameInputsGiveTheSameFile) {
  ASSERT_EQ(Pack().exit_code, 0);
  const Bytes first = ReadBytes(out_);
  ASSERT_EQ(Pack({"-f"}).exit_code, 0);
  EXPECT_EQ(ReadBytes(out_), first);
}

TEST_F(PackTool, UsageErrorsExitWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {MERLAVOX_PACK_PATH},
      {MERLAVOX_PACK_PATH, "--stub", stub_.string(), "--payload", payload_.string()},
      {MERLAVOX_PACK_PATH, "--stub", stub_.string(), "--payload", payload_.string(), "-o",
       out_.string(), "--sign", "cert.pfx"},
      {MERLAVOX_PACK_PATH, "--stub", stub_.string(), "--payload", payload_.string(), "-o",
       out_.string(), "--timestamp", "http://example.invalid"},
      {MERLAVOX_PACK_PATH, "--stub"},
      {MERLAVOX_PACK_PATH, "--bogus"},
  };
  for (const auto& argv : cases) {
    const auto result = RunProcess(argv);
    EXPECT_EQ(result.exit_code, 2) << argv.size();
    EXPECT_NE(result.err.find("usage"), std::string::npos) << result.err;
  }
  ExpectNothingLeft();
}

TEST_F(PackTool, ABadVersionIsRefused) {
  const auto result = Pack({"--version", "1.2.3"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("1.2.3: not a version A.B.C.D"), std::string::npos) << result.err;
  ExpectNothingLeft();
}

}  // namespace
