// The encoder's source and sink over stdio files. Paths are UTF-8; a failed
// read or write raises host::Exception with "<path>: <reason>".
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "lzh/pack.h"

namespace tools {

class FileSource : public lzh::PackSource {
 public:
  // file stays the caller's; path names it in errors.
  FileSource(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  std::size_t Read(std::uint8_t* data, std::size_t size) override;

 private:
  std::FILE* file_;
  std::string path_;
};

class FileSink : public lzh::PackSink {
 public:
  FileSink(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  void Write(const std::uint8_t* data, std::size_t size) override;

 private:
  std::FILE* file_;
  std::string path_;
};

}  // namespace tools
