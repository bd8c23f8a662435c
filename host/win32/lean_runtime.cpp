// The few pieces of the C++ runtime that the Windows bootstrapper defines
// itself, because the toolchain's copies cost half of the program.
//
// - The throw helpers of libstdc++ (std::__throw_length_error and its
//   kin), which the inline code of <string> and <vector> calls. The
//   library keeps them in one object together with every other helper, and
//   the exception classes they construct keep their message in the old
//   reference-counted string: linking them brings in both string
//   implementations whole, and with them std::random_device, about 76 KB.
// - The default terminate handler, which prints the exception's demangled
//   type name: the demangler and printf with its floating point, about
//   50 KB, in a GUI program that has nowhere to print to.
// - The memory of a thrown exception and the record of the exceptions
//   being handled. The library keeps that record per thread, in emulated
//   thread-local storage, and serves exceptions from a locked pool when
//   malloc fails; this program runs one thread, so one record and a few
//   fixed blocks do, without the emulation and the locks.
//
// What is defined here behaves as the library's copy does, as far as a
// program can see: the same exception types (the library's typeinfo names,
// so a catch in either runtime matches), the same what() texts, and a
// terminate that ends the process through abort(), exit code 3.
//
// Only the programs built SMALL (merlavox_windows_program) link this file,
// as an object of their own, so its definitions are in the link before any
// library is searched. Should the library's copy of any of them be linked
// as well, because something needs a helper or exception class that is not
// defined here (std::runtime_error, say), the library's object defines the
// same symbols again. With link-time optimisation the linker would then
// take one of the two without a word, so the build reads the link map and
// fails instead (cmake/CheckLeanRuntime.cmake). The fix is to define the
// missing piece here as well.
#include <cxxabi.h>

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

// The message block of the exception classes: a reference count and the
// text, shared by every copy of an exception, so that copying one (as
// throwing and catching do) never needs memory and cannot fail.
namespace {

struct MessageBlock {
  int references;
  char text[1];
};

MessageBlock* BlockOf(const char* text) {
  return reinterpret_cast<MessageBlock*>(const_cast<char*>(text) - offsetof(MessageBlock, text));
}

const char* Share(const char* text) noexcept {
  if (text) __atomic_add_fetch(&BlockOf(text)->references, 1, __ATOMIC_RELAXED);
  return text;
}

void Drop(const char* text) noexcept {
  if (text && __atomic_sub_fetch(&BlockOf(text)->references, 1, __ATOMIC_ACQ_REL) == 0) {
    ::operator delete(BlockOf(text));
  }
}

}  // namespace

namespace std {

// The class that holds the message inside std::logic_error and
// std::runtime_error: one pointer to the text of a MessageBlock. Making it
// allocates, with bad_alloc when memory is exhausted, as the library does.
__cow_string::__cow_string() : _M_p(nullptr) {}

__cow_string::__cow_string(const char* text, size_t length) {
  auto* block =
      static_cast<MessageBlock*>(::operator new(offsetof(MessageBlock, text) + length + 1));
  block->references = 1;
  std::memcpy(block->text, text, length);
  block->text[length] = '\0';
  _M_p = block->text;
}

__cow_string::__cow_string(const __cow_string& other) noexcept : _M_p(Share(other._M_p)) {}

__cow_string& __cow_string::operator=(const __cow_string& other) noexcept {
  const char* previous = _M_p;
  _M_p = Share(other._M_p);
  Drop(previous);
  return *this;
}

__cow_string::__cow_string(__cow_string&& other) noexcept : _M_p(other._M_p) {
  other._M_p = nullptr;
}

__cow_string& __cow_string::operator=(__cow_string&& other) noexcept {
  if (this != &other) {
    Drop(_M_p);
    _M_p = other._M_p;
    other._M_p = nullptr;
  }
  return *this;
}

__cow_string::~__cow_string() {
  Drop(_M_p);
}

logic_error::logic_error(const char* what) : _M_msg(what, std::strlen(what)) {}
logic_error::logic_error(const logic_error& other) noexcept = default;
logic_error& logic_error::operator=(const logic_error& other) noexcept = default;
logic_error::logic_error(logic_error&& other) noexcept = default;
logic_error& logic_error::operator=(logic_error&& other) noexcept = default;
logic_error::~logic_error() noexcept = default;
// A moved-from exception has no block; the library's gives an empty text.
const char* logic_error::what() const noexcept {
  return _M_msg._M_p ? _M_msg._M_p : "";
}

length_error::length_error(const char* what) : logic_error(what) {}
length_error::~length_error() noexcept = default;

out_of_range::out_of_range(const char* what) : logic_error(what) {}
out_of_range::~out_of_range() noexcept = default;

// The helpers that <string>, <vector> and operator new call. The texts are
// the callers' own, unchanged: this toolchain translates none of them.
void __throw_bad_alloc() {
  throw bad_alloc();
}

void __throw_bad_array_new_length() {
  throw bad_array_new_length();
}

void __throw_logic_error(const char* what) {
  throw logic_error(what);
}

void __throw_length_error(const char* what) {
  throw length_error(what);
}

void __throw_out_of_range(const char* what) {
  throw out_of_range(what);
}

namespace {

// Appends as much of the text as [out, end) takes; false when not all of it.
bool Put(char*& out, const char* end, const char* text, size_t length) {
  const size_t room = static_cast<size_t>(end - out);
  const size_t n = length < room ? length : room;
  std::memcpy(out, text, n);
  out += n;
  return n == length;
}

// A number goes in whole or not at all.
bool PutDecimal(char*& out, const char* end, size_t value) {
  char digits[3 * sizeof value];
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const size_t length = static_cast<size_t>(digits + sizeof digits - first);
  return length <= static_cast<size_t>(end - out) && Put(out, end, first, length);
}

}  // namespace

// The library's messages name a function and the numbers that were out of
// range: "%s: __pos (which is %zu) > this->size() (which is %zu)". Like the
// library it knows %s, %zu and %%, prints any other '%' as it stands, and
// has room for the format and 512 more characters; a message that needs
// more ends in the same logic_error as the library's does.
void __throw_out_of_range_fmt(const char* format, ...) {
  const size_t room = std::strlen(format) + 512;
  char* const text = static_cast<char*>(__builtin_alloca(room));
  char* out = text;
  const char* const end = text + room - 1;  // the last byte for the zero
  va_list args;
  va_start(args, format);
  bool fits = true;
  const char* in = format;
  while (fits && *in != '\0') {
    if (out == end) {
      fits = false;
    } else if (in[0] == '%' && in[1] == 's') {
      const char* piece = va_arg(args, const char*);
      fits = Put(out, end, piece, std::strlen(piece));
      in += 2;
    } else if (in[0] == '%' && in[1] == 'z' && in[2] == 'u') {
      fits = PutDecimal(out, end, va_arg(args, size_t));
      in += 3;
    } else {
      if (in[0] == '%' && in[1] == '%') ++in;
      fits = Put(out, end, in, 1);
      ++in;
    }
  }
  va_end(args);
  if (!fits) {
    *out = '\0';
    constexpr char kNoRoom[] =
        "not enough space for format expansion (Please submit full bug report at "
        "https://gcc.gnu.org/bugs/):\n    ";
    char* const report = static_cast<char*>(__builtin_alloca(sizeof kNoRoom + (out - text)));
    std::memcpy(report, kNoRoom, sizeof kNoRoom - 1);
    std::memcpy(report + sizeof kNoRoom - 1, text, static_cast<size_t>(out - text) + 1);
    __throw_logic_error(report);
  }
  *out = '\0';
  throw out_of_range(text);
}

}  // namespace std

// The handler that std::terminate calls unless the program sets another
// (and that std::set_terminate(nullptr) restores). The library's prints the
// exception's type and what() to the standard error before it aborts; a GUI
// program has no standard error, so only the abort is left: abort() ends
// the process with exit code 3, as it does after the library's.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  std::abort();
}
}  // namespace __gnu_cxx

// The exception ABI's memory. Before every thrown object the runtime keeps
// a header of its own (the type, the handler state, the reference count,
// the unwinder's block) that it finds by subtracting the header's size from
// the object's address; a dependent exception (a second throw of the same
// object, as std::rethrow_exception makes) is a header alone. Both are
// handed out zeroed. The sizes are those of this compiler's runtime; a
// runtime with other sizes finds its headers at the wrong address at the
// first catch, which tests/windows/runtime_failures.* shows.
namespace {

#if defined(__x86_64__)
constexpr size_t kExceptionHeader = 160;
constexpr size_t kDependentException = 144;
#elif defined(__i386__)
constexpr size_t kExceptionHeader = 96;
constexpr size_t kDependentException = 80;
#else
#error "the exception header's size is known for i686 and x86-64 only"
#endif

// When malloc fails, the exception that says so must still be thrown: a
// few blocks are kept for that, enough for an exception of the host's and
// the ones its handlers may throw while it is passing.
constexpr size_t kReserveObject = 128;
constexpr size_t kReserveBlocks = 4;
struct alignas(16) ReserveBlock {
  unsigned char bytes[kExceptionHeader + kReserveObject];
};
ReserveBlock reserve[kReserveBlocks];
bool reserve_used[kReserveBlocks];

void* AllocateZeroedHeader(size_t header, size_t object) noexcept {
  void* block = std::malloc(header + object);
  if (!block && object <= kReserveObject) {
    for (size_t i = 0; i < kReserveBlocks && !block; ++i) {
      if (!reserve_used[i]) {
        reserve_used[i] = true;
        block = reserve[i].bytes;
      }
    }
  }
  if (!block) std::terminate();
  std::memset(block, 0, header);
  return block;
}

void FreeHeader(void* block) noexcept {
  const auto* first = reinterpret_cast<const unsigned char*>(reserve);
  const auto* at = static_cast<const unsigned char*>(block);
  if (at >= first && at < first + sizeof reserve) {
    reserve_used[static_cast<size_t>(at - first) / sizeof(ReserveBlock)] = false;
  } else {
    std::free(block);
  }
}

}  // namespace

namespace __cxxabiv1 {

// The exceptions being handled and the count of those thrown but not yet
// caught, as the runtime reads and writes them.
struct __cxa_eh_globals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

namespace {
__cxa_eh_globals eh_globals;
}  // namespace

extern "C" {

__cxa_eh_globals* __cxa_get_globals() noexcept {
  return &eh_globals;
}

__cxa_eh_globals* __cxa_get_globals_fast() noexcept {
  return &eh_globals;
}

void* __cxa_allocate_exception(size_t size) noexcept {
  return static_cast<unsigned char*>(AllocateZeroedHeader(kExceptionHeader, size)) +
         kExceptionHeader;
}

void __cxa_free_exception(void* object) noexcept {
  FreeHeader(static_cast<unsigned char*>(object) - kExceptionHeader);
}

__cxa_dependent_exception* __cxa_allocate_dependent_exception() noexcept {
  return static_cast<__cxa_dependent_exception*>(AllocateZeroedHeader(kDependentException, 0));
}

void __cxa_free_dependent_exception(__cxa_dependent_exception* exception) noexcept {
  FreeHeader(exception);
}

}  // extern "C"
}  // namespace __cxxabiv1

// The link-time optimiser gives the C language's personality routine to the
// functions that gained clean-ups only through inlining, so the program
// would carry the C runtime's routine beside the C++ one. Both read the
// same tables, and for a frame with clean-ups only they act alike: run the
// clean-up in the second phase, pass the exception on in the first. So the
// C++ routine serves those frames too (and a handler that such a frame did
// hold would be honoured, not run as a clean-up). Nothing refers to it
// before the optimiser has run, hence "used": kept through it. Only where
// the unwinder reads DWARF tables (i686); x86-64 unwinds through Windows'
// own exception dispatch, with routines of other names.
#if !defined(__SEH__) && !defined(__USING_SJLJ_EXCEPTIONS__)
#include <unwind.h>

extern "C" _Unwind_Reason_Code __gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                    _Unwind_Exception*, _Unwind_Context*);

extern "C" [[gnu::used]] _Unwind_Reason_Code __gcc_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
  return __gxx_personality_v0(version, actions, exception_class, exception, context);
}
#endif
