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
  // ahead: how far past its position the parse reads, at most.
  History(PackSource& source, unsigned ahead);

  // Makes the window behind v and the `ahead` indices from v on readable
  // through At, up to the input's end when it comes first. v never moves
  // back; what lies behind its window is forgotten. Pointers from At last
  // until the next Hold.
  void Hold(std::uint32_t v) {
    if (v + ahead_ > end_ && !ended_) Fill(v);
  }

  // The virtual index just past the last byte read. After Hold(v) it is at
  // least v + ahead, or the input ends here: either way, what is left of
  // the input at an index below v + ahead, counted up to there, is known
  // exactly, however the source hands out its bytes.
  std::uint32_t End() const { return end_; }

  const std::uint8_t* At(std::uint32_t v) const { return buffer_.get() + (v - base_); }

 private:
  void Fill(std::uint32_t v);

  PackSource& source_;
  unsigned ahead_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint32_t base_ = 0;  // the virtual index of buffer_[0]
  std::uint32_t end_ = RingStart;
  bool ended_ = false;
};

}  // namespace lzh
