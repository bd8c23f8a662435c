// The expansion driver's module state and the steps that its decoder loop
// (expand_loop.cpp) and the rest of the driver (expand.cpp) share. The two
// are apart so that the loop can be compiled for speed while the rest of
// the bootstrapper is compiled for size. Not for use outside the driver.
#pragma once

#include <cstdint>
#include <span>

#include "host/host.h"

namespace lzh {
struct DecoderTables;
}

namespace compress::driver {

// The state of one expansion; it exists only while the driver runs.
extern host::FileHandle InFile;
extern host::FileHandle OutFile;
extern std::uint8_t* InBuf;
extern std::uint8_t* OutBuf;
extern std::int32_t InBufCount;  // valid bytes from the last refill
extern std::uint16_t InBufPos;   // 1-based: the next byte to hand out
extern std::uint16_t OutBufPos;  // 1-based: the next free byte

// The three steps that run once per 32 KiB are kept out of the loop: inlined
// into it, they would be compiled for speed too, for nothing but size.

// Refills InBuf by up to 32768 bytes: false at the end of the file, which
// is then never read again.
[[gnu::noinline]] bool RefillInput();
// Counts bytes the decoder asked for after the end, each answered with 0;
// raises once they are more than a complete stream needs.
[[gnu::noinline]] void CountPastEnd(std::uint16_t bytes);
// Sends OutBuf's pending bytes to the output (or the comparison).
[[gnu::noinline]] void WriteOutBuf();

// The decoder's loop over the file buffers: into OutBuf and on to the
// output, or (checking only) nowhere. The tables come from the caller, so
// that their allocation is not built for speed with the loop.
void ExpandKeepingOutput(std::int32_t expanded_length, lzh::DecoderTables& tables);
void ExpandDiscardingOutput(std::int32_t expanded_length, lzh::DecoderTables& tables);

}  // namespace compress::driver
