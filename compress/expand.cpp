#include "compress/expand.h"

#include <algorithm>
#include <cstring>

#include "compress/container.h"
#include "compress/expand_state.h"
#include "host/host.h"
#include "lzh/unpack_core.h"

namespace compress {

std::string InFileName;
std::string OutFileName;

namespace driver {

host::FileHandle InFile = host::kNoFile;
host::FileHandle OutFile = host::kNoFile;
std::uint8_t* InBuf = nullptr;
std::uint8_t* OutBuf = nullptr;
std::int32_t InBufCount = 0;
std::uint16_t InBufPos = 1;
std::uint16_t OutBufPos = 1;

}  // namespace driver

using namespace driver;

namespace {

[[noreturn]] void Fail(const std::string& message) {
  host::Raise<ELzrw1Exception>(message);
}

// The messages that name a file, built in one place rather than at each.
[[noreturn, gnu::noinline]] void Fail(const char* before, const std::string& path,
                                      const char* after) {
  std::string message(before);
  message += path;
  message += after;
  Fail(message);
}

// Once a read has come back with 0 the file is never read again: it is held
// exclusively, so it cannot grow, and a damaged header could otherwise cost
// one system call per byte of a length up to 2^31 - 1.
bool InAtEnd = false;
// Bytes the decoder asked for after the end, each answered with 0. Counted so
// that a caller that wants a complete stream can tell a damaged one.
std::uint64_t InPastEnd = 0;
// More of them than this make the stream damaged; no limit for the
// bootstrapper, which expands whatever it is given.
std::uint64_t InPastEndLimit = UINT64_MAX;

// The bytes that the input must hold (RunExpansionOf), and how many of
// them were read so far.
bool CheckWritten = false;
std::span<const std::uint8_t> InWritten;
std::size_t InWrittenRead = 0;
bool InChanged = false;

// The output holds every byte: the final flush wrote them, and nothing
// deleted the file since.
bool OutComplete = false;

// ExpandsTo: the input comes from memory, and the output is compared with
// CompareFile instead of written.
bool FromMemory = false;
std::span<const std::uint8_t> InMemory;
host::FileHandle CompareFile = host::kNoFile;
// Static, unlike the driver's buffers: it costs the program nothing until
// a comparison runs, and the comparison needs no failure of its own.
std::uint8_t CompareBuf[IoChunkSize];
bool OutDiffers = false;

// A read that came back with bytes must have brought the written ones; one
// that came back with none must have met the end where they end. A failed
// read is not judged here: it is reported as the read error it is.
void CompareWithWritten(const std::uint8_t* bytes, std::int32_t got) {
  const std::size_t rest = InWritten.size() - InWrittenRead;
  const auto count = static_cast<std::size_t>(got);
  const bool same =
      got == 0 ? rest == 0
               : count <= rest && std::memcmp(bytes, InWritten.data() + InWrittenRead, count) == 0;
  if (!same) {
    InChanged = true;
    Fail("Lzrw1 : ", InFileName, " : CHANGED AFTER IT WAS WRITTEN !");
  }
  InWrittenRead += count;
}

// Every read of the input, the header's included: the count moved, 0 at
// the end, -1 when the read failed.
std::int32_t ReadInput(std::uint8_t* to, std::uint32_t count) {
  if (FromMemory) {
    const std::size_t moved = std::min<std::size_t>(count, InMemory.size());
    if (moved) std::memcpy(to, InMemory.data(), moved);
    InMemory = InMemory.subspan(moved);
    return static_cast<std::int32_t>(moved);
  }
  const std::int32_t got = host::Current().Read(InFile, to, count);
  if (CheckWritten && got >= 0) CompareWithWritten(to, got);
  return got;
}

// Once a piece differs, the rest need not be read: the answer stands.
void CompareOutBuf(std::int32_t pending) {
  if (OutDiffers || pending == 0) return;
  OutDiffers = host::Current().Read(CompareFile, CompareBuf, static_cast<std::uint32_t>(pending)) !=
                   pending ||
               std::memcmp(CompareBuf, OutBuf, static_cast<std::size_t>(pending)) != 0;
}

std::int32_t ReadHeaderField() {
  std::uint8_t field[4];
  CheckReadCount(ReadInput(field, 4), 4);
  return static_cast<std::int32_t>(LoadLittleEndian32(field));
}

}  // namespace

bool driver::RefillInput() {
  if (InAtEnd) return false;
  InBufCount = ReadInput(InBuf, IoChunkSize);
  if (InBufCount == -1) Fail("Lzrw1/LZH : READ ERROR ON ", InFileName, " !");
  if (InBufCount == 0) {
    InAtEnd = true;
    return false;
  }
  InBufPos = 1;
  return true;
}

void driver::CountPastEnd(std::uint16_t bytes) {
  InPastEnd += bytes;
  if (InPastEnd > InPastEndLimit) {
    Fail("Lzrw1/LZH : ", InFileName, " : DAMAGED, THE CODE STREAM ENDS EARLY !");
  }
}

void driver::WriteOutBuf() {
  const std::int32_t pending = OutBufPos - 1;
  if (CompareFile != host::kNoFile) return CompareOutBuf(pending);
  CheckWriteCount(host::Current().Write(OutFile, OutBuf, static_cast<std::uint32_t>(pending)),
                  pending);
}

namespace {

// A template, so that a program that never only checks a file (the
// bootstrapper) carries the decoder's loop once, with the file sink alone.
template <bool keep_output>
void ExpandBody() {
  const std::int32_t expanded_length = ReadHeaderField();
  InBufPos = 1;
  InBufCount = 0;
  OutBufPos = 1;
  InAtEnd = false;
  InPastEnd = 0;
  if constexpr (keep_output) {
    lzh::WithDecoderTables(
        [=](lzh::DecoderTables& tables) { ExpandKeepingOutput(expanded_length, tables); });
    WriteOutBuf();  // the final flush
    OutBufPos = 1;
    OutComplete = true;
    // What follows the code stream was never read; it must be what was
    // written all the same, up to the end.
    if (CheckWritten) {
      while (RefillInput()) {
      }
    }
  } else {
    lzh::WithDecoderTables(
        [=](lzh::DecoderTables& tables) { ExpandDiscardingOutput(expanded_length, tables); });
  }
}

// Runs every clean-up step even when one of them raises, so that a failing
// close or release cannot leave the other handle or block behind; the first
// failure then propagates, as it would out of a finally block. The later
// steps run inside the first failure's handler, their own failures
// swallowed, so that no failure has to be kept beyond its handler.
void RunAll() {}

template <class Step, class... Rest>
void RunAll(Step&& step, Rest&&... rest) {
  try {
    step();
  } catch (...) {
    try {
      RunAll(rest...);
    } catch (...) {
    }
    throw;
  }
  RunAll(rest...);
}

void CloseFiles() {
  host::Services& services = host::Current();
  const host::FileHandle in = InFile;
  const host::FileHandle out = OutFile;
  InFile = OutFile = host::kNoFile;
  RunAll(
      [&] {
        if (in > 0) services.Close(in);
      },
      [&] {
        if (out > 0) services.Flush(out);
      },
      [&] {
        if (out > 0) services.Close(out);
      });
}

void ReleaseBuffers() {
  host::Services& services = host::Current();
  std::uint8_t* in = InBuf;
  std::uint8_t* out = OutBuf;
  InBuf = OutBuf = nullptr;
  RunAll([&] { services.Release(in); }, [&] { services.Release(out); });
}

// The output is closed without a flush and deleted; what waited in OutBuf
// is dropped. The exception that is passing stays the one that counts.
void DiscardOutput() {
  OutComplete = false;
  if (OutFile <= 0) return;
  host::Services& services = host::Current();
  const host::FileHandle out = OutFile;
  OutFile = host::kNoFile;
  try {
    RunAll([&] { services.Close(out); }, [&] { services.Delete(OutFileName); });
  } catch (...) {
  }
}

template <bool keep_output>
std::int32_t Run(std::uint64_t past_end_limit) {
  InPastEndLimit = past_end_limit;
  InChanged = false;
  InWrittenRead = 0;
  OutComplete = false;
  host::Services& services = host::Current();
  InBuf = OutBuf = nullptr;
  try {
    InBuf = static_cast<std::uint8_t*>(services.Allocate(IoBufferSize));
    OutBuf = static_cast<std::uint8_t*>(services.Allocate(IoBufferSize));
  } catch (...) {
    // No file has been touched yet; a block obtained before the failure
    // goes back rather than leaking, and whatever the release says, the
    // failure is reported as the driver's own.
    try {
      ReleaseBuffers();
    } catch (...) {
    }
    Fail("Lzrw1 : no memory for I/O Buffers !!");
  }
  try {
    InFile = OutFile = host::kNoFile;
    try {
      InFile = services.OpenForReading(InFileName);
      if (InFile < 0) Fail("Lzrw1 : Inputfile ", InFileName, " not found !");
      if constexpr (keep_output) {
        OutFile = services.CreateForWriting(OutFileName);
        if (OutFile < 0) Fail("Lzrw1 : Outputfile ", OutFileName, " can not be opened !");
      }
      try {
        std::uint8_t signature[4];
        CheckReadCount(ReadInput(signature, 4), 4);
        if (LoadLittleEndian32(signature) != CompressedFileSignature) {
          Fail("Lzrw1 : ", InFileName, " : NOT A COMPRESSED FILE !");
        }
        ExpandBody<keep_output>();
      } catch (...) {
        DiscardOutput();
        throw;
      }
    } catch (...) {
      CloseFiles();
      throw;
    }
    CloseFiles();
  } catch (...) {
    ReleaseBuffers();
    throw;
  }
  ReleaseBuffers();
  return 1;
}

}  // namespace

void CheckReadCount(std::int32_t actual, std::int32_t expected) {
  if (actual != expected) Fail("Lzrw1 : ERROR READING FROM ", InFileName, " !");
}

void CheckWriteCount(std::int32_t actual, std::int32_t expected) {
  if (actual != expected) Fail("Lzrw1 : ERROR WRITING TO ", OutFileName, " !");
}

std::int32_t RunExpansion() {
  return Run<true>(UINT64_MAX);
}

std::int32_t RunExpansionOf(std::span<const std::uint8_t> written) {
  struct Checking {
    explicit Checking(std::span<const std::uint8_t> bytes) {
      CheckWritten = true;
      InWritten = bytes;
    }
    ~Checking() {
      CheckWritten = false;
      InWritten = {};
    }
  } checking(written);
  return Run<true>(UINT64_MAX);
}

bool InputChanged() {
  return InChanged;
}

bool OutputComplete() {
  return OutComplete;
}

bool ExpandsTo(std::span<const std::uint8_t> compressed, host::FileHandle file) {
  if (compressed.size() < HeaderSize ||
      LoadLittleEndian32(compressed.data()) != CompressedFileSignature) {
    return false;
  }
  struct Comparing {
    Comparing(std::span<const std::uint8_t> bytes, host::FileHandle with) {
      FromMemory = true;
      InMemory = bytes.subspan(4);  // the expanded length is read as from a file
      CompareFile = with;
      OutDiffers = false;
    }
    ~Comparing() {
      FromMemory = false;
      InMemory = {};
      CompareFile = host::kNoFile;
    }
  } comparing(compressed, file);
  host::Services& services = host::Current();
  InBuf = OutBuf = nullptr;
  InPastEndLimit = UINT64_MAX;
  try {
    InBuf = static_cast<std::uint8_t*>(services.Allocate(IoBufferSize));
    OutBuf = static_cast<std::uint8_t*>(services.Allocate(IoBufferSize));
    ExpandBody<true>();
    // The file must end where the expansion does.
    std::uint8_t beyond;
    if (!OutDiffers) OutDiffers = services.Read(file, &beyond, 1) != 0;
  } catch (...) {
    ReleaseBuffers();
    throw;
  }
  ReleaseBuffers();
  return !OutDiffers;
}

std::int32_t RunCompleteExpansion() {
  return Run<true>(AllowedBytesPastEnd);
}

std::int32_t TestExpansion() {
  return Run<false>(AllowedBytesPastEnd);
}

std::int32_t ExpandFile() {
  try {
    return RunExpansion();
  } catch (...) {
    return -1;
  }
}

}  // namespace compress
