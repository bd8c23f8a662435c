// Writes the code stream most significant bit first, the way the bit reader
// takes it apart, and hands it to the sink in chunks, so that the stream is
// never held whole. The last byte is padded with zero bits; the decoder
// stops at the expanded length and never looks at them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lzh/pack.h"

namespace lzh {

class BitWriter {
 public:
  explicit BitWriter(PackSink& sink)
      : sink_(sink), chunk_(std::make_unique<std::uint8_t[]>(kChunkSize)) {}

  // The low count bits of bits, the highest first; count from 0 to 32.
  void Put(std::uint32_t bits, unsigned count) {
    // Fewer than 8 bits wait in the accumulator between calls, so up to 39
    // fit in its 64 bits and at most 4 bytes complete here: one test for
    // room per call rather than one per byte.
    if (used_ > kChunkSize - 4) Flush();
    acc_ = (acc_ << count) | bits;
    pending_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      chunk_[used_++] = static_cast<std::uint8_t>(acc_ >> pending_);
    }
  }

  // Pads the last byte and hands everything written to the sink.
  void Finish() {
    if (pending_ > 0) Put(0, 8 - pending_);
    Flush();
  }

 private:
  // Large enough that the sink's own cost (a system call behind stdio)
  // disappears, small enough to be no part of the peak memory.
  static constexpr std::size_t kChunkSize = 1 << 16;

  void Flush() {
    if (used_ > 0) sink_.Write(chunk_.get(), used_);
    used_ = 0;
  }

  PackSink& sink_;
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::size_t used_ = 0;
  std::uint64_t acc_ = 0;
  unsigned pending_ = 0;
};

}  // namespace lzh
