// Another program run to its end on a tool's behalf (a signer). While it
// runs, an interruption of the tool ends it too, before the tool's
// temporary files are removed, so that it cannot go on writing beside them.
// Text is UTF-8 on every system.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <string>
#include <vector>

namespace tools {

struct ChildCommand {
#ifdef _WIN32
  // The program's path; empty when the line's first word names it, found
  // as CreateProcessW finds it.
  std::string application;
  // The whole command line, quoted as the program splits it.
  std::string line;
#else
  std::vector<std::string> argv;  // argv[0] is looked for on PATH
#endif
};

struct ChildOptions {
  // Written to the program's standard input, which is then closed; without
  // it the program shares the tool's.
  bool feed_input = false;
  std::string input;
  // Both output streams collected into ChildResult::output instead of
  // going to the tool's standard error.
  bool capture = false;
};

struct ChildResult {
  bool started = false;
  std::string failure;  // why it could not be started, in the system's words
  bool exited = false;  // ended by itself, with exit_code
  int exit_code = -1;
  int signal = 0;  // POSIX: the signal that ended it otherwise
  std::string output;
};

// Runs the program and waits for its end. Its standard output goes where
// its standard error goes (the tool's standard error, or the capture): a
// signer's success report is no output of the tool's.
ChildResult RunChild(const ChildCommand& command, const ChildOptions& options = {});

// For the interruption handler: ends the running child, if any, and waits
// for it. Safe in a signal handler.
void EndRunningChild(int signal_number);

#ifndef _WIN32
// SIGINT and SIGTERM held back for the object's life, so that the
// interruption handler never sees a file or a child half recorded.
class InterruptionsHeld {
 public:
  InterruptionsHeld();
  ~InterruptionsHeld();
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;
  const sigset_t& before() const { return before_; }

 private:
  sigset_t before_;
};
#endif

#ifdef _WIN32
// Appends one argument to a command line so that CommandLineToArgvW and the
// C runtime give it back as it was: quoted when it holds a blank or a quote,
// the backslashes before a quote doubled.
void AppendQuoted(std::string& line, const std::string& argument);
#endif

}  // namespace tools
