// Runs a tool with its standard error on a terminal, where the tools show
// their progress: a pseudo-terminal whose other end the test reads.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_support {

// All the program wrote to standard error, and how it ended (waitpid's
// status); standard input and output are /dev/null. An empty text and a status
// of -1 when no terminal could be had.
inline std::string RunWithStderrOnTerminal(const std::vector<std::string>& argv, int& status) {
  status = -1;
  int terminal = -1, follower = -1;
  if (openpty(&terminal, &follower, nullptr, nullptr, nullptr) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(follower, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(follower);
  std::string seen;
  char buffer[4096];
  for (;;) {
    const auto n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed its end
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  close(terminal);
  if (child < 0 || waitpid(child, &status, 0) != child) status = -1;
  return seen;
}

}  // namespace test_support
