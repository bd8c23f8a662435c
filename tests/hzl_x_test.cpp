// `hzl x` as a user runs it: the exit code, what it says on stderr, and
// that a failed expansion leaves no output behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/terminal.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) {
    if (c == '\'') {
      q.append("'\\''");
    } else {
      q.push_back(c);
    }
  }
  q.push_back('\'');
  return q;
}

class HzlX : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hzl_x_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // as_owner: as the files' owner without the right to override their
  // modes, which root has and the tests' runner may be.
  Outcome Hzl(const std::vector<std::string>& args, bool as_owner = false) {
    std::string command = Quoted(MERLAVOX_BINARY_DIR "/bin/hzl");
    if (as_owner && geteuid() == 0) {
      command = "setpriv --bounding-set -dac_override,-dac_read_search " + command;
    }
    for (const std::string& a : args) command.append(" ").append(Quoted(a));
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    command.append(" >").append(Quoted(out.string()));
    command.append(" 2>").append(Quoted(err.string()));
    const int status = std::system(command.c_str());
    Outcome run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto text = [](const fs::path& p) {
      const auto bytes = test_support::ReadFileBytes(p.string());
      return std::string(bytes.begin(), bytes.end());
    };
    run.out = text(out);
    run.err = text(err);
    fs::remove(out);
    fs::remove(err);
    return run;
  }

  // Everything in the test's folder, to see that no temporary file stayed.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      names.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

using Bytes = std::vector<std::uint8_t>;

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const fs::path& path) {
  return test_support::ReadFileBytes(path.string());
}

Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

const std::string kVectors = MERLAVOX_TEST_DATA "/vectors/";
const std::string kCorpus = MERLAVOX_TEST_DATA "/corpus/";

bool IsOneLine(const std::string& s) {
  return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

TEST_F(HzlX, ExpandsACompressedFile) {
  const fs::path out = dir_ / "notepad.exe";
  const Outcome run = Hzl({"x", kVectors + "notepad.exe.hzl", out.string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test_support::ReadFileBytes(out.string()),
            test_support::ReadFileBytes(kCorpus + "notepad.exe"));
}

// Each refusal names the real cause, in x's one line and in t's report
// alike, and x leaves no output.
TEST_F(HzlX, AnInputThatCannotBeExpandedIsRefusedForItsRealCause) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "No such file or directory"},
      {"unreadable",
       [](const fs::path& p) {
         WriteBytes(p, ReadBytes(kVectors + "rle.hzl"));
         fs::permissions(p, fs::perms::none);
       },
       "Permission denied"},
      {"empty", [](const fs::path& p) { WriteBytes(p, {}); }, "empty, not a compressed file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "a folder, not a file"},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("gone.hzl", p); },
       "a symbolic link to nothing"},
      {"plain text", [](const fs::path& p) { WriteBytes(p, ReadBytes(kCorpus + "services.txt")); },
       "not a compressed file"},
      {"shorter than the header", [](const fs::path& p) { WriteBytes(p, ToBytes("!HZL")); },
       "not a compressed file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = dir_ / "in.hzl", out = dir_ / "out.bin";
    c.make(in);
    const Outcome x = Hzl({"x", in.string(), out.string()}, true);
    EXPECT_EQ(x.exit_code, 1);
    EXPECT_EQ(x.err.rfind("hzl: " + in.string() + ": " + c.says, 0), 0u) << x.err;
    EXPECT_TRUE(IsOneLine(x.err)) << x.err;
    EXPECT_FALSE(fs::exists(out));
    const Outcome t = Hzl({"t", in.string()}, true);
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_EQ(t.out.rfind(in.string() + ": " + c.says, 0), 0u) << t.out;
    fs::remove_all(in);
  }
}

// A mistake of the user's costs nothing: whatever x refuses or fails at,
// the files that stood there stay as they were and no temporary file is
// left beside OUT.
TEST_F(HzlX, NothingOfTheUsersIsLost) {
  const Bytes good = ReadBytes(kVectors + "GPL-3.txt.hzl");
  const Bytes expanded = ReadBytes(kCorpus + "GPL-3.txt");
  const Bytes damaged = ReadBytes(kVectors + "truncated.hzl");
  const Bytes old = ToBytes("the user's own file");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // names in the test's folder
    int exit_code;
    const char* says;
    std::vector<std::pair<std::string, Bytes>> left;  // what stands afterwards
  };
  // g_ is compressed, g2 its expansion; old.txt is the user's; link.hzl is a
  // symbolic and hard.hzl a hard link to g_.
  const Case cases[] = {
      {"names swapped",
       {"x", "g2", "g_"},
       1,
       "g_: exists; use -f",
       {{"g_", good}, {"g2", expanded}}},
      {"names swapped, with -f",
       {"x", "-f", "g2", "g_"},
       1,
       "not a compressed file",
       {{"g_", good}, {"g2", expanded}}},
      {"OUT exists", {"x", "g_", "old.txt"}, 1, "old.txt: exists; use -f", {{"old.txt", old}}},
      {"OUT exists, with -f", {"x", "-f", "g_", "old.txt"}, 0, "", {{"old.txt", expanded}}},
      {"OUT exists, -f after the names",
       {"x", "g_", "old.txt", "-f"},
       0,
       "",
       {{"old.txt", expanded}}},
      {"OUT exists, with -f, IN damaged",
       {"x", "-f", "damaged.hzl", "old.txt"},
       1,
       "damaged.hzl : DAMAGED, THE CODE STREAM ENDS EARLY !",
       {{"old.txt", old}}},
      {"OUT exists, with -f, IN missing",
       {"x", "-f", "missing.hzl", "old.txt"},
       1,
       "missing.hzl: No such file or directory",
       {{"old.txt", old}}},
      {"IN damaged, no OUT", {"x", "damaged.hzl", "new.bin"}, 1, "ENDS EARLY", {}},
      {"IN and OUT the same name", {"x", "-f", "g_", "g_"}, 1, "same file", {{"g_", good}}},
      {"OUT a symbolic link to IN",
       {"x", "-f", "g_", "link.hzl"},
       1,
       "same file",
       {{"g_", good}, {"link.hzl", good}}},
      {"IN a symbolic link to OUT", {"x", "-f", "link.hzl", "g_"}, 1, "same file", {{"g_", good}}},
      {"OUT a hard link to IN",
       {"x", "-f", "g_", "hard.hzl"},
       1,
       "same file",
       {{"g_", good}, {"hard.hzl", good}}},
      {"IN through another path", {"x", "-f", "./sub/../g_", "g_"}, 1, "same file", {{"g_", good}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    WriteBytes(dir_ / "g_", good);
    WriteBytes(dir_ / "g2", expanded);
    WriteBytes(dir_ / "old.txt", old);
    WriteBytes(dir_ / "damaged.hzl", damaged);
    fs::create_symlink("g_", dir_ / "link.hzl");
    fs::create_hard_link(dir_ / "g_", dir_ / "hard.hzl");
    auto before = Listing();

    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      args.push_back(a[0] == '-' || a == "x" ? a : (dir_ / a).string());
    }
    const Outcome run = Hzl(args);

    EXPECT_EQ(run.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(IsOneLine(run.err)) << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(Listing(), before) << "a file appeared or went";
    for (const auto& [name, bytes] : c.left) {
      EXPECT_EQ(ReadBytes(dir_ / name), bytes) << name;
    }
  }
}

// A damaged stream is reported by name, however it is damaged; a stream
// that the reader finishes with one byte asked past the end is whole.
TEST_F(HzlX, ReportsAStreamThatEndsEarly) {
  const Bytes whole = ReadBytes(kVectors + "services.txt.hzl");
  struct Case {
    const char* what;
    Bytes file;
    bool damaged;
  };
  const Case cases[] = {
      {"complete", whole, false},
      {"with a byte more",
       [&] {
         Bytes b = whole;
         b.push_back(0);
         return b;
       }(),
       false},
      {"without its last byte", Bytes(whole.begin(), whole.end() - 1), true},
      {"cut in half", Bytes(whole.begin(), whole.begin() + whole.size() / 2), true},
      {"the header alone", Bytes(whole.begin(), whole.begin() + 8), true},
      {"the header alone, declaring 2^31 - 1 bytes",
       {'!', 'H', 'Z', 'L', 0xFF, 0xFF, 0xFF, 0x7F},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = dir_ / "in.hzl", out = dir_ / "out.txt";
    WriteBytes(in, c.file);
    const Outcome x = Hzl({"x", in.string(), out.string()});
    const Outcome t = Hzl({"t", in.string()});
    const std::string says =
        "Lzrw1/LZH : " + in.string() + " : DAMAGED, THE CODE STREAM ENDS EARLY !";
    if (c.damaged) {
      EXPECT_EQ(x.exit_code, 1);
      EXPECT_EQ(x.err, "hzl: " + says + "\n");
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(t.exit_code, 1);
      EXPECT_EQ(t.out, in.string() + ": " + says + "\n");
    } else {
      EXPECT_EQ(x.exit_code, 0) << x.err;
      EXPECT_EQ(ReadBytes(out), ReadBytes(kCorpus + "services.txt"));
      EXPECT_EQ(t.exit_code, 0);
      EXPECT_EQ(t.out, in.string() + ": ok\n");
    }
    fs::remove(out);
  }
}

// Every reference file passes hzl t but the two whose code stream is too
// short for their length: the cut one, and the one with no code at all.
TEST_F(HzlX, ChecksEveryReferenceFile) {
  int files = 0;
  for (const auto& row : test_support::ReadManifest(kVectors)) {
    SCOPED_TRACE(row.file);
    ++files;
    const bool damaged = row.file == "truncated.hzl" || row.file == "no-code-stream.hzl";
    const Outcome t = Hzl({"t", kVectors + row.file});
    EXPECT_EQ(t.exit_code, damaged ? 1 : 0);
    const std::string verdict = damaged ? "DAMAGED, THE CODE STREAM ENDS EARLY !\n" : ": ok\n";
    EXPECT_TRUE(t.out.ends_with(verdict)) << t.out;
  }
  EXPECT_EQ(files, 16);
}

// An interrupted run removes its temporary file and ends by the signal, as
// it would have without the handler. The input is a pipe that the test
// holds open, so hzl is caught in the middle of its reading.
TEST_F(HzlX, AnInterruptedRunLeavesNoTemporaryFile) {
  const Bytes file = ReadBytes(kVectors + "notepad.exe.hzl");
  const Bytes old = ToBytes("the user's own file");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + (force ? ", -f over a file" : ""));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      const fs::path fifo = dir_ / "in.fifo", out = dir_ / "out.exe";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      if (force) WriteBytes(out, old);
      const auto before = Listing();

      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const std::string hzl = MERLAVOX_BINARY_DIR "/bin/hzl";
        std::vector<const char*> argv = {hzl.c_str(), "x"};
        if (force) argv.push_back("-f");
        argv.push_back(fifo.c_str());
        argv.push_back(out.c_str());
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execv(hzl.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
      }
      // Opening the pipe waits for hzl to open it; half the file then
      // leaves it waiting for the rest.
      const int pipe = open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(pipe, 0);
      const std::size_t half = file.size() / 2;
      ASSERT_EQ(write(pipe, file.data(), half), static_cast<ssize_t>(half));
      bool temporary_seen = false;
      for (int i = 0; i < 500 && !temporary_seen; ++i) {
        for (const std::string& name : Listing()) {
          if (name.find(".hzl-") != std::string::npos) temporary_seen = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(temporary_seen);
      // Let hzl reach the read that waits for the second half.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_EQ(kill(child, signal_number), 0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      close(pipe);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
      EXPECT_EQ(Listing(), before);
      if (force) {
        EXPECT_EQ(ReadBytes(out), old);
      }
    }
  }
}

// On a terminal a long expansion shows how far it has come, and the line is
// gone again at the end. Noise expands slowest, a literal for every byte:
// 48 MiB take over a second, well past the half second before the line
// shows.
TEST_F(HzlX, ShowsItsProgressOnATerminal) {
  Bytes noise(48 << 20);
  std::mt19937 random(11);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  const fs::path plain = dir_ / "noise", packed = dir_ / "noise.hzl", out = dir_ / "out";
  WriteBytes(plain, noise);
  ASSERT_EQ(Hzl({"c", "--fast", plain.string(), packed.string()}).exit_code, 0);

  int status = 0;
  const std::string seen = test_support::RunWithStderrOnTerminal(
      {MERLAVOX_BINARY_DIR "/bin/hzl", "x", packed.string(), out.string()}, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(seen.find("\rhzl: " + packed.string()), std::string::npos) << seen;
  EXPECT_NE(seen.find("%"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("100%"), seen.rfind("100%")) << "shown once at most: " << seen;
  // Cleared: the last thing written is a carriage return after blanks.
  EXPECT_TRUE(!seen.empty() && seen.back() == '\r') << seen;
  EXPECT_TRUE(ReadBytes(out) == noise);
}

// The two ways the system refuses the output: a folder that cannot be
// written (a read-only mount, since the tests run as root, who may write
// any folder by permission) and a full disk (a small tmpfs).
class HzlXMounted : public HzlX {
 protected:
  void SetUp() override {
    HzlX::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    HzlX::TearDown();
  }

  // A tmpfs at dir_/name with the given options; holding content, when
  // given, made before it turns read-only.
  std::optional<fs::path> Mount(const std::string& name, const std::string& options,
                                const std::function<void(const fs::path&)>& fill = {}) {
    const fs::path at = dir_ / name;
    fs::create_directories(at);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
    mounts_.push_back(at.string());
    if (fill) fill(at);
    return at;
  }

  bool MakeReadOnly(const fs::path& at) {
    return mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  std::vector<std::string> mounts_;
};

TEST_F(HzlXMounted, AFolderThatCannotBeWritten) {
  const Bytes old = ToBytes("the user's own file");
  const auto ro = Mount("ro", "size=64k", [&](const fs::path& at) { WriteBytes(at / "old", old); });
  if (!ro) GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  ASSERT_TRUE(MakeReadOnly(*ro)) << std::strerror(errno);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a new OUT", {"x", kVectors + "rle.hzl", (*ro / "new").string()}},
      {"an existing OUT, with -f", {"x", "-f", kVectors + "rle.hzl", (*ro / "old").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Hzl(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(IsOneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.args.back()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(*ro / "new"));
    EXPECT_EQ(ReadBytes(*ro / "old"), old);
  }
}

TEST_F(HzlXMounted, AFullDisk) {
  const Bytes old = ToBytes("the user's own file");
  const auto small =
      Mount("small", "size=64k", [&](const fs::path& at) { WriteBytes(at / "old", old); });
  if (!small) GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  for (const char* name : {"new", "old"}) {
    SCOPED_TRACE(name);
    const fs::path out = *small / name;
    const Outcome run = Hzl({"x", "-f", kVectors + "notepad.exe.hzl", out.string()});
    EXPECT_EQ(run.exit_code, 1);
    // The message names OUT, not the temporary file that filled the disk.
    EXPECT_EQ(run.err, "hzl: Lzrw1 : ERROR WRITING TO " + out.string() + " !\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(*small)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"old"});
    EXPECT_EQ(ReadBytes(*small / "old"), old);
  }
}

TEST_F(HzlX, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"x"},
                                                       {"x", kVectors + "rle.hzl"},
                                                       {"x", "a", "b", "c"},
                                                       {"x", "-q", "a", "b"},
                                                       {"frobnicate"}};
  for (const auto& args : cases) {
    const Outcome run = Hzl(args);
    EXPECT_EQ(run.exit_code, 2) << args.size() << " arguments";
    EXPECT_NE(run.err.find("usage"), std::string::npos);
  }
}

TEST_F(HzlX, HelpExitsWithZero) {
  const Outcome run = Hzl({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("hzl x [-f] IN OUT"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

}  // namespace
