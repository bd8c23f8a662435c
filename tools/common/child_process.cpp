/*
 * Runs another program to its end, with an interruption handler able to end it early. On Windows
 * the command line goes to CreateProcessW, and pipe ends are passed by handle inheritance; on
 * POSIX, posix_spawnp with dup2 file actions is used. RunChild records the child in g_child only
 * while it runs, and EndRunningChild reads g_child from a signal handler. The order inside
 * RunChild is fixed: start, close the tool's copies of the child's pipe ends, write all input and
 * close it, read output to end of file, then wait for the exit.
 */
#include "tools/common/child_process.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/win32/wide_text.h"
#include "tools/common/win32_error.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tools {
namespace {

#ifdef _WIN32

// The running child's process handle, null when none; EndRunningChild reads it from another
// thread's handler.
std::atomic<HANDLE> g_child{nullptr};

// Owns one HANDLE and closes it when destroyed; both null and INVALID_HANDLE_VALUE mean that it
// holds nothing.
class Handle {
 public:
  Handle() = default;
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Close() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose one end the child inherits.
bool MakePipe(Handle& read, Handle& write, bool child_reads) {
  // Both ends start inheritable; then the tool's own end loses that flag, so the child holds only
  // its end. Otherwise an inherited write end of its input would keep the child from ever seeing
  // end of input.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(read.out(), write.out(), &inherit, 0)) return false;
  return SetHandleInformation(child_reads ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

#else

// The running child's pid, 0 when none.
std::atomic<pid_t> g_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads it");

class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int* out() { return &fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// With O_CLOEXEC both ends close at exec; the child keeps only the copies that the dup2 file
// actions make, which lack the flag.
bool MakePipe(Fd& read, Fd& write) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  *read.out() = ends[0];
  *write.out() = ends[1];
  return true;
}

// Owns the spawn file actions and attributes, destroying both together.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

#endif

}  // namespace

#ifdef _WIN32

void AppendQuoted(std::string& line, const std::string& argument) {
  if (!line.empty()) line += ' ';
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1: doubled to stay literal, plus one to escape the
    // quote. Before any other character they are literal as they stand.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}

ChildResult RunChild(const ChildCommand& command, const ChildOptions& options) {
  ChildResult result;
  Handle input_read, input_write, output_read, output_write;
  if ((options.feed_input && !MakePipe(input_read, input_write, true)) ||
      (options.capture && !MakePipe(output_read, output_write, false))) {
    result.failure = SystemErrorText(GetLastError());
    return result;
  }
  // Without capture, an inheritable duplicate of the tool's standard error serves as the child's
  // standard output and standard error. If the tool has none, output_write stays null.
  if (!options.capture) {
    const HANDLE process = GetCurrentProcess();
    const HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
    if (own_error && own_error != INVALID_HANDLE_VALUE) {
      DuplicateHandle(process, own_error, process, output_write.out(), 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    }
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = options.feed_input ? input_read.get() : GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output_write.get();
  startup.hStdError = output_write.get();
  const std::wstring application = host::win32::Wide(command.application);
  std::wstring line = host::win32::Wide(command.line);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                      nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    result.failure = SystemErrorText(GetLastError());
    return result;
  }
  // Recorded only once the process exists, and cleared before its handle is closed.
  g_child.store(started.hProcess);
  CloseHandle(started.hThread);
  result.started = true;
  // The tool's copies of the child's ends are closed, so a read ends once the child's ends are
  // gone.
  input_read.Close();
  output_write.Close();
  if (options.feed_input) {
    DWORD written = 0;
    WriteFile(input_write.get(), options.input.data(), static_cast<DWORD>(options.input.size()),
              &written, nullptr);
    input_write.Close();
  }
  if (options.capture) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output_read.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      result.output.append(buffer, got);
    }
  }
  WaitForSingleObject(started.hProcess, INFINITE);
  // Stays 1 if GetExitCodeProcess fails.
  DWORD code = 1;
  GetExitCodeProcess(started.hProcess, &code);
  g_child.store(nullptr);
  CloseHandle(started.hProcess);
  result.exited = true;
  result.exit_code = static_cast<int>(code);
  return result;
}

// Terminates the child with exit code 1 and waits at most ten seconds.
void EndRunningChild(int) {
  const HANDLE child = g_child.load();
  if (!child) return;
  TerminateProcess(child, 1);
  WaitForSingleObject(child, 10000);
}

#else

// Blocks SIGINT and SIGTERM, saving the previous mask in before_ for the destructor to restore.
InterruptionsHeld::InterruptionsHeld() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigprocmask(SIG_BLOCK, &held, &before_);
}

InterruptionsHeld::~InterruptionsHeld() {
  sigprocmask(SIG_SETMASK, &before_, nullptr);
}

ChildResult RunChild(const ChildCommand& command, const ChildOptions& options) {
  ChildResult result;
  Fd input_read, input_write, output_read, output_write;
  if ((options.feed_input && !MakePipe(input_read, input_write)) ||
      (options.capture && !MakePipe(output_read, output_write))) {
    result.failure = std::strerror(errno);
    return result;
  }
  SpawnSetup setup;
  if (options.feed_input) posix_spawn_file_actions_adddup2(&setup.actions, input_read.get(), 0);
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&setup.actions, output_write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, output_write.get(), 2);
  } else {
    // Without capture, the child's standard output becomes a copy of its standard error.
    posix_spawn_file_actions_adddup2(&setup.actions, 2, 1);
  }
  // Copied, because posix_spawnp takes non-const char pointers.
  std::vector<std::string> args = command.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = 0;
  {
    const InterruptionsHeld held;
    // The child starts with the signals as the tool had them.
    posix_spawnattr_setsigmask(&setup.attributes, &held.before());
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK);
    // Spawn and record happen with the signals held, so the handler never runs while a started
    // child is not yet in g_child.
    spawned = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (spawned == 0) g_child.store(pid);
  }
  if (spawned != 0) {
    result.failure = std::strerror(spawned);
    return result;
  }
  result.started = true;
  input_read.Close();
  output_write.Close();
  if (options.feed_input) {
    for (std::size_t done = 0; done < options.input.size();) {
      const auto n =
          write(input_write.get(), options.input.data() + done, options.input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the child closed its end: it reads no more
      done += static_cast<std::size_t>(n);
    }
    input_write.Close();
  }
  if (options.capture) {
    char buffer[4096];
    for (;;) {
      const auto n = read(output_read.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Seen ended but left unreaped until it is no longer recorded, so that
  // the handler can never signal another process that took its number.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    const InterruptionsHeld held;
    g_child.store(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gets exit_code -1, and signal set to that signal.
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// Passes the handler's own signal on to the child, then reaps it; a pid of 0 means no child is
// running.
void EndRunningChild(int signal_number) {
  const pid_t pid = g_child.load();
  if (pid <= 0) return;
  kill(pid, signal_number);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

#endif

}  // namespace tools
