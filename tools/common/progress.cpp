/*
 * Keeps one self-rewriting line on standard error. Update redraws it only after half a second has
 * passed and only when the percentage has changed. Clear, which the destructor also calls,
 * overwrites the line with blanks.
 */
#include "tools/common/progress.h"

#include <cstdio>

#include "tools/common/utf8_paths.h"

namespace tools {

Progress::Progress(std::string tool, std::string name)
    : line_(std::move(tool) + ": " + std::move(name)),
      enabled_(IsTerminal(stderr)),
      start_(std::chrono::steady_clock::now()) {}

void Progress::Update(std::size_t done, std::size_t total) {
  if (!enabled_) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // For example, 3 done of 7 shows 42; a total of 0 counts as 100.
  const unsigned percent = static_cast<unsigned>(total ? done * 100 / total : 100);
  if (seconds < 0.5 || (shown_ && percent == last_percent_)) return;
  last_percent_ = percent;
  std::fprintf(stderr, "\r%s %3u%%", line_.c_str(), percent);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  // Blanks rather than an erase sequence: older Windows consoles print
  // escape sequences as they are.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(line_.size() + 5), "");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace tools
