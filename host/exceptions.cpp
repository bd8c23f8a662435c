/*
 * Builds the runtime's exceptions: FormatMessage fills each message, the constructors pair each
 * class with its message, and the raise functions record the caller's return address before
 * throwing. The two heap exceptions are made once at start-up and copied for each raise.
 */
#include "host/exceptions.h"

namespace host {

std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Only "%s" is a placeholder; any other '%' is copied as it stands, and a "%s" with no
    // argument left is dropped. Example: "a%sb%s" with {"X"} gives "aXb".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next != args.end()) out.append(*next++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

EResNotFound::EResNotFound(std::string_view asked_name)
    : Exception(FormatMessage(messages::kResNotFound, {asked_name})) {}

EFCreateError::EFCreateError(std::string_view full_path, std::string_view system_text)
    : EFileStreamError(FormatMessage(messages::kFCreateError, {full_path, system_text})) {}

EWriteError::EWriteError() : EFilerError(messages::kWriteError) {}

EOutOfMemory::EOutOfMemory() : EHeapException(Literal{}, messages::kOutOfMemory) {}

EInvalidPointer::EInvalidPointer() : EHeapException(Literal{}, messages::kInvalidPointer) {}

namespace {
// Made during start-up, before the program's body runs.
const EOutOfMemory out_of_memory;
const EInvalidPointer invalid_pointer;
}  // namespace

#if __has_cpp_attribute(gnu::noipa)
[[gnu::noipa]]
#else
[[gnu::noinline]]
#endif
void RaiseInUse(std::string_view format, std::string_view path) {
  constexpr int kSharingViolation = 32;
  EInOutError e(FormatMessage(format, {path}), kSharingViolation);
  // Kept out of line, so the return address lies in the caller.
  e.SetAddress(__builtin_return_address(0));
  throw e;
}

[[gnu::noinline]] void RaiseOutOfMemory() {
  // The copy holds only a literal, so raising allocates nothing.
  EOutOfMemory e = out_of_memory;
  e.SetAddress(__builtin_return_address(0));
  throw e;
}

[[gnu::noinline]] void RaiseInvalidPointer() {
  EInvalidPointer e = invalid_pointer;
  e.SetAddress(__builtin_return_address(0));
  throw e;
}

}  // namespace host
