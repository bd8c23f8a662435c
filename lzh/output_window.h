// The decoder's output as one run of memory: the last RingSize bytes before
// the write position serve as the ring, so a match is copied from plain
// addresses, with no wrap to mask at every byte. The window is twice the
// ring: when the write position nears its end, the newest RingSize bytes
// move to its front, once per nearly 4 KiB of output.
//
// Bytes reach the sink when Send() is called, not one at a time as they
// are made: the decoder sends before every pull that can be seen, and
// otherwise in blocks.
//
// Sink policy: void Put(std::uint8_t byte); a sink that also takes
// Put(const std::uint8_t*, std::size_t) gets each block in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lzh/lzh_format.h"

namespace lzh {

// The ring and as much again to write into: 4 KiB more than the ring alone.
inline constexpr unsigned WindowSize = 2 * RingSize;

template <class Sink>
concept TakesBlocks = requires(Sink& s, const std::uint8_t* p, std::size_t n) {
  s.Put(p, n);
};

template <class Sink>
class OutputWindow {
 public:
  // `block` holds WindowSize bytes. Every byte before the first is a space:
  // a fresh ring holds spaces (a well-formed stream reads none of the
  // positions the first bytes will overwrite, and a malformed one finds
  // spaces there, never undefined memory).
  OutputWindow(std::uint8_t* block, Sink& sink)
      : begin_(block), pos_(block + RingSize), sent_(pos_), sink_(sink) {
    std::memset(block, RingFill, RingSize);
  }

  // Called before each symbol: a symbol writes at most MostWritten bytes.
  void MakeRoom() {
    if (pos_ > begin_ + (WindowSize - MostWritten)) [[unlikely]] {
      Send();
      std::memmove(begin_, pos_ - RingSize, RingSize);
      pos_ = sent_ = begin_ + RingSize;
    }
  }

  void Literal(unsigned byte) { *pos_++ = static_cast<std::uint8_t>(byte); }

  // `distance` bytes back, 1 to RingSize; `length` up to MaxMatchLength.
  // A match closer than its length repeats the bytes it is producing, so a
  // piece may only be read once the bytes it covers are written. Eight
  // bytes at a time that holds from 8 back. Short matches, most of them,
  // take two pieces and no loop; the pieces may write past the match's
  // end, which the next symbol overwrites.
  //
  // A closer match (runs of one byte, in executables mostly of zeros) repeats
  // a pattern of `distance` bytes: its first piece goes byte by byte, and
  // from then on the pattern is a whole number of its lengths back, 8 or
  // more, so pieces copy the rest. The nearest such multiple, since the
  // pattern holds only from `distance` bytes before the match on.
  void Match(unsigned distance, unsigned length) {
    std::uint8_t* const to = pos_;
    const std::uint8_t* const from = to - distance;
    pos_ += length;
    if (distance >= Piece) [[likely]] {
      CopyPiece(to, from);
      CopyPiece(to + Piece, from + Piece);
      for (unsigned k = 2 * Piece; k < length; k += Piece) CopyPiece(to + k, from + k);
    } else {
      for (unsigned k = 0; k < Piece; ++k) to[k] = from[k];
      const unsigned period = kPeriods[distance];
      for (unsigned k = Piece; k < length; k += Piece) CopyPiece(to + k, to + k - period);
    }
  }

  // Hands the bytes made since the last Send to the sink.
  void Send() {
    if constexpr (TakesBlocks<Sink>) {
      if (pos_ != sent_) sink_.Put(sent_, static_cast<std::size_t>(pos_ - sent_));
      sent_ = pos_;
    } else {
      // One at a time, each counted as sent before the call, so that a sink
      // that raises keeps what it took and nothing is offered twice.
      while (sent_ != pos_) sink_.Put(*sent_++);
    }
  }

 private:
  static constexpr unsigned Piece = 8;
  // The longest match, rounded up to whole pieces, and never fewer than two.
  static constexpr unsigned MostWritten = (MaxMatchLength + Piece - 1) / Piece * Piece;
  static_assert(MostWritten >= 2 * Piece);

  // For distances 1 to Piece - 1: the smallest multiple of the distance
  // that is Piece or more.
  static constexpr std::uint8_t kPeriods[Piece] = {0, 8, 8, 9, 8, 10, 12, 14};
  static constexpr bool PeriodsHold() {
    for (unsigned d = 1; d < Piece; ++d) {
      if (kPeriods[d] % d != 0 || kPeriods[d] < Piece || kPeriods[d] >= Piece + d) return false;
    }
    return true;
  }
  static_assert(PeriodsHold());

  static void CopyPiece(std::uint8_t* to, const std::uint8_t* from) {
    std::uint64_t v;
    std::memcpy(&v, from, sizeof v);
    std::memcpy(to, &v, sizeof v);
  }

  std::uint8_t* const begin_;
  std::uint8_t* pos_;
  std::uint8_t* sent_;
  Sink& sink_;
};

}  // namespace lzh
