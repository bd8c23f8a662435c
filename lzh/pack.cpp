/*
 * Packs input held in memory or read from a source. The span overload rejects inputs of 2 GiB or
 * more, then wraps the span and a growing vector as source and sink and runs the streaming
 * overload. The streaming overload parses greedily or by cost, as options.fast selects, calls
 * Finish on the writer once the parse has written every item, and sends a last progress report.
 */
#include "lzh/pack.h"

#include <limits>
#include <stdexcept>

#include "lzh/item_writer.h"
#include "lzh/memory_streams.h"
#include "lzh/parse.h"

namespace lzh {

std::vector<std::uint8_t> PackStream(std::span<const std::uint8_t> input,
                                     const PackOptions& options) {
  // The decoder counts its output in a signed 32-bit value. The streaming
  // path would find out too, but only after coding 2 GiB.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("lzh::PackStream: input of 2 GiB or more");
  }
  std::vector<std::uint8_t> out;
  // Only a starting capacity: the vector still grows if the code stream comes out longer.
  out.reserve(input.size() / 2 + 64);
  MemorySource source(input);
  VectorSink sink(out);
  PackStream(source, sink, input.size(), options);
  return out;
}

std::uint64_t PackStream(PackSource& input, PackSink& output, std::uint64_t total,
                         const PackOptions& options) {
  ProgressReporter progress(options, static_cast<std::size_t>(total));
  ItemWriter writer(output);
  const std::uint64_t size =
      options.fast ? ParseGreedy(input, writer, progress) : ParseOptimal(input, writer, progress);
  writer.Finish();
  if (options.progress) {
    // When total is 0 (unknown), the last report uses the counted size as the total, so done
    // equals total.
    options.progress(static_cast<std::size_t>(size),
                     static_cast<std::size_t>(total ? total : size));
  }
  return size;
}

}  // namespace lzh
