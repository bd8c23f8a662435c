// The bootstrap sequence and the extraction of one resource, run in the
// test process against the recording host: the payload comes from the
// double's resource table, the files are real, the launch is recorded.
#include "Setup_Merlavox/bootstrap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "Setup_Merlavox/manifest.h"
#include "compress/compress_file.h"
#include "compress/expand.h"
#include "host/host.h"
#include "support/recording_services.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::Call;
using test_support::CallKind;
using test_support::Fault;
using test_support::ReadBytes;
using test_support::ToBytes;
using test_support::WriteBytes;

// What a run did, in the terms of the sequence: folders, resources, files
// and the launch, leaving out the expansion's own reads and writes.
std::vector<std::string> Outline(const std::vector<Call>& calls) {
  // Collects one line per call of interest, in the order the double recorded them, so a whole run
  // compares as a single list.
  std::vector<std::string> out;
  // Stays false until the first open for reading, which is the expansion opening Setup.ex_. From
  // then on, writes and closes belong to the expansion and are dropped. Creates are still kept, so
  // the outline shows "Create …/Setup.exe" but none of its writes.
  bool expanding = false;
  for (const Call& call : calls) {
    switch (call.kind) {
      case CallKind::kCreateFolder:
        out.push_back("CreateFolder " + call.path);
        break;
      case CallKind::kFindResource:
        out.push_back("FindResource " + call.text + " " + call.path);
        break;
      case CallKind::kCreateForWriting:
        out.push_back("Create " + call.path);
        break;
      case CallKind::kOpenForReading:
        // Never reset within a run: every later write or close is left out, including any that the
        // sequence itself might make after the expansion.
        expanding = true;
        out.push_back("Open " + call.path);
        break;
      case CallKind::kWrite:
        // Shown by the size asked for, not the size written. For example, entry 1 holds "content
        // of entry 1" and shows as "Write 18"; entry 10 shows as "Write 19".
        if (!expanding) out.push_back("Write " + std::to_string(call.requested));
        break;
      case CallKind::kClose:
        if (!expanding) out.push_back("Close " + call.path);
        break;
      case CallKind::kLaunch:
        // The text of a launch call is its working folder, hence the "in".
        out.push_back("Launch " + call.path + " in " + call.text);
        break;
      // Allocations, the held-open check, the temporary-path query and any other kinds do not
      // appear in the outline.
      default:
        break;
    }
  }
  return out;
}

class BootstrapTest : public ::testing::Test {
 protected:
  // Each test stages below a fresh scratch folder whose "missing/temp" part does not exist yet, so
  // the sequence has to create every level itself.
  void SetUp() override {
    // setenv changes the whole test process, so the caller's TMPDIR is kept here and put back in
    // TearDown; otherwise later tests would inherit this one's value.
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
    temp = folder / "missing/temp";
    // Set with a trailing slash, while the expected folder and staging paths have none. The
    // sequence must therefore cope with a trailing separator and not produce
    // "temp//Inst-Setup_Merlavox".
    setenv("TMPDIR", (temp + "/").c_str(), 1);
    staging = temp + "/Inst-Setup_Merlavox";
    // Ten entries with distinct text, so a swapped or misplaced entry shows up in the file
    // contents.
    for (std::size_t i = 0; i < 10; ++i) {
      payload.push_back(ToBytes("content of entry " + std::to_string(i + 1)));
    }
    // Entry 9 is Setup.ex_, which the expansion reads; it holds the compressed setup program,
    // whose expansion must give back setup_program byte for byte.
    payload[8] = compress::CompressToContainer(setup_program);
  }
  void TearDown() override {
    // Unset rather than set to empty when there was no TMPDIR before, so a later test sees the
    // same environment as the first.
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Stores the payload as the executable does: names in upper case.
  static void AddPayload(test_support::RecordingServices& services,
                         const std::vector<Bytes>& payload,
                         std::optional<int> omit = std::nullopt) {
    // omit is 1-based and compared with i + 1. With omit = 5, TEST5 is never added; an empty
    // optional never equals any int, so all ten are added.
    for (int i = 0; i < 10; ++i) {
      if (omit == i + 1) continue;
      services.AddResource("FILE", "TEST" + std::to_string(i + 1), payload[i]);
    }
  }

  // Joins with "/" by hand, matching the plain string paths that the double records.
  std::string InStaging(std::string_view name) const { return staging + "/" + std::string(name); }

  test_support::TempFolder folder;
  test_support::RecordingServices services;
  // Declared after services, so it is built after the double and destroyed before it; the double
  // outlives its installation.
  test_support::InstallScope installed{services};
  std::string temp, staging;
  // 40,017 bytes: 40,000 'S' followed by a readable tail.
  const Bytes setup_program = ToBytes(std::string(40000, 'S') + "the setup program");
  std::vector<Bytes> payload;

 private:
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(BootstrapTest, WritesThePayloadExpandsAndLaunchesInOrder) {
  AddPayload(services, payload);
  setup_merlavox::RunBootstrap();

  // One CreateFolder per missing level, outermost first. The scratch folder itself already exists
  // and is not created.
  std::vector<std::string> expected = {
      "CreateFolder " + folder / "missing",
      "CreateFolder " + temp,
      "CreateFolder " + staging,
  };
  // For each manifest entry in order: look it up by resource name, create its file, write the
  // whole entry in one call, close. No entry overlaps another.
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& entry = setup_merlavox::kPayloadManifest[i];
    expected.push_back("FindResource FILE " + std::string(entry.resource_name));
    expected.push_back("Create " + InStaging(entry.file_name));
    expected.push_back("Write " + std::to_string(payload[i].size()));
    expected.push_back("Close " + InStaging(entry.file_name));
  }
  // The expansion opens only Setup.ex_ and creates only Setup.exe; its reads, writes and closes
  // are filtered out by Outline.
  expected.push_back("Open " + InStaging("Setup.ex_"));
  expected.push_back("Create " + InStaging("Setup.exe"));
  expected.push_back("Launch " + InStaging("Setup.exe") + " in " + staging);
  EXPECT_EQ(Outline(services.Calls()), expected);
  // The launch is the very last recorded call: every file is closed and every buffer is freed
  // before the setup program starts.
  EXPECT_EQ(services.Calls().back().kind, CallKind::kLaunch);

  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ReadBytes(InStaging(setup_merlavox::kPayloadManifest[i].file_name)), payload[i]);
  }
  EXPECT_EQ(ReadBytes(InStaging("Setup.exe")), setup_program);
  // These globals stay set after the run and name the paths the sequence actually used.
  EXPECT_EQ(setup_merlavox::StagingDir, staging);
  EXPECT_EQ(compress::InFileName, InStaging("Setup.ex_"));
  EXPECT_EQ(compress::OutFileName, InStaging("Setup.exe"));
  EXPECT_EQ(setup_merlavox::LaunchPath, InStaging("Setup.exe"));
  EXPECT_EQ(host::TheApplication().Title(), "Setup_Merlavox");
  // Zero handles and zero blocks: everything opened or allocated through the double was released.
  EXPECT_EQ(services.OpenHandles(), 0u);
  EXPECT_EQ(services.LiveBlocks(), 0u);
}

// A failure while the payload is written ends the sequence: nothing is
// expanded or started, the entries before it stand, those after it do not.
TEST_F(BootstrapTest, AFailingEntryEndsTheSequence) {
  using Double = test_support::RecordingServices;
  struct Case {
    const char* name;
    std::function<void(Double&)> arrange;
    int failing_entry;  // 1-based
    const char* class_name;
    std::string message;
    Bytes failing_file;  // what stands at entry k's file afterwards
  };
  // Written beforehand at the failing entry's path, so each case shows whether a failure leaves
  // the old file, truncates it or replaces part of it.
  const Bytes earlier = ToBytes("from an earlier run");
  const Case cases[] = {
      {"entry 5 is missing", [&](Double& s) { AddPayload(s, payload, 5); }, 5, "EResNotFound",
       "Ressource Test5 wurde nicht gefunden", earlier},
      {"entry 3 cannot be created",
       [&](Double& s) {
         AddPayload(s, payload);
         // Each entry creates exactly one file, so the third create is entry 3, Liesmich.txt. Its
         // earlier content survives, as the case expects.
         s.FailCall(CallKind::kCreateForWriting, 3);
       },
       3, "EFCreateError",
       "Datei \"" + InStaging("Liesmich.txt") + "\" kann nicht erstellt werden. Injected failure",
       earlier},
      {"entry 7's write is short",
       [&](Double& s) {
         AddPayload(s, payload);
         // The seventh write stores only 3 bytes, so entry 7's file holds "con", the start of
         // "content of entry 7", and the short write is reported as a stream write error.
         s.FailCall(CallKind::kWrite, 7, Fault::kShort, 3);
       },
       7, "EWriteError", "Stream-Schreibfehler", ToBytes("con")},
      {"entry 10's write fails",
       [&](Double& s) {
         AddPayload(s, payload);
         // The file was already created and truncated when the write fails, so an empty file is
         // left in place of the earlier one.
         s.FailCall(CallKind::kWrite, 10);
       },
       10, "EWriteError", "Stream-Schreibfehler", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A double of its own for each case, so call counts and fault settings do not carry over
    // between cases.
    Double services;
    test_support::InstallScope scope(services);
    // Removes everything from a previous case, then rebuilds only the staging folder.
    fs::remove_all(folder / "missing");
    fs::create_directories(staging);
    // Files from an earlier run: the failing entry's and Setup.exe.
    const std::string failing =
        InStaging(setup_merlavox::kPayloadManifest[c.failing_entry - 1].file_name);
    WriteBytes(failing, earlier);
    // An earlier Setup.exe that must come through untouched, since neither the expansion nor the
    // launch is reached.
    WriteBytes(InStaging("Setup.exe"), earlier);
    c.arrange(services);

    try {
      setup_merlavox::RunBootstrap();
      ADD_FAILURE() << "no exception";
    } catch (const host::Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.class_name);
      EXPECT_EQ(e.Message(), c.message);
    }

    for (int k = 1; k <= 10; ++k) {
      const std::string path = InStaging(setup_merlavox::kPayloadManifest[k - 1].file_name);
      // Entries before the failing one are complete, the failing one is as the case says, and
      // later ones were never created.
      if (k < c.failing_entry) {
        EXPECT_EQ(ReadBytes(path), payload[k - 1]) << k;
      } else if (k == c.failing_entry) {
        EXPECT_EQ(ReadBytes(path), c.failing_file);
      } else {
        EXPECT_FALSE(fs::exists(path)) << k;
      }
    }
    EXPECT_EQ(ReadBytes(InStaging("Setup.exe")), earlier);
    EXPECT_EQ(services.CountOf(CallKind::kOpenForReading), 0) << "nothing is expanded";
    EXPECT_EQ(services.CountOf(CallKind::kLaunch), 0) << "nothing is started";
    EXPECT_EQ(services.OpenHandles(), 0u);
    EXPECT_EQ(services.LiveBlocks(), 0u);
  }
}

// A failed expansion starts the Setup.exe that stands in the staging folder
// only when it is this installer's own, still running from an earlier run;
// otherwise the sequence leaves with the expansion's own exception, which
// ends the run in the report, and nothing is started.
TEST_F(BootstrapTest, AFailedExpansionIsReportedUnlessASetupProgramStands) {
  using Double = test_support::RecordingServices;
  struct Case {
    const char* name;
    std::function<void(Double&, std::vector<Bytes>&)> arrange;
    std::optional<Bytes> setup_exe;  // what stands as Setup.exe afterwards
    std::string message;             // of the ELzrw1Exception; empty: none leaves
  };
  const Bytes earlier = ToBytes("an earlier Setup.exe, still running");
  // What a running program does to its file: it holds it shared.
  int running = -1;
  const auto run_setup = [&](const Bytes& bytes) {
    fs::create_directories(staging);
    WriteBytes(InStaging("Setup.exe"), bytes);
    running = open(InStaging("Setup.exe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(running, LOCK_SH | LOCK_NB), 0);
  };
  const Case cases[] = {
      {"Setup.ex_ is not compressed",
       [&](Double&, std::vector<Bytes>& p) { p[8] = ToBytes("plain text"); }, std::nullopt,
       "Lzrw1 : " + InStaging("Setup.ex_") + " : NOT A COMPRESSED FILE !"},
      {"the I/O buffers cannot be allocated",
       [&](Double& s, std::vector<Bytes>&) { s.FailCall(CallKind::kAllocate, 1); }, std::nullopt,
       "Lzrw1 : no memory for I/O Buffers !!"},
      {"the disk fills up while Setup.exe is written",
       // Writes 1 to 10 are the payload's; the 11th is Setup.exe's first.
       [&](Double& s, std::vector<Bytes>&) {
         // The 11th write stores only 100 bytes. The case expects no regular Setup.exe afterwards,
         // so the partial output is removed.
         s.FailCall(CallKind::kWrite, 11, Fault::kShort, 100);
       },
       std::nullopt, "Lzrw1 : ERROR WRITING TO " + InStaging("Setup.exe") + " !"},
      {"a folder stands as Setup.exe",
       [&](Double&, std::vector<Bytes>&) { fs::create_directories(InStaging("Setup.exe")); },
       std::nullopt, "Lzrw1 : Outputfile " + InStaging("Setup.exe") + " can not be opened !"},
      {"this installer's own Setup.exe runs",
       [&](Double&, std::vector<Bytes>&) { run_setup(setup_program); }, setup_program, ""},
      {"an earlier Setup.exe that nobody runs cannot be replaced",
       [&](Double&, std::vector<Bytes>&) {
         fs::create_directories(staging);
         WriteBytes(InStaging("Setup.exe"), earlier);
         // Read-only but not held, so it does not count as running: the expansion cannot open it,
         // and the old file is neither replaced nor started.
         chmod(InStaging("Setup.exe").c_str(), 0444);
       },
       earlier, "Lzrw1 : Outputfile " + InStaging("Setup.exe") + " can not be opened !"},
      {"the launch fails",
       [&](Double& s, std::vector<Bytes>&) { s.FailCall(CallKind::kLaunch, 1); }, setup_program,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Double services;
    test_support::InstallScope scope(services);
    fs::remove_all(folder / "missing");
    // A copy, so a case can alter entry 9 without affecting the fixture's payload or the next
    // case.
    std::vector<Bytes> p = payload;
    c.arrange(services, p);
    // Stored after arrange, so an alteration of p is what the double serves.
    AddPayload(services, p);

    std::string reported;
    // Only the expansion's exception is caught; any other exception escapes and fails the test.
    // Cases with an empty message, including a failed launch, therefore require RunBootstrap to
    // return normally.
    try {
      setup_merlavox::RunBootstrap();
    } catch (const compress::ELzrw1Exception& e) {
      reported = e.Message();
      EXPECT_NE(e.Address(), nullptr) << "the report shows where it was raised";
    }
    EXPECT_EQ(reported, c.message);
    // Releases the shared lock before the checks below and the next case.
    if (running >= 0) close(running);
    running = -1;

    const auto launches = services.CallsOf(CallKind::kLaunch);
    // Without an error, exactly one launch happens: Setup.exe, with the staging folder as its
    // working folder.
    if (c.message.empty()) {
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(launches[0].path, InStaging("Setup.exe"));
      EXPECT_EQ(launches[0].text, staging);
    } else {
      EXPECT_TRUE(launches.empty()) << "nothing is started";
    }
    // With no expected file, the check is only that no regular file stands there; in the folder
    // case the directory itself remains.
    if (c.setup_exe) {
      EXPECT_EQ(ReadBytes(InStaging("Setup.exe")), *c.setup_exe);
    } else {
      EXPECT_FALSE(fs::is_regular_file(InStaging("Setup.exe")));
    }
    // Whether a Setup.exe runs is asked once, before anything is written.
    const auto asked = services.CallsOf(CallKind::kOpenHeld);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, InStaging("Setup.exe"));
    const auto& calls = services.Calls();
    const auto first = [&](CallKind kind) {
      return std::find_if(calls.begin(), calls.end(),
                          [&](const Call& x) { return x.kind == kind; });
    };
    // Compared as positions in the call list: the held-open check comes before the first file is
    // created.
    EXPECT_LT(first(CallKind::kOpenHeld), first(CallKind::kCreateForWriting));
    // The ten payload files are written in every case, whatever the expansion does afterwards; the
    // "not compressed" case finds its plain text as entry 9.
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(ReadBytes(InStaging(setup_merlavox::kPayloadManifest[i].file_name)), p[i]) << i;
    }
    EXPECT_EQ(services.OpenHandles(), 0u);
    EXPECT_EQ(services.LiveBlocks(), 0u);
  }
}

// Setup.ex_ changed after this run wrote it, as the expansion opens it:
// whoever did that would choose the program that is started. The run ends
// through the refused launch's report, with nothing started and no
// Setup.exe made from the changed bytes.
TEST_F(BootstrapTest, ASetupExThatChangesBeforeItIsExpandedIsRefused) {
  using Double = test_support::RecordingServices;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"a byte inside the code stream",
       [](const std::string& path) {
         // Overwrites the byte at offset 20 in place, keeping the file's length.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(20);
         file.put('\x5A');
       }},
      {"bytes added after the code stream",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
       }},
      {"cut short",
       [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Double services;
    test_support::InstallScope scope(services);
    fs::remove_all(folder / "missing");
    AddPayload(services, payload);
    // Runs on each recorded call. Only an open for reading that returned a positive value, the
    // expansion's open of Setup.ex_, triggers the change, so the bytes change after the sequence
    // wrote them and before they are read.
    services.OnCall([&](const Call& call) {
      if (call.kind == CallKind::kOpenForReading && call.returned > 0) c.change(call.path);
    });

    try {
      setup_merlavox::RunBootstrap();
      ADD_FAILURE() << "no exception";
    } catch (const host::EInOutError& e) {
      EXPECT_EQ(e.Message(),
                host::FormatMessage(host::messages::kLaunchRefused, {InStaging("Setup.exe")}));
    }
    EXPECT_EQ(services.CountOf(CallKind::kLaunch), 0) << "nothing is started";
    // Not even a partial Setup.exe is left behind by the refused expansion.
    EXPECT_FALSE(fs::exists(InStaging("Setup.exe")));
    EXPECT_EQ(services.OpenHandles(), 0u);
    EXPECT_EQ(services.LiveBlocks(), 0u);
  }
}

// Another installer's setup program runs from the staging folder (the
// folder's name is the same for every installer made from this program).
// Only this installer's own may be started in place of a new one; any
// other ends the run before anything is written over the files it reads.
TEST_F(BootstrapTest, AnotherRunningSetupProgramEndsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    Bytes running;
  };
  // The same program plus one trailing byte; with the cut-short and empty cases, this shows that
  // only an exact byte match counts as this installer's own.
  Bytes longer = setup_program;
  longer.push_back('!');
  const Case cases[] = {
      {"another program", ToBytes("another product's setup program")},
      {"this one with a byte more", longer},
      {"this one cut short", Bytes(setup_program.begin(), setup_program.end() - 1)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::RecordingServices services;
    test_support::InstallScope scope(services);
    fs::remove_all(folder / "missing");
    fs::create_directories(staging);
    WriteBytes(InStaging("Setup.exe"), c.running);
    // Stands for the script the running program reads; it must not be overwritten.
    WriteBytes(InStaging("Setup.lst"), ToBytes("the running program's script"));
    AddPayload(services, payload);
    const int running = open(InStaging("Setup.exe").c_str(), O_RDONLY | O_CLOEXEC);
    // A shared, non-blocking lock marks the file as held by a running program.
    ASSERT_EQ(flock(running, LOCK_SH | LOCK_NB), 0);

    try {
      setup_merlavox::RunBootstrap();
      ADD_FAILURE() << "no exception";
    } catch (const host::EInOutError& e) {
      EXPECT_EQ(e.Message(), "Aus dem Verzeichnis \"" + staging +
                                 "\" wird noch ein anderes Setup-Programm ausgef\xC3\xBChrt. Es "
                                 "muss zuerst beendet werden");
    }
    close(running);
    // Not even the first payload file is created: the check comes before any write.
    EXPECT_EQ(services.CountOf(CallKind::kCreateForWriting), 0) << "nothing is written";
    EXPECT_EQ(services.CountOf(CallKind::kLaunch), 0) << "nothing is started";
    EXPECT_EQ(ReadBytes(InStaging("Setup.exe")), c.running);
    EXPECT_EQ(ReadBytes(InStaging("Setup.lst")), ToBytes("the running program's script"));
    EXPECT_EQ(services.OpenHandles(), 0u);
    EXPECT_EQ(services.LiveBlocks(), 0u);
  }
}

// A temporary folder that the host cannot determine, or a $TMPDIR that is
// of no use: the sequence leaves before it makes, writes or starts
// anything, rather than stage in the current folder.
TEST_F(BootstrapTest, WithoutATemporaryFolderNothingIsWrittenOrStarted) {
  using Double = test_support::RecordingServices;
  struct Case {
    const char* name;
    std::function<void(Double&)> arrange;
  };
  const Case cases[] = {
      {"the host cannot say", [](Double& s) { s.FailCall(CallKind::kTempPath, 1); }},
      {"$TMPDIR is relative", [](Double&) { setenv("TMPDIR", "Downloads", 1); }},
      {"$TMPDIR is too long",
       [](Double&) { setenv("TMPDIR", ("/" + std::string(5000, 'x')).c_str(), 1); }},
  };
  // Taken once, to show that nothing is staged in the folder the tests run from.
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Double services;
    test_support::InstallScope scope(services);
    AddPayload(services, payload);
    // Reset each case, since the previous case's arrange may have changed it; arrange then applies
    // this case's value.
    setenv("TMPDIR", (temp + "/").c_str(), 1);
    c.arrange(services);

    try {
      setup_merlavox::RunBootstrap();
      ADD_FAILURE() << "no exception";
    } catch (const host::EInOutError& e) {
      EXPECT_EQ(e.Message(), host::messages::kNoTempFolder);
      // The error code carried by this EInOutError is 3.
      EXPECT_EQ(e.ErrorCode(), 3);
    }
    // The temporary-path query is the only call: no folder is made, no resource is looked up,
    // nothing is written or launched.
    EXPECT_EQ(services.Kinds(), std::vector<CallKind>{CallKind::kTempPath})
        << "nothing is made, written or started";
    EXPECT_FALSE(fs::exists(folder / "missing"));
    EXPECT_FALSE(fs::exists(cwd / "Inst-Setup_Merlavox"));
    // The name that joining a relative "Downloads" with the staging name, without a separator,
    // would give.
    EXPECT_FALSE(fs::exists(cwd / "DownloadsInst-Setup_Merlavox"));
  }
  EXPECT_STREQ(host::messages::kNoTempFolder,
               "Tempor\xC3\xA4res Verzeichnis kann nicht ermittelt werden");
}

TEST_F(BootstrapTest, ExtractResourceFileWritesOneResourceAsStored) {
  using Double = test_support::RecordingServices;
  fs::create_directories(staging);
  const std::string path = InStaging("file");
  // Its "none" folder is never created, so the create must fail.
  const std::string in_missing_folder = InStaging("none/file");
  struct Case {
    const char* name;
    std::function<void(Double&)> arrange;
    std::string asked, target;
    const char* class_name;  // nullptr: no exception
    std::string message;
    std::optional<Bytes> left;  // the file afterwards; none: no file
    int writes;
  };
  const Bytes stored = ToBytes("ten bytes.");
  const Bytes longer = ToBytes("an earlier, longer file of the same name");
  auto existing = [&](const Bytes& bytes, mode_t mode) {
    // Copies bytes and mode, because the returned lambda outlives this call; path is taken by
    // reference and lives through the whole test.
    return [&, bytes, mode](Double&) {
      WriteBytes(path, bytes);
      chmod(path.c_str(), mode);
    };
  };
  auto nothing = [](Double&) {};
  const Case cases[] = {
      {"a resource of 0 bytes: an empty file, no write",
       [](Double& s) { s.AddResource("FILE", "EMPTY", {}); }, "Empty", path, nullptr, "", Bytes{},
       0},
      {"a longer file is replaced", existing(longer, 0644), "Test1", path, nullptr, "", stored, 1},
      {"the case of the asked name makes no difference", nothing, "tEsT1", path, nullptr, "",
       stored, 1},
      {"a read-only file keeps its content", existing(longer, 0444), "Test1", path, "EFCreateError",
       "Datei \"" + path + "\" kann nicht erstellt werden. Permission denied", longer, 0},
      {"a missing folder", nothing, "Test1", in_missing_folder, "EFCreateError",
       "Datei \"" + in_missing_folder + "\" kann nicht erstellt werden. No such file or directory",
       std::nullopt, 0},
      {"a missing name, shown as asked", existing(longer, 0644), "Test9", path, "EResNotFound",
       "Ressource Test9 wurde nicht gefunden", longer, 0},
      {"a short write leaves what was written",
       [](Double& s) { s.FailCall(CallKind::kWrite, 1, Fault::kShort, 4); }, "Test1", path,
       "EWriteError", "Stream-Schreibfehler", ToBytes("ten "), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    Double services;
    test_support::InstallScope scope(services);
    // Stored in upper case in every case; "Test1" and "tEsT1" both find it, so the lookup ignores
    // case.
    services.AddResource("FILE", "TEST1", stored);
    c.arrange(services);

    try {
      // Returns true on success; every failure case is expected to throw instead of returning
      // false.
      EXPECT_TRUE(setup_merlavox::ExtractResourceFile("FILE", c.asked, c.target));
      EXPECT_EQ(c.class_name, nullptr) << "no exception";
    } catch (const host::Exception& e) {
      // Prints the unexpected exception's class and message when a case expects none.
      ASSERT_NE(c.class_name, nullptr) << e.ClassName() << ": " << e.Message();
      EXPECT_STREQ(e.ClassName(), c.class_name);
      EXPECT_EQ(e.Message(), c.message);
    }
    if (c.left) {
      EXPECT_EQ(ReadBytes(c.target), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(c.target));
    }
    // A write is counted even when it is short: "ten bytes." is written in one call, and the short
    // case also counts 1 while leaving "ten ". An empty resource needs no write at all.
    EXPECT_EQ(services.CountOf(CallKind::kWrite), c.writes);
    EXPECT_EQ(services.OpenHandles(), 0u);
  }
}

}  // namespace
