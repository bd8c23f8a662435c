// The hzl tool from the command line: what it writes, under which name, what
// it refuses, and its exit codes (0 success, 1 failure, 2 usage error).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kHzl = fs::path(MERLAVOX_BINARY_DIR) / "bin" / "hzl";
const fs::path kCorpus = fs::path(MERLAVOX_TEST_DATA) / "corpus";

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class HzlTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("hzl_test_" + std::to_string(getpid()) + "_" +
                                        info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs hzl in the test's folder; stdout and stderr are kept. shell runs
  // before it, in the same shell.
  int Hzl(const std::string& args, const std::string& shell = "") {
    const std::string command = "cd '" + dir_.string() + "' && " + shell + "'" + kHzl.string() +
                                "' " + args + " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    out_ = ReadText("stdout.txt");
    err_ = ReadText("stderr.txt");
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts hzl in the background with standard error on the descriptor.
  pid_t Start(const std::vector<std::string>& args, int error_fd) {
    const pid_t child = fork();
    if (child == 0) {
      std::vector<const char*> argv = {kHzl.c_str()};
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      dup2(error_fd, 2);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    return child;
  }

  std::string ReadText(const std::string& name) {
    const Bytes b = ReadFile(dir_ / name);
    return std::string(b.begin(), b.end());
  }

  // Everything in the folder, to see that a failure left nothing behind.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      names.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string out_, err_;
};

TEST_F(HzlTest, CompressesAndExpandsInBothModes) {
  fs::copy_file(kCorpus / "notepad.exe", dir_ / "in.bin");
  for (const char* mode : {"", "--fast "}) {
    ASSERT_EQ(Hzl(std::string("c -f ") + mode + "in.bin packed.hzl"), 0) << mode << err_;
    const Bytes packed = ReadFile(dir_ / "packed.hzl");
    ASSERT_GT(packed.size(), 8u);
    EXPECT_EQ(std::string(packed.begin(), packed.begin() + 4), "!HZL");
    EXPECT_LT(packed.size(), fs::file_size(dir_ / "in.bin"));
    ASSERT_EQ(Hzl("x packed.hzl back.bin"), 0) << mode << err_;
    EXPECT_TRUE(ReadFile(dir_ / "back.bin") == ReadFile(dir_ / "in.bin")) << mode;
    fs::remove(dir_ / "back.bin");
  }
}

TEST_F(HzlTest, WithoutOutReplacesTheLastCharacterWithAnUnderscore) {
  struct Case {
    const char* in;
    const char* out;
  };
  fs::create_directories(dir_ / "sub.d");
  for (const Case& c : {Case{"Setup.exe", "Setup.ex_"}, Case{"eztw32.DLL", "eztw32.DL_"},
                        Case{"sub.d/README", "sub.d/READM_"}}) {
    fs::copy_file(kCorpus / "GPL-3.txt", dir_ / c.in);
    ASSERT_EQ(Hzl(std::string("c ") + c.in), 0) << c.in << err_;
    ASSERT_TRUE(fs::exists(dir_ / c.out)) << c.in;
    ASSERT_EQ(Hzl(std::string("x ") + c.out + " plain.out"), 0) << err_;
    EXPECT_TRUE(ReadFile(dir_ / "plain.out") == ReadFile(dir_ / c.in)) << c.in;
    fs::remove(dir_ / "plain.out");
  }
}

TEST_F(HzlTest, RefusesToReplaceAnExistingOutputWithoutForce) {
  fs::copy_file(kCorpus / "services.txt", dir_ / "Setup.exe");
  for (const char* args : {"c Setup.exe", "c Setup.exe Setup.ex_", "c --fast Setup.exe"}) {
    WriteFile(dir_ / "Setup.ex_", "keep me");
    EXPECT_EQ(Hzl(args), 1) << args;
    EXPECT_NE(err_.find("-f"), std::string::npos) << err_;
    EXPECT_EQ(ReadText("Setup.ex_"), "keep me") << args;
  }
  EXPECT_EQ(Hzl("c -f Setup.exe"), 0) << err_;
  EXPECT_EQ(ReadText("Setup.ex_").substr(0, 4), "!HZL");
}

TEST_F(HzlTest, FailuresLeaveNoOutput) {
  fs::create_directories(dir_ / "folder.in");
  WriteFile(dir_ / "plain.txt", "not compressed at all");
  struct Case {
    const char* args;
    const char* reason;
  };
  const Case cases[] = {
      {"c missing.txt out.hzl", "missing input"},
      {"c missing.txt", "missing input, default name"},
      {"c plain.txt no/such/folder/out.hzl", "output folder does not exist"},
      {"c folder.in out.hzl", "input is a folder"},
      {"c --fast folder.in", "input is a folder, default name"},
      {"x plain.txt out.bin", "input not compressed"},
      {"x missing.hzl out.bin", "missing compressed input"},
  };
  const auto before = Listing();
  for (const Case& c : cases) {
    EXPECT_EQ(Hzl(c.args), 1) << c.reason;
    EXPECT_FALSE(err_.empty()) << c.reason;
    EXPECT_EQ(Listing(), before) << c.reason;
  }
}

TEST_F(HzlTest, UsageErrorsExitWithTwo) {
  WriteFile(dir_ / "Setup.ex_", "x");
  for (const char* args : {"", "c", "c a b c", "c --bogus a", "x only-in", "q a", "c Setup.ex_"}) {
    EXPECT_EQ(Hzl(args), 2) << args;
    EXPECT_FALSE(err_.empty()) << args;
  }
}

TEST_F(HzlTest, HelpGoesToStandardOutput) {
  for (const char* args : {"--help", "c --help"}) {
    EXPECT_EQ(Hzl(args), 0) << args;
    EXPECT_NE(out_.find("usage: hzl c"), std::string::npos) << args;
  }
}

// The help fits a terminal of 80 columns; --version names the kit's version.
TEST_F(HzlTest, HelpFitsEightyColumnsAndVersionNamesTheRelease) {
  ASSERT_EQ(Hzl("--help"), 0);
  std::size_t start = 0, lines = 0;
  for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << out_.substr(start, end - start);
    ++lines;
  }
  EXPECT_GT(lines, 5u);
  ASSERT_EQ(Hzl("--version"), 0);
  EXPECT_EQ(out_, "hzl " MERLAVOX_RELEASE_VERSION "\n");
}

TEST_F(HzlTest, DoubleDashEndsOptions) {
  fs::copy_file(kCorpus / "services.txt", dir_ / "-odd.txt");
  ASSERT_EQ(Hzl("c -- -odd.txt packed.hzl"), 0) << err_;
  ASSERT_EQ(Hzl("x packed.hzl back.txt"), 0) << err_;
  EXPECT_TRUE(ReadFile(dir_ / "back.txt") == ReadFile(dir_ / "-odd.txt"));
}

// The build's check of a payload folder before it embeds it (the script
// that the build runs): every file must stand and every compressed one must
// expand, and the first that fails stops it with one message naming it.
class PayloadCheckTest : public HzlTest {
 protected:
  const std::vector<std::string> names_ = {
      "Merlavox.ex_", "Merlavox.ch_",   "Liesmich.txt", "TrickTip.tx_", "Vertrag.txt",
      "eztw32.DL_",   "Beispiel.dbmvx", "gdiplus.dl_",  "Setup.ex_",    "Setup.lst"};

  int Check(std::string& said) {
    std::string files;
    for (const auto& name : names_) files += (files.empty() ? "" : ";") + name;
    const fs::path script =
        fs::path(MERLAVOX_TEST_DATA) / ".." / ".." / "cmake" / "CheckPayload.cmake";
    const std::string command =
        "cmake '-DHZL=" + kHzl.string() + "' '-DPAYLOAD_DIR=" + (dir_ / "payload").string() +
        "' '-DFILES=" + files + "' '-DSTAMP=" + (dir_ / "stamp").string() + "' -P '" +
        script.string() + "' >'" + (dir_ / "said").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // CMake wraps its messages; one space for every run of blanks.
    said.clear();
    for (const char ch : ReadText("said")) {
      const bool blank = ch == ' ' || ch == '\n';
      if (!blank || (!said.empty() && said.back() != ' ')) said.push_back(blank ? ' ' : ch);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(PayloadCheckTest, StopsAtAMissingFileOrOneThatDoesNotExpand) {
  const Bytes good = ReadFile(fs::path(MERLAVOX_TEST_DATA) / "vectors" / "services.txt.hzl");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    const char* says;  // empty: the check passes
  };
  const auto write = [](const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  const Case cases[] = {
      {"all ten, the compressed ones whole", [](const fs::path&) {}, ""},
      {"a compressed one followed by other bytes",
       [&](const fs::path& p) {
         Bytes longer = good;
         longer.resize(good.size() + 100, 'x');
         write(p / "TrickTip.tx_", longer);
       },
       ""},
      {"one missing", [](const fs::path& p) { fs::remove(p / "Vertrag.txt"); },
       "lacks Vertrag.txt"},
      {"a compressed one missing", [](const fs::path& p) { fs::remove(p / "Setup.ex_"); },
       "lacks Setup.ex_"},
      {"a folder in a file's place",
       [](const fs::path& p) {
         fs::remove(p / "gdiplus.dl_");
         fs::create_directory(p / "gdiplus.dl_");
       },
       "lacks gdiplus.dl_"},
      {"a compressed one cut short",
       [&](const fs::path& p) { write(p / "eztw32.DL_", Bytes(good.begin(), good.end() - 10)); },
       "eztw32.DL_ does not expand"},
      {"a plain file under a compressed one's name",
       [&](const fs::path& p) { write(p / "Merlavox.ch_", ToBytes("plain text")); },
       "Merlavox.ch_ does not expand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path payload = dir_ / "payload";
    fs::remove_all(payload);
    fs::remove(dir_ / "stamp");
    fs::create_directories(payload);
    for (const auto& name : names_) {
      write(payload / name, name.back() == '_' ? good : ToBytes("plain " + name));
    }
    c.spoil(payload);
    std::string said;
    const int code = Check(said);
    if (*c.says == 0) {
      EXPECT_EQ(code, 0) << said;
      EXPECT_TRUE(fs::exists(dir_ / "stamp"));
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      EXPECT_EQ(said.find("CMake Error"), said.rfind("CMake Error")) << "one message: " << said;
      EXPECT_FALSE(fs::exists(dir_ / "stamp"));
    }
  }
}

// Writes the bytes into a FIFO from a thread of its own while hzl reads it.
class PipeWriter {
 public:
  PipeWriter(const fs::path& fifo, const Bytes& bytes) {
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    thread_ = std::thread([fifo, &bytes] {
      // Opening waits for hzl to open its end.
      const int fd = open(fifo.c_str(), O_WRONLY);
      for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
        const auto n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd >= 0) close(fd);
    });
  }
  ~PipeWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

// An input over what the length field holds is refused from its size, before
// a byte of it is read: nothing is made and OUT stays as it was.
TEST_F(HzlTest, RefusesAnInputOverTheLimitFromItsSize) {
  { std::ofstream big(dir_ / "big.bin", std::ios::binary); }
  fs::resize_file(dir_ / "big.bin", std::uintmax_t{1} << 31);  // sparse: no 2 GiB written
  WriteFile(dir_ / "old.hzl", "keep me");
  const auto before = Listing();
  for (const char* args : {"c big.bin", "c --fast big.bin new.hzl", "c -f big.bin old.hzl"}) {
    EXPECT_EQ(Hzl(args), 1) << args;
    EXPECT_NE(err_.find("big.bin: 2 GiB or more (2147483648 bytes)"), std::string::npos) << err_;
    EXPECT_NE(err_.find("at most 2147483647 bytes"), std::string::npos) << err_;
    EXPECT_EQ(Listing(), before) << args;
    EXPECT_EQ(ReadText("old.hzl"), "keep me") << args;
  }
}

// A FIFO tells its size only at its end; the file made from it is the one
// made from the same bytes in a regular file, length field included.
TEST_F(HzlTest, APipeGivesTheSameFileAsARegularFile) {
  const Bytes input = ReadFile(kCorpus / "notepad.exe");
  fs::copy_file(kCorpus / "notepad.exe", dir_ / "in.bin");
  for (const char* mode : {"", "--fast "}) {
    ASSERT_EQ(Hzl(std::string("c -f ") + mode + "in.bin from-file.hzl"), 0) << mode << err_;
    {
      const PipeWriter writer(dir_ / "in.fifo", input);
      EXPECT_EQ(Hzl(std::string("c -f ") + mode + "in.fifo from-pipe.hzl"), 0) << mode << err_;
    }
    EXPECT_TRUE(ReadFile(dir_ / "from-pipe.hzl") == ReadFile(dir_ / "from-file.hzl")) << mode;
    fs::remove(dir_ / "in.fifo");
  }
}

// A failure in the middle of the stream, reading or writing: no output, no
// temporary file, OUT as it was, and the message names the file at fault.
TEST_F(HzlTest, AFailureMidStreamLeavesTheOldOutput) {
  fs::copy_file(kCorpus / "notepad.exe", dir_ / "in.bin");
  struct Case {
    const char* what;
    const char* shell;
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      // Its size says 0 and its first read fails.
      {"a read fails", "", "c -f /proc/self/mem old.hzl",
       "hzl: /proc/self/mem: Input/output error"},
      // Writes past 64 KiB fail with EFBIG once the signal is ignored.
      {"the output may not grow", "ulimit -f 64; trap '' XFSZ; ", "c -f in.bin old.hzl",
       "hzl: old.hzl: File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "old.hzl", "keep me");
    const auto before = Listing();
    EXPECT_EQ(Hzl(c.args, c.shell), 1);
    EXPECT_EQ(err_, std::string(c.says) + "\n");
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(ReadText("old.hzl"), "keep me");
  }
}

// On a terminal hzl c shows how far it has come, from the input's size, and
// takes the line away at the end; of a FIFO, whose size is not known, it
// shows nothing. The input takes over a second to compress.
TEST_F(HzlTest, ShowsProgressOnATerminalWhenTheSizeIsKnown) {
  Bytes noise(16 << 20);
  std::mt19937 random(11);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  {
    std::ofstream(dir_ / "noise.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(noise.data()),
               static_cast<std::streamsize>(noise.size()));
  }
  const auto on_terminal = [&](const char* in) {
    int terminal = -1, follower = -1;
    EXPECT_EQ(openpty(&terminal, &follower, nullptr, nullptr, nullptr), 0);
    const pid_t child =
        Start({"c", "-f", (dir_ / in).string(), (dir_ / "out.hzl").string()}, follower);
    close(follower);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) {
      seen.append(buffer, static_cast<std::size_t>(n));  // EIO once hzl has ended
    }
    close(terminal);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << seen;
    return seen;
  };
  const std::string file = on_terminal("noise.bin");
  EXPECT_NE(file.find("\rhzl: " + (dir_ / "noise.bin").string()), std::string::npos) << file;
  EXPECT_NE(file.find("%"), std::string::npos) << file;
  EXPECT_TRUE(!file.empty() && file.back() == '\r') << file;
  const Bytes from_file = ReadFile(dir_ / "out.hzl");

  std::string pipe;
  {
    const PipeWriter writer(dir_ / "noise.fifo", noise);
    pipe = on_terminal("noise.fifo");
  }
  EXPECT_EQ(pipe, "");
  EXPECT_TRUE(ReadFile(dir_ / "out.hzl") == from_file);
}

// Sends the signal and waits for the child: whether it ended by that very
// signal, as a program does whose handler cleans up and then leaves the
// rest to the signal's default action.
bool EndsBySignal(pid_t child, int signal_number) {
  int status = 0;
  return kill(child, signal_number) == 0 && waitpid(child, &status, 0) == child &&
         WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

// Interrupted in the middle of its input, hzl c removes its temporary file,
// open as it is, and ends by the signal as it would have without the
// handler; OUT stays as it was. The input is a FIFO that the test holds
// open, so hzl is caught waiting for the rest of it.
TEST_F(HzlTest, AnInterruptedRunLeavesTheOldOutput) {
  const Bytes input = ReadFile(kCorpus / "gdiplus.dll");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    const fs::path fifo = dir_ / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(dir_ / "old.hzl", "keep me");
    const auto before = Listing();
    const int null = open("/dev/null", O_WRONLY);
    const pid_t child = Start({"c", "-f", fifo.string(), (dir_ / "old.hzl").string()}, null);
    close(null);
    // Opening waits for hzl to open its end; the write returns once hzl has
    // taken all but what the pipe holds.
    const int pipe = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    const std::size_t half = input.size() / 2;
    ASSERT_EQ(write(pipe, input.data(), half), static_cast<ssize_t>(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto during = Listing();
    EXPECT_TRUE(std::any_of(during.begin(), during.end(), [](const std::string& name) {
      return name.starts_with(".old.hzl.hzl-");
    }));
    EXPECT_TRUE(EndsBySignal(child, signal_number));
    close(pipe);
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(ReadText("old.hzl"), "keep me");
    fs::remove(fifo);
  }
}

}  // namespace
