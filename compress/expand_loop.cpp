// The decoder's loop over the driver's buffers, compiled for speed in every
// build: at -Os, with the bootstrapper, the loop took 1.4 times as long.
// What runs once per 32 KiB (refills, writes, the end's checks) stays with
// the rest of the driver in expand.cpp, compiled for size.
#include <cstring>

#include "compress/expand.h"
#include "compress/expand_state.h"
#include "lzh/unpack_core.h"

namespace compress {

using namespace driver;

namespace {

// Up to count bytes of input. The rules that any faster way of feeding the
// decoder must keep too: once RefillInput has met the end, the file is not
// read again and every further byte is answered with 0; each such byte is
// counted in InPastEnd. The decoder asks for one byte at a time; a larger
// request is served a byte at a time too, up to the end of the input.
inline void TakeInput(std::uint8_t* out, std::uint16_t count, std::uint16_t& actual) {
  actual = 0;
  while (actual < count) {
    if (InBufPos > InBufCount && !RefillInput()) {
      CountPastEnd(static_cast<std::uint16_t>(count - actual));
      return;  // the caller's buffer is not touched past what came
    }
    out[actual] = InBuf[InBufPos - 1];
    ++InBufPos;
    ++actual;
  }
}

// Bytes into OutBuf; a count of 0 is the final flush.
inline void PutOutput(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t& accepted) {
  if (count == 0) {
    WriteOutBuf();
    OutBufPos = 1;
    return;  // accepted is not set by a flush
  }
  // A full buffer goes out when the next bytes arrive, so every write but
  // the final flush is exactly 32768 bytes.
  std::uint16_t left = count;
  while (left > 0) {
    const std::uint16_t piece = left < IoChunkSize ? left : static_cast<std::uint16_t>(IoChunkSize);
    if (OutBufPos > IoChunkSize || OutBufPos + piece > IoChunkSize + 1) {
      WriteOutBuf();
      OutBufPos = 1;
    }
    std::memcpy(OutBuf + OutBufPos - 1, bytes, piece);
    OutBufPos = static_cast<std::uint16_t>(OutBufPos + piece);
    bytes += piece;
    left = static_cast<std::uint16_t>(left - piece);
  }
  accepted = count;
}

// FileByteSource and FileByteSink, and the decoder's loop through these two
// policies, share TakeInput and PutOutput: one copy of the buffering, which
// the loop gets inlined.
//
// The loop's source also lends the decoder the bytes InBuf holds, so that it
// can read ahead inside them, where the file cannot see it. Near the end of
// the buffer the decoder takes byte by byte again, through TakeInput, so the
// file is read (and the end met and counted) where it would be one byte at a
// time; past the end of the file nothing is lent.
struct FileSource {
  unsigned NextByte() {
    std::uint8_t byte = 0;
    std::uint16_t actual = 0;
    TakeInput(&byte, 1, actual);
    return actual == 1 ? byte : 0;
  }
  const std::uint8_t* Ahead(const std::uint8_t*& end) {
    end = InBuf + (InBufCount > 0 ? InBufCount : 0);
    return InBuf + (InBufPos - 1);
  }
  void Taken(const std::uint8_t* to) { InBufPos = static_cast<std::uint16_t>(to - InBuf + 1); }
};

// The loop's sink also takes its output in blocks, cut so that each piece
// fits what OutBuf has left: a full buffer then goes out only when the next
// byte arrives, and the writes are those of one byte at a time.
struct FileSink {
  void Put(std::uint8_t byte) {
    std::uint16_t accepted;
    PutOutput(&byte, 1, accepted);
  }
  void Put(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const std::size_t room = OutBufPos > IoChunkSize ? IoChunkSize : IoChunkSize + 1u - OutBufPos;
      const auto piece = static_cast<std::uint16_t>(count < room ? count : room);
      std::uint16_t accepted;
      PutOutput(bytes, piece, accepted);
      bytes += piece;
      count -= piece;
    }
  }
};

struct DiscardSink {
  void Put(std::uint8_t) {}
};

}  // namespace

void driver::ExpandKeepingOutput(std::int32_t expanded_length, lzh::DecoderTables& tables) {
  FileSource source;
  FileSink sink;
  lzh::UnpackLoop(expanded_length, tables, source, sink);
}

void driver::ExpandDiscardingOutput(std::int32_t expanded_length, lzh::DecoderTables& tables) {
  FileSource source;
  DiscardSink sink;
  lzh::UnpackLoop(expanded_length, tables, source, sink);
}

void FileByteSource(void* buffer, std::uint16_t count, std::uint16_t& actual) {
  TakeInput(static_cast<std::uint8_t*>(buffer), count, actual);
}

void FileByteSink(const void* buffer, std::uint16_t count, std::uint16_t& accepted) {
  PutOutput(static_cast<const std::uint8_t*>(buffer), count, accepted);
}

}  // namespace compress
