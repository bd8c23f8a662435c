// Where the packer's bytes come from and where they go: files in the tool,
// buffers in the tests and the fuzz target. Both stream, so that a payload
// of a gigabyte passes through a buffer of a megabyte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace merlavox_pack {

// Bytes that can be read at any offset: a file, or a part of memory.
class RandomAccessBytes {
 public:
  virtual ~RandomAccessBytes() = default;
  virtual std::uint64_t Size() const = 0;
  // Fills into with the bytes from at on; raises PackError, naming the file
  // and why, when they cannot be read.
  virtual void Read(std::uint64_t at, std::span<std::uint8_t> into) const = 0;
};

// Where a file is written, front to back. Rewrite puts bytes over some
// written before: the checksum goes into the headers once every byte of
// the file has passed.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
  virtual void Rewrite(std::uint64_t at, std::span<const std::uint8_t> bytes) = 0;
};

// Bytes in memory that the caller keeps alive.
class MemoryBytes : public RandomAccessBytes {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void Read(std::uint64_t at, std::span<std::uint8_t> into) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Bytes in memory that it holds itself.
class OwnedBytes : public RandomAccessBytes {
 public:
  explicit OwnedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void Read(std::uint64_t at, std::span<std::uint8_t> into) const override {
    MemoryBytes(bytes_).Read(at, into);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A part of other bytes: one compressed file of several in one file.
class ByteRange : public RandomAccessBytes {
 public:
  // Raises PackError when the part reaches past the end of whole.
  ByteRange(std::shared_ptr<const RandomAccessBytes> whole, std::uint64_t offset,
            std::uint64_t size);
  std::uint64_t Size() const override { return size_; }
  void Read(std::uint64_t at, std::span<std::uint8_t> into) const override;

 private:
  std::shared_ptr<const RandomAccessBytes> whole_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

// Appends to a vector.
class VectorOutput : public ByteOutput {
 public:
  explicit VectorOutput(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  void Write(std::span<const std::uint8_t> bytes) override;
  void Rewrite(std::uint64_t at, std::span<const std::uint8_t> bytes) override;

 private:
  std::vector<std::uint8_t>& bytes_;
};

// A megabyte a piece: large enough that a piece costs little beside its
// bytes, small enough that the packer's memory does not grow with them.
inline constexpr std::uint64_t kPieceSize = 1 << 20;

// Hands the bytes of from between at and end to each, a piece at a time.
void ForEachPiece(const RandomAccessBytes& from, std::uint64_t at, std::uint64_t end,
                  const std::function<void(std::span<const std::uint8_t>)>& each);

// Writes all of from to to, a piece at a time.
void Copy(const RandomAccessBytes& from, ByteOutput& to);

}  // namespace merlavox_pack
