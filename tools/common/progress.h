// A line on the terminal that shows how far a long compression has come:
// "tool: NAME  42%", rewritten in place on standard error. Shown only when
// standard error is a terminal, and only once the work has taken half a
// second, so that scripts and quick runs see nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tools {

class Progress {
 public:
  Progress(std::string tool, std::string name);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(std::size_t done, std::size_t total);
  // Takes the line away again, so that the next message starts clean.
  void Clear();

 private:
  std::string line_;
  bool enabled_;
  bool shown_ = false;
  unsigned last_percent_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tools
