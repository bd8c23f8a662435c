// The encoder's source and sink over memory, for the entries that take the
// whole input at once and for the tests: one encoder, reached either way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "lzh/pack.h"

namespace lzh {

class MemorySource : public PackSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t Read(std::uint8_t* data, std::size_t size) override {
    const std::size_t n = std::min(size, data_.size() - pos_);
    if (n > 0) std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends to a vector that stays the caller's.
class VectorSink : public PackSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void Write(const std::uint8_t* data, std::size_t size) override {
    out_.insert(out_.end(), data, data + size);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace lzh
