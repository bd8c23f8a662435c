#include "lzh/history.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lzh {

namespace {

// Read ahead of the parse in pieces this large: the source's cost per call
// (a system call behind stdio) disappears, and moving the kept window down
// to the buffer's start, once per piece, costs a few KiB of copying.
constexpr std::size_t kReadPiece = 1 << 17;

// The decoder counts its output in a signed 32-bit value.
constexpr std::uint32_t kMaxInput = 0x7FFFFFFF;

}  // namespace

History::History(PackSource& source, unsigned ahead)
    : source_(source),
      ahead_(ahead),
      capacity_(RingSize + ahead + kReadPiece),
      buffer_(std::make_unique<std::uint8_t[]>(capacity_)) {
  std::fill_n(buffer_.get(), RingStart, RingFill);
}

void History::Fill(std::uint32_t v) {
  const std::uint32_t to = v + ahead_;
  if (to - base_ > capacity_) {
    // Only the window behind v is kept: no match reaches further back.
    const std::uint32_t from = v - RingSize;
    std::memmove(buffer_.get(), buffer_.get() + (from - base_), end_ - from);
    base_ = from;
  }
  // Short reads are not the end: only a read of nothing is. The parse's
  // choices then depend on the bytes alone, not on how they arrived.
  while (end_ < to) {
    const std::size_t filled = end_ - base_;
    const std::size_t n = source_.Read(buffer_.get() + filled, capacity_ - filled);
    if (n == 0) {
      ended_ = true;
      return;
    }
    end_ += static_cast<std::uint32_t>(n);
    if (end_ - RingStart > kMaxInput) {
      throw std::length_error("lzh::PackStream: input of 2 GiB or more");
    }
  }
}

}  // namespace lzh
