// The runtime failures whose exceptions and terminate handler the Windows
// bootstrapper defines itself (host/win32/lean_runtime.cpp). Built twice,
// with that file and with the C++ library's own copies, so that a test can
// compare what each build shows for every failure.
//
//   runtime_failures CASE      the failure inside host::RunProgram, as the
//                              bootstrapper runs its body: the fatal-error
//                              report and its exit code (terminate: 3)
//   runtime_failures sequence  every failure but terminate in turn, each
//                              caught: one line with the exception's type
//                              and what(); then terminate, exit code 3.
//                              One run for a loader that cannot start
//                              child processes (the PE32 one under qemu).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "host/host.h"

namespace {

// Kept opaque to the optimiser, so that no failure is folded away.
std::size_t Opaque(std::size_t value) {
  asm volatile("" : "+r"(value));
  return value;
}

void StringAt() {
  const std::string text("abc");
  std::printf("%c\n", text.at(Opaque(5)));
}

void StringSubstr() {
  const std::string text("abc");
  std::printf("%s\n", text.substr(Opaque(7)).c_str());
}

void StringLength() {
  std::string text("abc");
  text.reserve(Opaque(text.max_size()) + 1);
}

void StringAppendLength() {
  std::string text("abc");
  text.append(Opaque(text.max_size()), 'x');
}

void VectorLength() {
  std::vector<int> numbers;
  numbers.reserve(Opaque(numbers.max_size()) + 1);
}

void VectorAt() {
  std::vector<int> numbers(3);
  std::printf("%d\n", numbers.at(Opaque(3)));
}

void NewBadAlloc() {
  void* block = ::operator new(Opaque(SIZE_MAX / 2));
  std::printf("%p\n", block);
}

// More elements than the allocator can ever hand out, but a byte count that
// still fits a size_t: bad_alloc.
void AllocatorBadAlloc() {
  std::allocator<std::uint32_t> allocator;
  std::printf("%p\n", static_cast<void*>(allocator.allocate(Opaque(SIZE_MAX / 8) + 1)));
}

// A byte count that does not fit a size_t: bad_array_new_length.
void AllocatorArrayLength() {
  std::allocator<std::uint32_t> allocator;
  std::printf("%p\n", static_cast<void*>(allocator.allocate(Opaque(SIZE_MAX / 2))));
}

void HostException() {
  host::Raise<host::EWriteError>();
}

// A message longer than the room the library leaves for the format's
// arguments: its own logic_error about the room.
void FormatRoom() {
  const std::string name(Opaque(600), 'n');
  std::__throw_out_of_range_fmt("%s: __pos (which is %zu)", name.c_str(), Opaque(42));
}

// An exception that has been copied, assigned and passed through an
// exception_ptr keeps its text: the copies share it.
void CopiedException() {
  try {
    VectorAt();
  } catch (const std::out_of_range& caught) {
    std::vector<std::out_of_range> copies(3, caught);
    std::out_of_range other("other");
    other = copies[1];
    copies.clear();
    std::rethrow_exception(std::make_exception_ptr(other));
  }
}

void Terminate() {
  std::terminate();
}

struct Case {
  const char* name;
  void (*run)();
};

constexpr Case kCases[] = {
    {"string_at", StringAt},
    {"string_substr", StringSubstr},
    {"string_length", StringLength},
    {"string_append_length", StringAppendLength},
    {"vector_length", VectorLength},
    {"vector_at", VectorAt},
    {"new_bad_alloc", NewBadAlloc},
    {"allocator_bad_alloc", AllocatorBadAlloc},
    {"allocator_array_length", AllocatorArrayLength},
    {"host_exception", HostException},
    {"format_room", FormatRoom},
    {"copied_exception", CopiedException},
    {"terminate", Terminate},
};

void (*chosen)() = nullptr;

void RunChosen() {
  chosen();
}

// The exception being handled: its dynamic type as the runtime names it
// (mangled, as no demangler is linked) and its text.
void PrintCurrent(const char* name) {
  try {
    throw;
  } catch (const host::Exception& e) {
    const std::string message(e.Message());
    std::printf("%s: %s | %s\n", name, e.ClassName(), message.c_str());
  } catch (const std::exception& e) {
    std::printf("%s: %s | %s\n", name, typeid(e).name(), e.what());
  } catch (...) {
    std::printf("%s: unknown\n", name);
  }
}

int RunSequence() {
  for (const Case& c : kCases) {
    if (c.run == Terminate) continue;
    try {
      c.run();
      std::printf("%s: nothing raised\n", c.name);
    } catch (...) {
      PrintCurrent(c.name);
    }
  }
  std::printf("terminate: next\n");
  std::fflush(stdout);
  std::terminate();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: runtime_failures CASE|sequence\n");
    return 2;
  }
  if (std::strcmp(argv[1], "sequence") == 0) return RunSequence();
  for (const Case& c : kCases) {
    if (std::strcmp(argv[1], c.name) == 0) chosen = c.run;
  }
  if (!chosen) {
    std::fprintf(stderr, "runtime_failures: no case %s\n", argv[1]);
    return 2;
  }
  host::RunProgram(RunChosen);
}
