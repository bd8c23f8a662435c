// The bytes the match finders and parses read, by virtual index. The
// decoder's ring starts with RingStart spaces and writes the data behind
// them, so the encoder sees the history as RingStart virtual spaces followed
// by the input: data index i is virtual index RingStart + i.
//
// The input is read from its source as the parse moves on, into one buffer
// that keeps only what the parse can still reach: the window behind it and
// its look-ahead. So the encoder's memory is the same for any input size,
// and every index a match compares lies at a plain address, with no
// wrap-around in the finders' loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lzh/lzh_format.h"
#include "lzh/pack.h"

namespace lzh {

class History {
 public:
  // reach: the most indices the parse holds at once (Hold's to - from).
  History(PackSource& source, std::size_t reach);

  // Makes every index from `from` up to `to` readable through At, or up to
  // the input's end when that comes first. Indices before `from` are
  // forgotten; `from` never moves back. Pointers from At last until the
  // next Hold.
  void Hold(std::uint32_t from, std::uint32_t to) {
    if (to > end_ && !ended_) Fill(from, to);
  }

  // The virtual index just past the last byte read. After Hold(from, to)
  // it is at least `to`, or the input ends here: either way, what is left
  // of the input at an index below `to`, counted up to `to`, is known
  // exactly, however the source hands out its bytes.
  std::uint32_t End() const { return end_; }

  const std::uint8_t* At(std::uint32_t v) const { return buffer_.get() + (v - base_); }

 private:
  void Fill(std::uint32_t from, std::uint32_t to);

  PackSource& source_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint32_t base_ = 0;  // the virtual index of buffer_[0]
  std::uint32_t end_ = RingStart;
  bool ended_ = false;
};

}  // namespace lzh
