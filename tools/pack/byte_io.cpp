/*
 * Reads bytes at any offset, either from memory or from a part of another source, and writes
 * output front to back into a vector. Every read is checked against the source's own size and
 * raises PackError when it falls outside. ForEachPiece streams a span of a source through one
 * reused buffer of at most kPieceSize bytes, and Copy uses it to pass a whole source to an output.
 */
#include "tools/pack/byte_io.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "tools/pack/pack_error.h"

namespace merlavox_pack {

void MemoryBytes::Read(std::uint64_t at, std::span<std::uint8_t> into) const {
  // The check never forms at + into.size(), so it cannot wrap: of 10 bytes, a read of 3 at 8 fails
  // because 3 > 10 - 8.
  if (at > bytes_.size() || into.size() > bytes_.size() - at) {
    throw PackError("read past the end of " + std::to_string(bytes_.size()) + " bytes");
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
}

ByteRange::ByteRange(std::shared_ptr<const RandomAccessBytes> whole, std::uint64_t offset,
                     std::uint64_t size)
    : whole_(std::move(whole)), offset_(offset), size_(size) {
  // Once this holds, any read that Read admits against size_ also lies inside whole, so whole's
  // own check passes.
  if (offset > whole_->Size() || size > whole_->Size() - offset) {
    throw PackError("a part of " + std::to_string(size) + " bytes at " + std::to_string(offset) +
                    " reaches past the end of " + std::to_string(whole_->Size()));
  }
}

void ByteRange::Read(std::uint64_t at, std::span<std::uint8_t> into) const {
  if (at > size_ || into.size() > size_ - at) {
    throw PackError("read past the end of " + std::to_string(size_) + " bytes");
  }
  whole_->Read(offset_ + at, into);
}

void ForEachPiece(const RandomAccessBytes& from, std::uint64_t at, std::uint64_t end,
                  const std::function<void(std::span<const std::uint8_t>)>& each) {
  // The buffer is allocated once: 2.5 MiB arrive as 1 MiB, 1 MiB, then 0.5 MiB through first(),
  // each overwriting the last, so each must not keep its span past the call.
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(end - at, kPieceSize)));
  for (; at < end; at += piece.size()) {
    const auto part = std::span(piece).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(end - at, piece.size())));
    from.Read(at, part);
    each(part);
  }
}

void Copy(const RandomAccessBytes& from, ByteOutput& to) {
  ForEachPiece(from, 0, from.Size(), [&](std::span<const std::uint8_t> part) { to.Write(part); });
}

void VectorOutput::Write(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void VectorOutput::Rewrite(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  // Only bytes that were written can be rewritten: a fault of the writer.
  if (at > bytes_.size() || bytes.size() > bytes_.size() - at) {
    throw std::out_of_range("rewrite past the end of the output");
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace merlavox_pack
