// The floor under the decoder's speed: every symbol loads a child entry per
// level of the walk down (one for the levels the walk table covers) and a
// parent entry per level of the climb back up,
// each load's address depending on the one before. This decodes a file once,
// records those addresses, and then replays them as one chain of dependent
// loads with nothing else to do: no bits, no branches, no exchanges. The
// replay's time is what no rewrite of the decoder's loop can go below while
// the tree is walked and climbed one level at a time.
//
//   decoder_floor FILE.hzl [REPETITIONS]
//
// prints the symbols, the loads per symbol, and the replay's and the
// buffered decoder's best CPU time over the repetitions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lzh/code_tree.h"
#include "lzh/unpack_core.h"
#include "support/memory_policies.h"
#include "support/test_files.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One decode with the plain walk and the update, noting each level's load:
// the walk's Children entries and the climb's Parents entries.
struct Trace {
  std::vector<std::uint16_t> loads;
  std::size_t symbols = 0;
};

Trace Record(const test_support::Container& container) {
  std::vector<std::uint16_t> weights(lzh::WeightsSize), children(lzh::NodeCount),
      parents(lzh::ParentsSize);
  const lzh::CodeTree t{weights.data(), children.data(), parents.data()};
  lzh::InitCodeTree(t);
  test_support::MemorySource source(container.code);
  lzh::BitReader<test_support::MemorySource> bits(source);
  Trace trace;
  std::int64_t out = 0;
  while (out < container.expanded_length) {
    unsigned v = lzh::RootPosition;
    // The decoder looks up the first WalkTableBits levels in one load.
    for (unsigned level = 0;; ++level) {
      if (level == 0 || level >= lzh::WalkTableBits) {
        trace.loads.push_back(static_cast<std::uint16_t>(v));
      }
      const unsigned next = children[v];
      if (next >= lzh::LeafBase) {
        v = next;
        break;
      }
      v = next + bits.ReadBit();
    }
    const unsigned symbol = v - lzh::LeafBase;
    if (weights[lzh::RootPosition] == lzh::WeightLimit) lzh::RebuildCodeTree(t);
    // The climb: the same steps as the update, with each parent load noted.
    unsigned p = lzh::detail::UpdateLeafLevel(t, parents[v], lzh::detail::NoExchangeWatch{});
    for (;;) {
      trace.loads.push_back(static_cast<std::uint16_t>(p));
      const unsigned self = weights[p];
      if (weights[p + 1] == self) {
        const unsigned q = lzh::detail::LastOfRun(weights.data(), p + 1);
        lzh::detail::Exchange(t, p, q, self);
        p = q;
      } else {
        weights[p] = static_cast<std::uint16_t>(self + 1);
      }
      p = parents[p];
      if (p == 0) break;
    }
    ++trace.symbols;
    if (symbol < lzh::LiteralCount) {
      ++out;
    } else {
      lzh::DecodeOffset(bits);
      out += symbol - lzh::MatchSymbolBias;
    }
  }
  return trace;
}

// The chain: each load's address is the recorded one plus the value the
// load before it gave, which is always 0, as the compiler cannot know.
std::uint32_t Replay(const std::vector<std::uint16_t>& loads, const std::uint16_t* table) {
  std::uint32_t x = 0;
  for (const std::uint16_t a : loads) x = table[a + x];
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decoder_floor FILE.hzl [REPETITIONS]\n");
    return 2;
  }
  const auto file = test_support::ReadFileBytes(argv[1]);
  const auto container = test_support::SplitContainer(file);
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 20;
  const Trace trace = Record(container);
  std::vector<std::uint16_t> table(lzh::ParentsSize, 0);

  double replay = 1e9, decoder = 1e9;
  std::uint32_t sink = 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(container.expanded_length) +
                                lzh::MaxMatchLength);
  for (int r = 0; r < repetitions; ++r) {
    double start = CpuSeconds();
    sink += Replay(trace.loads, table.data());
    replay = std::min(replay, CpuSeconds() - start);
    start = CpuSeconds();
    test_support::MemorySource source(container.code);
    test_support::BufferSink buffer(out);
    lzh::UnpackWith(container.expanded_length, source, buffer);
    decoder = std::min(decoder, CpuSeconds() - start);
  }
  const double n = static_cast<double>(trace.symbols);
  std::printf("%s: %zu symbols, %.2f dependent loads per symbol\n", argv[1], trace.symbols,
              static_cast<double>(trace.loads.size()) / n);
  std::printf("  replay of the loads  %7.2f ns per symbol, %7.1f MB/s of output\n",
              replay / n * 1e9, container.expanded_length / replay / 1e6);
  std::printf("  buffered decoder     %7.2f ns per symbol, %7.1f MB/s of output\n",
              decoder / n * 1e9, container.expanded_length / decoder / 1e6);
  std::printf("  decoder / replay     %7.2f%s\n", decoder / replay, sink ? " (?)" : "");
  return 0;
}
