// The driver's reads and writes in the order the files see them. The driver
// lets the decoder read ahead inside its input buffer and write through a
// window of its own, but the file must see what a decoder taking and giving
// one byte per call would make it see: the same reads and writes, each
// refill and each full buffer between the same two others.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "compress/container.h"
#include "compress/expand.h"
#include "support/recording_services.h"
#include "support/reference_decoder.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::CallKind;

constexpr std::size_t kChunk = compress::IoChunkSize;

// A read (with the count it returned) or a write (with its count).
using FileCall = std::pair<char, std::int64_t>;

// One byte per call through 32 KiB buffers, as the driver's procedures do,
// noting each read and write; decoded by the tests' literal reference. Once
// a read has come back with 0 the file is not read again.
struct OneByteAtATime {
  static inline const Bytes* code = nullptr;
  static inline std::size_t position = 0;  // in the code
  static inline std::size_t held = 0;      // bytes of the last read not yet handed out
  static inline std::size_t pending = 0;   // bytes waiting in the output buffer
  static inline bool at_end = false;
  static inline std::vector<FileCall>* calls = nullptr;

  static void Source(void* buffer, std::uint16_t, std::uint16_t& actual) {
    actual = 0;
    if (held == 0) {
      if (at_end) return;
      held = std::min(kChunk, code->size() - position);
      calls->emplace_back('R', static_cast<std::int64_t>(held));
      at_end = held == 0;
      if (at_end) return;
    }
    *static_cast<std::uint8_t*>(buffer) = (*code)[position++];
    --held;
    actual = 1;
  }
  static void Sink(const void*, std::uint16_t count, std::uint16_t& accepted) {
    if (pending == kChunk) {
      calls->emplace_back('W', static_cast<std::int64_t>(kChunk));
      pending = 0;
    }
    ++pending;
    accepted = count;
  }
};

std::vector<FileCall> ExpectedCalls(const Bytes& file) {
  test_support::InstallScope real(host::RealServices());
  const Bytes code(file.begin() + compress::HeaderSize, file.end());
  std::vector<FileCall> calls;
  OneByteAtATime::code = &code;
  OneByteAtATime::position = OneByteAtATime::held = OneByteAtATime::pending = 0;
  OneByteAtATime::at_end = false;
  OneByteAtATime::calls = &calls;
  const auto length = static_cast<std::int32_t>(compress::LoadLittleEndian32(file.data() + 4));
  reference_lzh::ReferenceUnpackStream(length, OneByteAtATime::Source, OneByteAtATime::Sink);
  calls.emplace_back('W', static_cast<std::int64_t>(OneByteAtATime::pending));  // the flush
  return calls;
}

TEST(ExpandCallOrder, ReadsAndWritesComeInTheOrderOfOneByteCalls) {
  test_support::TempFolder folder;
  const std::string in = folder / "Setup.ex_";
  const std::string out = folder / "Setup.exe";
  compress::InFileName = in;
  compress::OutFileName = out;
  // Inputs and outputs of several buffers, a stream cut short (reads past
  // the end) and one with bytes behind its code.
  for (const char* name : {"notepad.exe.hzl", "gdiplus.dll.hzl", "zeros4M.hzl", "random256K.hzl",
                           "truncated.hzl", "trailing.hzl"}) {
    SCOPED_TRACE(name);
    const Bytes file = test_support::ReadBytes(fs::path(MERLAVOX_TEST_DATA) / "vectors" / name);
    test_support::WriteBytes(in, file);
    test_support::RecordingServices services;
    services.RecordData(false);
    {
      test_support::InstallScope installed(services);
      ASSERT_EQ(compress::ExpandFile(), 1);
    }
    std::vector<FileCall> seen;
    int header_reads = 2;
    for (const auto& call : services.Calls()) {
      if (call.kind == CallKind::kRead && header_reads-- > 0) continue;
      if (call.kind == CallKind::kRead) seen.emplace_back('R', call.returned);
      if (call.kind == CallKind::kWrite) {
        seen.emplace_back('W', static_cast<std::int64_t>(call.requested));
      }
    }
    const std::vector<FileCall> expected = ExpectedCalls(file);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], expected[i]) << "file call " << i;
    }
  }
}

}  // namespace
