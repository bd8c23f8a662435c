// The decoder's one loop, a template over how it gets a byte and how it
// puts one. UnpackStream instantiates it with the procedure types; buffered
// callers instantiate it with inlined reads and writes. Both see the same
// calls in the same order, because only the policies differ.
//
// Source policy: unsigned NextByte(), the next input byte or 0 when none came;
// a source may also lend the bytes it holds (LendsItsBytes, bit_reader.h).
// Sink policy: void Put(std::uint8_t byte); a sink may also take blocks
// (TakesBlocks, output_window.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "lzh/bit_reader.h"
#include "lzh/code_tree.h"
#include "lzh/lzh_format.h"
#include "lzh/offset_code.h"
#include "lzh/output_window.h"
#include "lzh/unpack.h"

namespace lzh {

// The output window and the tree tables of one expansion, about 12.5 KiB
// in all.
struct DecoderTables {
  std::uint8_t* window = nullptr;  // WindowSize bytes
  CodeTree tree{};
};

// Takes the tables from the host's memory manager; a failure is raised as
// ElzhException after the tables already obtained went back.
DecoderTables AllocTables();
// Returns the tables; a failure is raised as ElzhException.
void FreeTables(DecoderTables& tables);

template <class Bits>
inline unsigned DecodeOffset(Bits& bits) {
  const unsigned first = bits.ReadEightBits();
  const unsigned upper = OffsetUpperBits[first];
  // The prefix code took OffsetCodeLength bits of the eight; the rest of the
  // eight and these m bits are the offset's low six bits.
  const unsigned m = OffsetCodeLength[first] - 2u;
  const unsigned low = ((first << m) | bits.ReadBits(m)) & ((1u << OffsetLowBits) - 1);
  return (upper << OffsetLowBits) | low;
}

// The walk's reads straight from the source's bytes: one refill per symbol,
// after the table's lookup, so that the two loads overlap. No read tests
// the count. A refill leaves 56 bits or more; the walk takes at most 21 of
// them, since the code tree never grows deeper than 21 levels (a node's
// sibling weighs at least as much as either of that node's children, so the
// weights along a path up from a leaf of weight 1 grow at least as
// Fibonacci numbers do; a leaf 22 levels down would need a root of 46,368 or
// more, and the root never passes 32,768); an offset takes 14 at most. So
// the next symbol starts with 21 bits or more, enough for the table's 5.
template <class Reader>
struct DirectBits {
  Reader& reader;
  unsigned PeekForWalk(unsigned n) { return reader.Peek(n); }
  void SkipWalked(unsigned n) {
    reader.DirectRefill();
    reader.Skip(n);
  }
  unsigned NextBit() { return reader.Take(1); }
};

// The offset of a symbol read directly. The walk leaves 35 bits or more and
// an offset code takes 14 at most, so it needs no refill: its prefix and its
// low bits come from the next 14 bits in one piece.
template <class Reader>
inline unsigned DecodeOffset(DirectBits<Reader>& direct) {
  const unsigned code = direct.reader.Peek(OffsetCodeMaxBits);
  const unsigned first = code >> (OffsetCodeMaxBits - 8);
  const unsigned prefix = OffsetCodeLength[first];
  direct.reader.Skip(prefix + OffsetLowBits);
  return OffsetUpperBits[first] << OffsetLowBits |
         ((code >> (8 - prefix)) & ((1u << OffsetLowBits) - 1));
}

// Decodes one symbol, reads the offset of a match, and writes the symbol's
// bytes; the number of bytes written.
template <class Bits, class Window>
[[gnu::always_inline]] inline unsigned DecodeAndEmit(CodeTree tree, WalkTable& walk, Bits& bits,
                                                     Window& window) {
  const unsigned symbol = walk.Decode(tree, bits);
  if (symbol < LiteralCount) {
    window.Literal(symbol);
    return 1;
  }
  const unsigned offset = DecodeOffset(bits);
  const unsigned length = symbol - MatchSymbolBias;
  // Offset o means o + 1 bytes back.
  window.Match(offset + 1, length);
  return length;
}

// A symbol read paced, with the output sent before it pulls anything.
template <class Reader, class Window>
inline unsigned PacedSymbol(CodeTree tree, WalkTable& walk, Reader& bits, Window& window) {
  bits.LeaveDirect();
  window.Send();
  const unsigned length = DecodeAndEmit(tree, walk, bits, window);
  bits.LookAhead();
  // A direct symbol starts from the bits a refill leaves.
  if (bits.DirectReady()) bits.DirectRefill();
  return length;
}

// The same for a source that lends its bytes, where it is rare (at the
// stream's start and near the end of each lent buffer): kept out of the
// loop and compiled for size, since inlined it would be a second copy of
// the walk and the update in the loop's code.
template <class Reader, class Window>
[[gnu::cold, gnu::noinline]] unsigned RarePacedSymbol(CodeTree tree, WalkTable& walk, Reader& bits,
                                                      Window& window) {
  return PacedSymbol(tree, walk, bits, window);
}

// The decoder's one loop. Each symbol is read one of two ways, by the same
// walk and the same offset code:
// - directly, when the source lends its bytes and holds 16 or more ahead:
//   no source call can happen within the symbol, so nobody sees when bytes
//   are taken, or when the output reaches the sink;
// - paced, otherwise: the reader pulls each byte where the 16-bit reader
//   would, and every byte made so far reaches the sink before the symbol
//   pulls anything. One byte at a time, each symbol's bytes come after its
//   own pulls and before the next symbol's, so the source and the sink see
//   their calls in the same order.
// Output waits in the window until a paced symbol, a move of the window or
// the end sends it.
template <class Source, class Sink>
void UnpackLoop(std::int32_t expanded_length, DecoderTables& tables, Source& source, Sink& sink) {
  const CodeTree tree = tables.tree;
  InitCodeTree(tree);
  OutputWindow<Sink> window(tables.window, sink);
  // 64 bits wide: a last match may carry the count up to 59 past a length
  // as large as 0x7FFFFFFF, which a signed 32-bit count could not hold.
  std::int64_t out_count = 0;
  static_assert(std::numeric_limits<decltype(out_count)>::max() >=
                std::int64_t{std::numeric_limits<std::int32_t>::max()} + MaxMatchLength);
  using Reader = BitReader<Source>;
  // The first symbol is read paced: until a symbol has been read, a direct
  // refill cannot tell what the paced reader would have pulled.
  Reader bits(source);
  WalkTable walk;

  while (out_count < expanded_length) {
    window.MakeRoom();
    unsigned length;
    if (bits.DirectReady()) [[likely]] {
      DirectBits<Reader> direct{bits};
      length = DecodeAndEmit(tree, walk, direct, window);
    } else if constexpr (LendsItsBytes<Source>) {
      length = RarePacedSymbol(tree, walk, bits, window);
    } else {
      length = PacedSymbol(tree, walk, bits, window);
    }
    // A match is emitted whole, even past the expanded length.
    out_count += length;
  }
  // The source learns how far it was read, as after the paced reads.
  bits.LeaveDirect();
  window.Send();
}

// Tables obtained, used, returned, whatever the use raises.
template <class Use>
void WithDecoderTables(Use&& use) {
  DecoderTables tables = AllocTables();
  try {
    use(tables);
  } catch (...) {
    // A failure to free replaces the exception that is passing.
    FreeTables(tables);
    throw;
  }
  FreeTables(tables);
}

// The whole expansion around the loop.
template <class Source, class Sink>
void UnpackWith(std::int32_t expanded_length, Source& source, Sink& sink) {
  WithDecoderTables(
      [&](DecoderTables& tables) { UnpackLoop(expanded_length, tables, source, sink); });
}

}  // namespace lzh
