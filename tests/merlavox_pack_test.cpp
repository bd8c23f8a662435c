// merlavox-pack as a user runs it: a payload folder with stored or original
// files, the output file's handling, and the failures that leave nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/pe_fixture.h"
#include "support/scratch.h"
#include "support/terminal.h"
#include "tools/pack/le_bytes.h"
#include "tools/pack/packer.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/resource_tree.h"
#include "tools/pack/version_info.h"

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

// A Windows program for the machine, with the subsystem; a DLL when asked.
Bytes Program(std::uint16_t machine = 0x14C, std::uint16_t subsystem = 2, bool dll = false) {
  Bytes pe = pe_fixture::MakePe(machine != 0x14C, {});
  const std::size_t coff = pe_fixture::kPeOffset + 4;
  merlavox_pack::Store16(pe, coff, machine);
  merlavox_pack::Store16(pe, coff + 20 + 68, subsystem);
  if (dll) merlavox_pack::Store16(pe, coff + 18, 0x2102);
  return pe;
}

// What a file holds when the fixture lays it out: Setup.ex_ expands to a
// program, the others to text.
Bytes Original(const std::string& name) {
  return name == "Setup.ex_" ? Program() : Content(name);
}

// Runs as root may read any file; this takes that right away, so that a
// file of mode 000 is refused as it would be for anyone else.
std::vector<std::string> AsOwner(std::vector<std::string> argv) {
  if (geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"});
  }
  return argv;
}

class PackTool : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(payload_);
    fs::create_directory(out_dir_);
    WriteBytes(stub_, pe_fixture::MakePe(false, pe_fixture::StubResources()));
    for (const std::string& name : kNames) {
      if (name.back() == '_') {
        Compressed(name, Original(name));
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

  test_support::ProcessResult Pack(std::vector<std::string> extra = {}, bool as_owner = false) {
    std::vector<std::string> argv = {MERLAVOX_PACK_PATH, "--stub", stub_.string(), "--payload",
                                     payload_.string(),  "-o",     out_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(as_owner ? AsOwner(argv) : argv);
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
    const Bytes program = Program();
    std::copy(program.begin(), program.end(), noise.begin());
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

  // Runs the packer with standard error on a terminal: all it wrote there,
  // and how it ended.
  std::string OnTerminal(int& status) {
    const std::string seen =
        test_support::RunWithStderrOnTerminal({MERLAVOX_PACK_PATH, "--stub", stub_.string(),
                                               "--payload", payload_.string(), "-o", out_.string()},
                                              status);
    EXPECT_NE(status, -1) << "no terminal, or the packer was not waited for";
    return seen;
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

// Every input is checked before the work: with mistakes in the folder the
// packer refuses at once, where a good folder costs the compression of the
// large original. Setup.lst comes after Setup.ex_ in the manifest, so a
// packer that checked as it went would have compressed first, and on a
// terminal its progress would show.
TEST_F(PackToolAtWork, RefusesBeforeCompressingAnything) {
  const Bytes script = ReadBytes(payload_ / "Setup.lst");
  fs::remove(payload_ / "Setup.lst");
  WriteBytes(payload_ / "Setup.lst~", script);
  int status = 0;
  const std::string seen = OnTerminal(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(seen.find("Setup.lst: missing"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Setup.lst~: not one of the ten"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("%"), std::string::npos) << "no progress: " << seen;
  ExpectNothingLeft();
}

// On a terminal the packer shows how far the compression has come, and the
// line is gone again at the end.
TEST_F(PackToolAtWork, ShowsItsProgressOnATerminal) {
  int status = 0;
  const std::string seen = OnTerminal(status);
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
  const auto original = [](const std::string& name) {
    Bytes bytes = name == "Setup.exe" ? Program() : Bytes();
    const Bytes text = Content(name + " original");
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  };
  for (const auto& [index, name] : originals) {
    fs::remove(payload_ / kNames[index]);
    WriteBytes(payload_ / name, original(name));
  }
  const auto result = Pack();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (const auto& [index, name] : originals) {
    const Bytes stored = PackedFile(index);
    ASSERT_GE(stored.size(), 8u) << name;
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 4), "!HZL") << name;
    EXPECT_EQ(Expanded(stored), original(name)) << name;
  }
  EXPECT_EQ(PackedFile(1), ReadBytes(payload_ / "Merlavox.ch_"));
}

// What a mistake's set-up may change: the payload folder, the stub, and a
// folder of its own beside them.
struct Paths {
  fs::path payload, stub, work;
};

struct Mistake {
  const char* name;
  void (*make)(const Paths& p);
  // A part of each problem that the message lists, in its order.
  std::vector<std::string> says;
  // More arguments; "@name" is a file in the work folder.
  std::vector<std::string> args = {};
  bool as_owner = false;  // the packer may not override file modes
};

void PrintTo(const Mistake& m, std::ostream* os) {
  *os << m.name;
}

Bytes Compressed(const Bytes& original) {
  const TempFolder folder;
  WriteBytes(folder.Path() / "in", original);
  RunProcess(
      {MERLAVOX_HZL_PATH, "c", (folder.Path() / "in").string(), (folder.Path() / "out").string()});
  return ReadBytes(folder.Path() / "out");
}

void SetupProgram(const fs::path& payload, const Bytes& program) {
  fs::remove(payload / "Setup.ex_");
  WriteBytes(payload / "Setup.exe", program);
}

const Mistake kMistakes[] = {
    {"missing_plain_file",
     [](const Paths& p) { fs::remove(p.payload / "Vertrag.txt"); },
     {"Produkt/Vertrag.txt: missing"}},
    {"missing_compressed_file",
     [](const Paths& p) { fs::remove(p.payload / "gdiplus.dl_"); },
     {"Produkt/gdiplus.dl_: missing"}},
    {"several_missing",
     [](const Paths& p) {
       for (const char* name : {"Merlavox.ex_", "Vertrag.txt", "Setup.lst"}) {
         fs::remove(p.payload / name);
       }
     },
     {"Merlavox.ex_: missing", "Vertrag.txt: missing", "Setup.lst: missing"}},
    {"compressed_file_and_its_original",
     [](const Paths& p) { WriteBytes(p.payload / "Setup.exe", Program()); },
     {"Setup.ex_: 2 candidates, Setup.ex_ and Setup.exe"}},
    {"two_originals",
     [](const Paths& p) {
       SetupProgram(p.payload, Program());
       WriteBytes(p.payload / "SETUP.EXX", Program());
     },
     {"Setup.ex_: 2 candidates, SETUP.EXX and Setup.exe"}},
    {"names_that_differ_in_case",
     [](const Paths& p) { WriteBytes(p.payload / "setup.LST", ToBytes("[x]")); },
     {"Setup.lst: 2 candidates"}},
    {"a_stray_file",
     [](const Paths& p) { WriteBytes(p.payload / "notes.txt", ToBytes("x")); },
     {"Produkt/notes.txt: not one of the ten payload files"}},
    {"a_misnamed_file",
     [](const Paths& p) { fs::rename(p.payload / "Vertrag.txt", p.payload / "Vertrag.text"); },
     {"Vertrag.txt: missing", "Vertrag.text: not one of the ten payload files"}},
    {"a_folder_under_a_payload_name",
     [](const Paths& p) {
       fs::remove(p.payload / "Liesmich.txt");
       fs::create_directory(p.payload / "Liesmich.txt");
     },
     {"Liesmich.txt: a folder, not a file"}},
    {"a_fifo_under_a_payload_name",
     [](const Paths& p) {
       fs::remove(p.payload / "Setup.lst");
       ASSERT_EQ(mkfifo((p.payload / "Setup.lst").c_str(), 0600), 0);
     },
     {"Setup.lst: a FIFO, not a regular file"}},
    {"a_link_to_nothing",
     [](const Paths& p) {
       fs::remove(p.payload / "Vertrag.txt");
       fs::create_symlink("gone.txt", p.payload / "Vertrag.txt");
     },
     {"Vertrag.txt: a symbolic link to nothing"}},
    {"an_unreadable_file",
     [](const Paths& p) { fs::permissions(p.payload / "Liesmich.txt", fs::perms::none); },
     {"Liesmich.txt: Permission denied"},
     {},
     true},
    {"compressed_entry_that_is_plain_text",
     [](const Paths& p) { WriteBytes(p.payload / "Merlavox.ch_", ToBytes("plain text")); },
     {"Merlavox.ch_: not a compressed file"}},
    {"compressed_entry_too_short",
     [](const Paths& p) { WriteBytes(p.payload / "TrickTip.tx_", ToBytes("!HZL")); },
     {"TrickTip.tx_: not a compressed file"}},
    {"compressed_entry_empty",
     [](const Paths& p) { WriteBytes(p.payload / "eztw32.DL_", {}); },
     {"eztw32.DL_: empty, not a compressed file"}},
    {"compressed_entry_cut_short",
     [](const Paths& p) {
       Bytes file = ReadBytes(p.payload / "Merlavox.ch_");
       file.resize(file.size() / 2);
       WriteBytes(p.payload / "Merlavox.ch_", file);
     },
     {"Merlavox.ch_: does not expand"}},
    {"payload_file_larger_than_a_resource",
     [](const Paths& p) {
       // Sparse: no disk space is used, and the packer refuses it unread.
       const int fd = open((p.payload / "Beispiel.dbmvx").c_str(), O_WRONLY | O_TRUNC);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(ftruncate(fd, 0x100000001LL), 0);
       close(fd);
     },
     {"Beispiel.dbmvx: 4294967297 bytes; at most 4294967295 fit"}},
    {"setup_program_that_is_text",
     [](const Paths& p) { SetupProgram(p.payload, ToBytes("echo setup\r\n")); },
     {"Setup.exe: not a Windows program: it does not begin with an MZ header"}},
    {"setup_program_that_is_empty",
     [](const Paths& p) { SetupProgram(p.payload, {}); },
     {"Setup.exe: empty, not a Windows program"}},
    {"setup_program_with_no_pe_header",
     [](const Paths& p) {
       Bytes mz = Program();
       mz.resize(0x40);
       SetupProgram(p.payload, mz);
     },
     {"Setup.exe: not a Windows program: no PE header"}},
    {"setup_program_for_another_machine",
     [](const Paths& p) { SetupProgram(p.payload, Program(0x01C4)); },
     {"Setup.exe: a program for ARM Thumb-2; Windows starts programs for x86, x64 and ARM64 "
      "only"}},
    {"setup_program_that_is_a_dll",
     [](const Paths& p) { SetupProgram(p.payload, Program(0x14C, 2, true)); },
     {"Setup.exe: a DLL"}},
    {"compressed_setup_program_that_is_text",
     [](const Paths& p) {
       WriteBytes(p.payload / "Setup.ex_", Compressed(Content("a setup script")));
     },
     {"Setup.ex_: expands to a file that is not a Windows program"}},
    {"an_installer_as_the_stub",
     [](const Paths& p) {
       auto resources = pe_fixture::StubResources();
       resources.push_back({merlavox_pack::ResourceKey::Name("FILE"),
                            merlavox_pack::ResourceKey::Name("TEST1"), 1031, 0, Bytes(100, 'x')});
       WriteBytes(p.stub, pe_fixture::MakePe(false, resources));
     },
     {"Setup_Merlavox-stub.exe: an installer that already holds a payload, not a stub"}},
    {"a_signed_stub",
     [](const Paths& p) {
       Bytes stub = ReadBytes(p.stub);
       const auto at = static_cast<std::uint32_t>(stub.size());
       stub.resize(stub.size() + 0x40, 0xCE);
       const std::size_t directory = pe_fixture::kPeOffset + 24 + 96 + 8 * 4;
       merlavox_pack::Store32(stub, directory, at);
       merlavox_pack::Store32(stub, directory + 4, 0x40);
       WriteBytes(p.stub, stub);
     },
     {"Setup_Merlavox-stub.exe: signed, not a stub as the kit ships it"}},
    {"an_icon_that_is_no_ico",
     [](const Paths& p) { WriteBytes(p.work / "bad.ico", ToBytes("GIF89a")); },
     {"bad.ico: not an .ico file"},
     {"--icon", "@bad.ico"}},
    {"a_missing_icon",
     [](const Paths&) {},
     {"none.ico: No such file or directory"},
     {"--icon", "@none.ico"}},
    {"a_version_string_without_a_value",
     [](const Paths&) {},
     {"ProductName: not KEY=VALUE"},
     {"--version-string", "ProductName"}},
    {"a_bad_version",
     [](const Paths&) {},
     {"1.2.3: not a version A.B.C.D"},
     {"--version", "1.2.3"}},
    {"everything_at_once",
     [](const Paths& p) {
       WriteBytes(p.stub, ToBytes("not a program"));
       fs::remove(p.payload / "Vertrag.txt");
       WriteBytes(p.payload / "Setup.lst.bak", ToBytes("x"));
       SetupProgram(p.payload, {});
     },
     {"1.2: not a version", "Setup_Merlavox-stub.exe: not a PE file", "Vertrag.txt: missing",
      "Setup.exe: empty, not a Windows program", "Setup.lst.bak: not one of the ten"},
     {"--version", "1.2"}},
};

class PackToolMistake : public PackTool, public testing::WithParamInterface<Mistake> {};

// Each mistake is named with its file, every one of them in one message,
// and nothing is written.
TEST_P(PackToolMistake, NamesEachCulpritAndWritesNothing) {
  const Mistake& m = GetParam();
  m.make({payload_, stub_, folder_.Path()});
  std::vector<std::string> args = m.args;
  for (std::string& a : args) {
    if (a.front() == '@') a = (folder_.Path() / a.substr(1)).string();
  }
  const auto result = Pack(args, m.as_owner);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = result.err.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(result.err.substr(start, end - start));
  }
  // Each problem names its culprit once: "FILE: what", never "FILE: FILE:".
  for (const std::string& line : lines) {
    const std::size_t start = line.rfind("merlavox-pack: ", 0) == 0 ? 15 : 2;
    const std::size_t colon = line.find(": ", start);
    if (colon == std::string::npos) continue;
    const std::string culprit = line.substr(start, colon - start + 2);
    EXPECT_NE(line.compare(colon + 2, culprit.size(), culprit), 0) << line;
  }
  if (m.says.size() == 1) {
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find(m.says[0]), std::string::npos) << result.err;
    EXPECT_EQ(lines[0].rfind("merlavox-pack: ", 0), 0u) << result.err;
  } else {
    ASSERT_EQ(lines.size(), m.says.size() + 1) << result.err;
    EXPECT_EQ(lines[0], "merlavox-pack: " + std::to_string(m.says.size()) +
                            " problems; nothing was written:");
    for (std::size_t i = 0; i < m.says.size(); ++i) {
      EXPECT_NE(lines[i + 1].find(m.says[i]), std::string::npos) << result.err;
    }
  }
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Table, PackToolMistake, testing::ValuesIn(kMistakes),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads of files' contents, seen through inotify: the kernel reports
// IN_ACCESS for every read of a watched file, and none for opening it.
class ReadWatch {
 public:
  explicit ReadWatch(const std::vector<fs::path>& files)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& f : files) watched_ += inotify_add_watch(fd_, f.c_str(), IN_ACCESS) >= 0;
  }
  ~ReadWatch() { close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  std::size_t watched() const { return watched_; }
  // Whether any watched file was read since the last call.
  bool Read() const {
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (read(fd_, events, sizeof events) > 0) any = true;
    return any;
  }

 private:
  int fd_;
  std::size_t watched_ = 0;
};

// Payloads too large for any installer of the stub's kind, made of sparse
// files: refused from the files' sizes alone, before any byte of them is
// read or anything is written.
struct TooLarge {
  const char* name;
  bool pe32_plus_stub;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // replacing their entries
  std::string says;
};

void PrintTo(const TooLarge& t, std::ostream* os) {
  *os << t.name;
}

const TooLarge kTooLarge[] = {
    {"a_stored_file_past_the_pe32_limit",
     false,
     {{"Beispiel.dbmvx", 1'500'000'000}},
     "would make the PE32 installer's image 150"},
    {"two_stored_files_past_the_pe32_limit_together",
     false,
     {{"Liesmich.txt", 600'000'000}, {"Vertrag.txt", 600'000'000}},
     "Use the PE32+ stub, stubs/Setup_Merlavox-stub-win64.exe"},
    {"a_stored_file_past_2_GiB_for_pe32plus",
     true,
     {{"Beispiel.dbmvx", 2'200'000'000}},
     "would make the image 2 GiB or larger"},
    {"an_original_too_large_to_compress",
     true,
     {{"Merlavox.exe", 0x80000000}},
     "Merlavox.exe: 2147483648 bytes; at most 2147483647 fit a compressed file"},
};

class PackToolTooLarge : public PackTool, public testing::WithParamInterface<TooLarge> {};

TEST_P(PackToolTooLarge, IsRefusedFromTheSizesWithoutReadingThem) {
  const TooLarge& t = GetParam();
  WriteBytes(stub_, pe_fixture::MakePe(t.pe32_plus_stub, pe_fixture::StubResources()));
  std::vector<fs::path> large;
  for (const auto& [name, size] : t.files) {
    fs::remove(payload_ / name);
    if (name == "Merlavox.exe") fs::remove(payload_ / "Merlavox.ex_");
    large.push_back(payload_ / name);
    WriteBytes(large.back(), {});
    fs::resize_file(large.back(), size);
  }
  const ReadWatch watch(large);
  ASSERT_EQ(watch.watched(), large.size());
  const auto result = Pack();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("merlavox-pack: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(t.says), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(watch.Read()) << "a payload file was read";
  ExpectNothingLeft();
  // The watch sees a read: one byte of the first file.
  std::ifstream(large.front(), std::ios::binary).get();
  EXPECT_TRUE(watch.Read());
}

INSTANTIATE_TEST_SUITE_P(Table, PackToolTooLarge, testing::ValuesIn(kTooLarge),
                         [](const auto& info) { return std::string(info.param.name); });

// The file that the tool streams is the one that the library makes in
// memory from the same stub and stored files, byte for byte: the two share
// one writer, and the checksum set at the end is the one the whole file has.
TEST_F(PackTool, StreamsTheBytesThatTheLibraryMakesInMemory) {
  fs::remove(payload_ / "Setup.ex_");
  WriteBytes(payload_ / "Setup.exe", Original("Setup.ex_"));
  fs::remove(payload_ / "Merlavox.ex_");
  WriteBytes(payload_ / "Merlavox.exe", Content("Merlavox.exe"));
  const auto result = Pack({"--version", "3.1.4.1"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  merlavox_pack::PackInput input;
  input.stub = ReadBytes(stub_);
  input.version = merlavox_pack::VersionNumber{3, 1, 4, 1};
  // The originals as they were stored: the encoder's output is its own
  // business, the file around it is the writer's.
  for (std::size_t i = 0; i < kNames.size(); ++i) input.payload[i] = PackedFile(i);
  EXPECT_EQ(Expanded(input.payload[8]), Original("Setup.ex_"));
  EXPECT_EQ(ReadBytes(out_), merlavox_pack::PackInstaller(input));
}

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

// The setup program's header decides what the installer can start; what
// may still fail on some systems is said, and the installer is written.
TEST_F(PackTool, WarnsOfASetupProgramThatSomeSystemsCannotStart) {
  struct Case {
    const char* what;
    bool pe32_plus_stub;
    std::uint16_t machine, subsystem;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"x86 GUI in PE32", false, 0x14C, 2, ""},
      {"x86 console in PE32", false, 0x14C, 3, ""},
      {"x64 in PE32", false, 0x8664, 2,
       "a program for x64, which 32-bit Windows cannot start, though the PE32 installer runs "
       "there"},
      {"ARM64 in PE32", false, 0xAA64, 2, "a program for ARM64, which 32-bit Windows cannot start"},
      {"ARM64 in PE32+", true, 0xAA64, 2, ""},
      {"x64 in PE32+", true, 0x8664, 3, ""},
      {"an EFI application", true, 0x8664, 10,
       "subsystem EFI application, not a Windows GUI or console program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(stub_, pe_fixture::MakePe(c.pe32_plus_stub, pe_fixture::StubResources()));
    fs::remove(payload_ / "Setup.ex_");
    WriteBytes(payload_ / "Setup.exe", Program(c.machine, c.subsystem));
    const auto result = Pack({"-f"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (c.warning.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(
          result.err.rfind(
              "merlavox-pack: warning: " + (payload_ / "Setup.exe").string() + ": " + c.warning, 0),
          0u)
          << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_EQ(Expanded(PackedFile(8)), Program(c.machine, c.subsystem));
  }
}

// --version-string sets the block's strings, adding those it lacks, in
// UTF-8 as given; the others stay as the stub has them.
TEST_F(PackTool, VersionStringsAreSetAndAdded) {
  const auto result = Pack({"--version-string", "ProductName=Fotoarchiv Pro", "--version-string",
                            "CompanyName=Müller & Söhne GmbH", "--version-string",
                            "FileDescription=Fotoarchiv – Setup", "--version", "2.1.0.7",
                            "--version-string", "ProductVersion=2.1"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const merlavox_pack::Resource* block = nullptr;
  const auto resources = PackedResources();
  for (const auto& r : resources) {
    if (r.type == merlavox_pack::ResourceKey::Id(merlavox_pack::kRtVersion)) block = &r;
  }
  ASSERT_NE(block, nullptr);
  const auto root = merlavox_pack::ReadVersionBlock(block->data);
  const auto text = [&](std::u16string_view key) {
    return merlavox_pack::FindVersionString(root, key).value_or(u"(none)");
  };
  EXPECT_EQ(text(u"ProductName"), u"Fotoarchiv Pro");
  EXPECT_EQ(text(u"CompanyName"), u"M\u00fcller & S\u00f6hne GmbH");
  EXPECT_EQ(text(u"FileDescription"), u"Fotoarchiv \u2013 Setup");
  EXPECT_EQ(text(u"FileVersion"), u"2.1.0.7");
  EXPECT_EQ(text(u"ProductVersion"), u"2.1");
  EXPECT_EQ(text(u"InternalName"), u"Setup_Merlavox");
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

// The help fits a terminal of 80 columns and names the kit's stubs;
// --version alone names the kit's version.
TEST_F(PackTool, HelpFitsEightyColumnsAndVersionNamesTheRelease) {
  const auto help = RunProcess({MERLAVOX_PACK_PATH, "--help"});
  ASSERT_EQ(help.exit_code, 0);
  std::size_t start = 0, lines = 0;
  for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
    ++lines;
  }
  EXPECT_GT(lines, 10u);
  EXPECT_NE(help.out.find("stubs/Setup_Merlavox-stub-win32.exe"), std::string::npos);
  const auto version = RunProcess({MERLAVOX_PACK_PATH, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "merlavox-pack " MERLAVOX_RELEASE_VERSION "\n");
}

TEST_F(PackTool, UsageErrorsExitWith2) {
  const std::vector<std::string> pack = {MERLAVOX_PACK_PATH, "--stub", stub_.string(), "--payload",
                                         payload_.string(),  "-o",     out_.string()};
  struct Case {
    std::vector<std::string> argv;
    const char* says;
  };
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = pack;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  const Case cases[] = {
      {{MERLAVOX_PACK_PATH}, "are required"},
      {{MERLAVOX_PACK_PATH, "--stub", stub_.string(), "--payload", payload_.string()},
       "are required"},
      {{MERLAVOX_PACK_PATH, "--stub"}, "--stub needs a value"},
      {{MERLAVOX_PACK_PATH, "--bogus"}, "unknown argument --bogus"},
      {with({"--sign", "cert.pfx"}), "--sign needs --password-file"},
      {with({"--password-file", "pin"}), "--password-file goes with --sign or --pkcs11-module"},
      {with({"--timestamp", "http://example.invalid"}), "--timestamp goes with"},
      {with({"--sign", "cert.pfx", "--password-file", "p", "--sign-command", "sign %1"}),
       "choose one"},
      {with({"--pkcs11-module", "lib.so", "--cert", "c.pem"}), "needs --key and --cert"},
      {with({"--key", "pkcs11:object=k", "--cert", "c.pem"}), "go with --pkcs11-module"},
      {with({"--thumbprint", std::string(40, 'A')}), "--thumbprint is for Windows"},
      {with({"--sign-command", "sign-it"}), "needs %1"},
      {with({"--sign-command", "sign %1", "--timestamp", "http://example.invalid"}),
       "a signing command asks for its own timestamp"},
  };
  for (const Case& c : cases) {
    const auto result = RunProcess(c.argv);
    EXPECT_EQ(result.exit_code, 2) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage"), std::string::npos) << result.err;
  }
  ExpectNothingLeft();
}

// Signing, with a certificate made here by openssl and osslsigncode as the
// signer, called by the packer or by a signing command.
class PackToolSigning : public PackTool {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempFolder;
    const fs::path k = keys_->Path();
    WriteBytes(k / "password", ToBytes("geheim\n"));
    const auto made = RunProcess(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         (k / "key.pem").string(), "-out", (k / "cert.pem").string(), "-days", "2", "-subj",
         "/CN=Merlavox Test Signer", "-addext", "extendedKeyUsage=codeSigning"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto exported =
        RunProcess({"/usr/bin/openssl", "pkcs12", "-export", "-inkey", (k / "key.pem").string(),
                    "-in", (k / "cert.pem").string(), "-out", (k / "cert.pfx").string(), "-passout",
                    "file:" + (k / "password").string()});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  static fs::path Key(const char* name) { return keys_->Path() / name; }

  // A signing command that signs %1 where it stands, as a script would.
  static std::string SignInPlace() {
    return "osslsigncode sign -pkcs12 '" + Key("cert.pfx").string() + "' -readpass '" +
           Key("password").string() +
           "' -h sha256 -in %1 -out %1.signed >/dev/null && mv %1.signed %1";
  }

  bool Verifies(const fs::path& file) {
    return RunProcess({"/usr/bin/osslsigncode", "verify", "-CAfile", Key("cert.pem").string(),
                       "-in", file.string()})
               .exit_code == 0;
  }

  static TempFolder* keys_;
};

TempFolder* PackToolSigning::keys_ = nullptr;

// %1 reaches the command as one word whatever the path holds: blanks,
// quotes of both kinds, letters outside ASCII.
TEST_F(PackToolSigning, ACommandSignsTheFileAtAnAwkwardPath) {
  out_dir_ = folder_.Path() / "out d'ir \"\xC3\xBC\"";
  out_ = out_dir_ / "Setup_Merlavox.exe";
  fs::create_directory(out_dir_);
  const fs::path record = folder_.Path() / "record";
  const auto result =
      Pack({"--sign-command", "printf '%s' %1 >'" + record.string() + "' && " + SignInPlace()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "merlavox-pack: wrote " + out_.string() + ", signed\n");
  EXPECT_TRUE(Verifies(out_));
  const Bytes given = ReadBytes(record);
  const std::string path(given.begin(), given.end());
  EXPECT_EQ(path.rfind((out_dir_ / ".Setup_Merlavox.exe.pack-").string(), 0), 0u) << path;
  EXPECT_TRUE(path.ends_with("/Setup_Merlavox.exe")) << path;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(PackedFile(i), ReadBytes(payload_ / kNames[i])) << kNames[i];
  }
  ExpectNothingLeft({"Setup_Merlavox.exe"});
}

// Whatever a signer does wrong, the installer is not published and nothing
// of the work is left beside OUT.
TEST_F(PackToolSigning, WhatASignerDidWrongIsNamedAndNothingIsLeft) {
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"a failing signer",
       "echo 'no token found' >&2; exit 3 # %1",
       {"no token found", "the signing command failed with exit code 3"}},
      {"a signer that cannot be run", "/nonexistent/signer %1", {"with exit code 127"}},
      {"a signer that signs nothing", "true %1", {"the signing command left the file unsigned"}},
      {"bytes appended after the signature",
       SignInPlace() + " && printf junk >>%1",
       {"the signing command left 4 bytes after the signature"}},
      {"another program signed in its place",
       "cp '" + stub_.string() + "' %1 && " + SignInPlace(),
       {"the signing command changed the payload file Merlavox.ex_"}},
      {"the file removed", "rm %1", {"the signing command left no file to publish"}},
      {"a file left beside it", "touch %1.part; exit 1", {"failed with exit code 1"}},
      {"a signer killed", "kill -KILL $$ # %1", {"the signing command was ended by signal 9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = Pack({"--sign-command", c.command});
    EXPECT_EQ(result.exit_code, 1);
    for (const std::string& part : c.says) {
      EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
    }
    EXPECT_TRUE(result.err.ends_with("\n") && result.err.rfind("merlavox-pack: ") ==
                                                  result.err.rfind('\n', result.err.size() - 2) + 1)
        << "the packer's line comes last: " << result.err;
    ExpectNothingLeft();
  }
}

// The password file's first line is the password, whatever follows it.
TEST_F(PackToolSigning, ThePasswordIsTheFilesFirstLine) {
  const fs::path password = folder_.Path() / "password";
  WriteBytes(password, ToBytes("geheim\r\nnotes: renew in May\n"));
  const auto result =
      Pack({"--sign", Key("cert.pfx").string(), "--password-file", password.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(Verifies(out_));
  ExpectNothingLeft({"Setup_Merlavox.exe"});
}

// A timestamp server that does not answer (a closed port on this machine)
// is named; osslsigncode's advice about its own -t option is not passed on.
TEST_F(PackToolSigning, AnUnreachableTimestampServerIsNamed) {
  const auto result = Pack({"--sign", Key("cert.pfx").string(), "--password-file",
                            Key("password").string(), "--timestamp", "http://127.0.0.1:9/"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("merlavox-pack: the timestamp server http://127.0.0.1:9/ could not "
                            "be reached; nothing was signed"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("\"-t\""), std::string::npos) << result.err;
  ExpectNothingLeft();
}

// An interruption while the command runs ends the command too, and the
// packer removes its work and ends by the signal.
TEST_F(PackToolSigning, AnInterruptionEndsTheCommandAndLeavesNothing) {
  const fs::path pid_file = folder_.Path() / "signer.pid";
  const std::string command = "echo $$ >'" + pid_file.string() + "'; exec sleep 60 # %1";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string stub = stub_.string(), payload = payload_.string(), out = out_.string();
    const char* argv[] = {MERLAVOX_PACK_PATH, "--stub", stub.c_str(), "--payload",
                          payload.c_str(),    "-o",     out.c_str(),  "--sign-command",
                          command.c_str(),    nullptr};
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  pid_t signer = 0;
  for (int i = 0; i < 1000 && signer == 0; ++i) {
    const Bytes text = ReadBytes(pid_file);
    if (!text.empty() && text.back() == '\n')
      signer = std::stoi(std::string(text.begin(), text.end()));
    if (signer == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(signer, 0);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(kill(signer, 0), -1) << "the signing command still runs";
  ExpectNothingLeft();
}

}  // namespace
