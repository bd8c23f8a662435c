#include <algorithm>

#include "lzh/history.h"
#include "lzh/match_finder.h"
#include "lzh/parse.h"

namespace lzh {

namespace {

// Candidates looked at per position. On the corpus 16 comes within 1% of
// searching the whole window; the time goes mostly into coding the symbols
// through the adaptive tree, so a shorter chain would save little.
constexpr unsigned kGreedyChainDepth = 16;

// A search at v reads ahead to v + MaxMatchLength; the positions inside a
// match found there are hashed, the last of them reading up to
// v + MaxMatchLength + MinMatchLength - 1.
constexpr unsigned kAhead = MaxMatchLength + MinMatchLength - 1;

}  // namespace

std::uint64_t ParseGreedy(PackSource& input, ItemWriter& writer, ProgressReporter& progress) {
  History history(input, kAhead);
  HashChainFinder finder(history, kGreedyChainDepth);
  // The spaces before the data are part of the window. Positions with fewer
  // than MinMatchLength bytes left cannot be hashed and cannot start a
  // match; which those are is known once the history holds the bytes past
  // them.
  history.Hold(RingStart);
  for (std::uint32_t v = 0; v < RingStart && v + MinMatchLength <= history.End(); ++v) {
    finder.Insert(v);
  }

  std::uint32_t v = RingStart;
  for (;;) {
    history.Hold(v);
    const std::uint32_t end = history.End();
    if (v >= end) break;
    const unsigned left = std::min<std::uint32_t>(MaxMatchLength, end - v);
    const Match match = left >= MinMatchLength ? finder.Find(v, left) : Match{0, 0};
    if (match.length >= MinMatchLength) {
      writer.Match(match.length, match.offset);
      // The history holds kAhead bytes past v, so end tells which of the
      // positions inside the match can be hashed.
      const std::uint32_t stop = v + match.length;
      for (++v; v < stop; ++v) {
        if (v + MinMatchLength <= end) finder.Insert(v);
      }
    } else {
      writer.Literal(*history.At(v));
      ++v;
    }
    progress.Update(v - RingStart);
  }
  return v - RingStart;
}

}  // namespace lzh
