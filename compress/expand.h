// The expansion driver: one compressed file into the plain file it holds,
// through 32 KiB buffers on both sides.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host/exceptions.h"
#include "host/host.h"

namespace compress {

class ELzrw1Exception : public host::Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "ELzrw1Exception"; }
};

// Set by the caller before ExpandFile; they keep their values afterwards.
extern std::string InFileName;
extern std::string OutFileName;

// Expands InFileName into OutFileName: 1 on success, -1 after any failure,
// with a partial output deleted. No exception leaves it.
std::int32_t ExpandFile();

// The driver itself: returns 1 or raises ELzrw1Exception (or whatever the
// decoder or the host raised), always with both files closed and both
// buffers released.
std::int32_t RunExpansion();

// A complete code stream needs at most one byte beyond the last byte it
// uses: the bit reader pulls the next byte whenever it has 8 bits or fewer
// left before a read, so the read of the last bits may pull one byte more.
// Measured: exactly 1 for every file in tests/data/vectors whose stream is
// complete and for this project's encoder output (both parses, the corpus
// and inputs of 1 byte to 2.7 MB); 0 when bytes follow the stream. The
// damaged ones need far more: truncated.hzl 5326, no-code-stream.hzl 45.
inline constexpr std::uint64_t AllowedBytesPastEnd = 1;

// As RunExpansion, for a caller that must not take a damaged file for a good
// one: a code stream that needs more than AllowedBytesPastEnd bytes beyond
// the end of the file raises ELzrw1Exception "Lzrw1/LZH : <InFileName> :
// DAMAGED, THE CODE STREAM ENDS EARLY !" as soon as it does, and the output
// is deleted as after any failure. RunExpansion (the bootstrapper's) hands
// the decoder 0 for every byte past the end instead.
std::int32_t RunCompleteExpansion();

// As RunExpansion, for an input that the caller wrote itself a moment ago
// and so knows byte for byte. The input is held without sharing from its
// open to the end, and every byte read from it must be the caller's byte
// at that place, up to an end of file exactly where the caller's bytes end
// (the rest is read after the decoder is done). Anything else is a file
// that someone changed between its write and this open: ELzrw1Exception
// "Lzrw1 : <InFileName> : CHANGED AFTER IT WAS WRITTEN !", the output
// deleted as after any failure, and InputChanged() true until the next
// expansion. The output thus comes only from the caller's bytes.
std::int32_t RunExpansionOf(std::span<const std::uint8_t> written);
bool InputChanged();
// Whether the last expansion's output holds every byte, though a later
// step (closing the files, releasing the buffers) may have failed.
bool OutputComplete();

// Whether the file, read from where it stands to its end, holds exactly
// what the compressed bytes expand to. The bytes are expanded through the
// same loop and buffers as every expansion, into a comparison instead of
// a write, so nothing is written and the decoder is not built twice. False
// for bytes that are no compressed file, and for a file that cannot be
// read; a failure of the memory manager or the decoder's own raises.
bool ExpandsTo(std::span<const std::uint8_t> compressed, host::FileHandle file);

// Checks InFileName without writing anything: the header, then the whole
// code stream decoded through the same buffered source into a sink that
// drops the bytes. Returns 1 or raises as RunCompleteExpansion does.
std::int32_t TestExpansion();

// The procedures that move bytes between the decoder and the two buffers;
// the driver's loop calls them for every byte. Once a read of the input has
// returned 0 the file is not read again, and every further byte is answered
// with an actual count of 0. The count checks raise ELzrw1Exception.
void FileByteSource(void* buffer, std::uint16_t count, std::uint16_t& actual);
void FileByteSink(const void* buffer, std::uint16_t count, std::uint16_t& accepted);
void CheckReadCount(std::int32_t actual, std::int32_t expected);
void CheckWriteCount(std::int32_t actual, std::int32_t expected);

inline constexpr std::uint32_t IoBufferSize = 32784;  // allocated
inline constexpr std::uint32_t IoChunkSize = 32768;   // used

}  // namespace compress
