// Reads the code stream most significant bit first. The reader pulls one
// byte from its source whenever 8 bits or fewer are left before a read, so
// it holds at most two bytes beyond what it has handed out; a source that
// has no byte left gives zero bits. The byte source is a policy with
// NextByte(): inlined for buffered callers, a procedure call for the plain
// entry.
//
// The pulls are observable (the plain entry's source is the caller's
// procedure, the file driver's reads its file in chunks), so a wider buffer
// is no licence to read ahead: paced, the reader pulls a byte at exactly
// the point where a reader with a 16-bit buffer, refilling before each bit,
// would pull it.
//
// A source that also lends out the bytes it already holds (see
// LendsItsBytes) lets the decoder read ahead inside them, where nobody can
// see it: the direct reads below load eight bytes at once. Before the
// reader goes back to pacing, it hands back the bytes that the paced reader
// would not have pulled yet, so the source sees the same pulls either way.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lzh {

// A source that can show the bytes it holds and be told how far they were
// taken: Ahead(end) gives the next byte's address and sets end past the
// last one held; Taken(to) moves the next byte to `to`.
template <class Source>
concept LendsItsBytes = requires(Source& s, const std::uint8_t* p, const std::uint8_t*& end) {
  { s.Ahead(end) } -> std::same_as<const std::uint8_t*>;
  s.Taken(p);
};

template <class Source>
class BitReader {
 public:
  explicit BitReader(Source& source) : source_(source) {}

  // ------------------------------------------------------------------ paced

  unsigned ReadBit() {
    Need(1);
    return Take(1);
  }

  // Like ReadBit, this refills only to 9 bits before taking its 8: the 16-bit
  // reader refills before a read, not for its width.
  unsigned ReadEightBits() {
    Need(1);
    return Take(8);
  }

  // n from 1 to 8: the same bits, and the same source calls at the same
  // points, as n single ReadBit calls.
  unsigned ReadBits(unsigned n) {
    Need(n);
    return Take(n);
  }

  unsigned BitCount() const { return count_; }

  // For the symbol decoder's walk, which takes one bit per tree level and is
  // the hottest loop of all: NextBit() is ReadBit() with the refill test
  // kept small and the refill itself out of the way.
  unsigned NextBit() {
    if (count_ <= 8) [[unlikely]] {
      Refill();
    }
    return Take(1);
  }

  // For a walk that looks up its first n bits (n up to 8) at once: the
  // refill NextBit would make before the first bit, then the next n bits,
  // left in place.
  unsigned PeekForWalk(unsigned n) {
    if (count_ <= 8) [[unlikely]] {
      Refill();
    }
    return Peek(n);
  }

  // Takes n bits of those (1 to 8) and pulls as n NextBit calls would have:
  // after the refill above at most one pull falls among them, and since
  // nothing else is called in between, pulling after the take is the same.
  void SkipWalked(unsigned n) {
    Take(n);
    if (count_ < 8) Pull();
  }

  // ----------------------------------------------------------------- direct

  // Whether the next symbol can be read straight from the source's bytes:
  // the decoder refills once per symbol, loading 8 bytes, so 8 would do;
  // 16 leave room for a second refill. Between symbols only.
  bool DirectReady() {
    if constexpr (LendsItsBytes<Source>) {
      return in_end_ - in_ >= DirectMargin;
    } else {
      return false;
    }
  }

  // At least 56 bits after it, at most 63; no branch. Bits below the count
  // may hold the start of the next byte, which the next load puts in the
  // same place again, so OR-ing over them does no harm.
  void DirectRefill() {
    buffer_ |= LoadBigEndian64(in_) >> count_;
    in_ += (63 - count_) >> 3;
    count_ |= 56;
  }

  unsigned Peek(unsigned n) const { return static_cast<unsigned>(buffer_ >> (64 - n)); }

  // n from 1 to 32 for Peek and Take, 0 to 63 for Skip.
  unsigned Take(unsigned n) {
    const unsigned bits = Peek(n);
    Skip(n);
    return bits;
  }

  void Skip(unsigned n) {
    buffer_ <<= n;
    count_ -= n;
  }

  // Back to pacing, as if every bit so far had been read paced: after a
  // symbol the last read took one bit (the walk's last, or the offset's
  // last), so the paced reader would have pulled just enough to hold 8 to
  // 15 bits. Whole bytes beyond those go back to the source, and the source
  // learns how far it was read. Between symbols the paced reader holds 15
  // bits at most and the direct one 21 or more (see the decoder), so the
  // count tells which one read last.
  void LeaveDirect() {
    if constexpr (LendsItsBytes<Source>) {
      if (count_ < 16) return;
      const unsigned extra = (count_ - 8) >> 3;
      count_ -= 8 * extra;
      in_ -= extra;
      buffer_ &= ~(~std::uint64_t{0} >> count_);
      source_.Taken(in_);
    }
  }

  // After paced reads: the source may hold more bytes now (a buffer refilled
  // by the last pull), so ask again where they are.
  void LookAhead() {
    if constexpr (LendsItsBytes<Source>) {
      in_ = source_.Ahead(in_end_);
    }
  }

 private:
  static constexpr std::ptrdiff_t DirectMargin = 16;

  static std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
      v = __builtin_bswap64(v);
    }
    return v;
  }

  // Reading one bit at a time, the reader pulls a byte before each bit that
  // would find 8 bits or fewer. Taking n bits at once therefore has to leave
  // at least 8 bits behind; pulling one byte at a time, as late as that,
  // makes the same calls.
  void Need(unsigned n) {
    while (count_ < n + 8) Pull();
  }

  // One refill of the 16-bit reader: up to two bytes, to 9 bits or more.
  void Refill() {
    do {
      Pull();
    } while (count_ <= 8);
  }

  void Pull() {
    buffer_ |= static_cast<std::uint64_t>(source_.NextByte()) << (56 - count_);
    count_ += 8;
  }

  Source& source_;
  std::uint64_t buffer_ = 0;  // left-aligned: the next bit is bit 63
  unsigned count_ = 0;
  // Direct reads: the source's next byte and the end of what it holds.
  const std::uint8_t* in_ = nullptr;
  const std::uint8_t* in_end_ = nullptr;
};

}  // namespace lzh
