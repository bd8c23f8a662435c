// The hzl tool from the command line: what it writes, under which name, what
// it refuses, and its exit codes (0 success, 1 failure, 2 usage error).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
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

  // Runs hzl in the test's folder; stdout and stderr are kept.
  int Hzl(const std::string& args) {
    const std::string command = "cd '" + dir_.string() + "' && '" + kHzl.string() + "' " + args +
                                " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    out_ = ReadText("stdout.txt");
    err_ = ReadText("stderr.txt");
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

}  // namespace
