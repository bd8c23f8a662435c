// The runtime's exception classes. Every failure travels as one of these:
// the class name and the message are what the fatal-error report shows, so
// both are part of the program's observable behaviour.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace host {

class Exception {
 public:
  explicit Exception(std::string message) : owned_(std::move(message)) {}
  virtual ~Exception() = default;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  std::string_view Message() const { return literal_ ? std::string_view(literal_) : owned_; }
  virtual const char* ClassName() const { return "Exception"; }
  // Where the exception was raised; the fatal-error report shows it relative
  // to the module that holds it.
  const void* Address() const { return address_; }
  void SetAddress(const void* address) { address_ = address; }

 protected:
  // For messages that must be raised without touching the heap: copying an
  // exception that holds only a literal allocates nothing.
  struct Literal {};
  Exception(Literal, const char* message) : literal_(message) {}

 private:
  std::string owned_;
  const char* literal_ = nullptr;
  const void* address_ = nullptr;
};

#define HOST_EXCEPTION_CLASS(Name, Base)                     \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    const char* ClassName() const override { return #Name; } \
  }

HOST_EXCEPTION_CLASS(EStreamError, Exception);
HOST_EXCEPTION_CLASS(EFileStreamError, EStreamError);
HOST_EXCEPTION_CLASS(EFilerError, EStreamError);
HOST_EXCEPTION_CLASS(EHeapException, Exception);

class EResNotFound : public Exception {
 public:
  // The name is shown as the caller asked for it, not as it is stored.
  explicit EResNotFound(std::string_view asked_name);
  const char* ClassName() const override { return "EResNotFound"; }
};

class EFCreateError : public EFileStreamError {
 public:
  EFCreateError(std::string_view full_path, std::string_view system_text);
  const char* ClassName() const override { return "EFCreateError"; }
};

class EWriteError : public EFilerError {
 public:
  EWriteError();
  const char* ClassName() const override { return "EWriteError"; }
};

class EInOutError : public Exception {
 public:
  EInOutError(std::string message, int error_code)
      : Exception(std::move(message)), error_code_(error_code) {}
  const char* ClassName() const override { return "EInOutError"; }
  int ErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

// A call into the system failed; the code is the system's error code.
class EOSError : public Exception {
 public:
  EOSError(std::string message, int error_code)
      : Exception(std::move(message)), error_code_(error_code) {}
  const char* ClassName() const override { return "EOSError"; }
  int ErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

class EOutOfMemory : public EHeapException {
 public:
  EOutOfMemory();
  const char* ClassName() const override { return "EOutOfMemory"; }
};

class EInvalidPointer : public EHeapException {
 public:
  EInvalidPointer();
  const char* ClassName() const override { return "EInvalidPointer"; }
};

#undef HOST_EXCEPTION_CLASS

// The runtime's German messages in UTF-8, the narrow encoding of every host:
// the Windows host converts at its calls, so that any path fits a message.
namespace messages {
inline constexpr const char* kResNotFound = "Ressource %s wurde nicht gefunden";
inline constexpr const char* kFCreateError = "Datei \"%s\" kann nicht erstellt werden. %s";
inline constexpr const char* kWriteError = "Stream-Schreibfehler";
inline constexpr const char* kCreateDir = "Verzeichnis kann nicht erstellt werden";
// A staging folder that the host refuses (EInOutError): its path, then the
// reason in the host's own words.
inline constexpr const char* kFolderRefused = "Verzeichnis \"%s\" kann nicht verwendet werden. %s";
// The launch found the file that it was to start not as this run left it
// (EInOutError): its path.
inline constexpr const char* kLaunchRefused =
    "Datei \"%s\" kann nicht gestartet werden. Sie wurde ver\xC3\xA4ndert oder wird von einem "
    "anderen Prozess verwendet";
// The staging folder holds a setup program that runs and is not the one
// this run would write (EInOutError): the folder's path.
inline constexpr const char* kOtherSetupRuns =
    "Aus dem Verzeichnis \"%s\" wird noch ein anderes Setup-Programm ausgef\xC3\xBChrt. Es muss "
    "zuerst beendet werden";
// The system refused to start the file (EOSError): its path, then the
// system's text for the error.
inline constexpr const char* kStartFailed = "Datei \"%s\" kann nicht gestartet werden. %s";
// A DLL of the system that cannot be loaded (EOSError): its name, then the
// system's text for the error.
inline constexpr const char* kLibraryNotLoaded = "Bibliothek \"%s\" kann nicht geladen werden. %s";
// An entry point that a DLL of the system lacks (EOSError): the entry
// point's name, then the DLL's.
inline constexpr const char* kEntryPointNotFound =
    "Funktion \"%s\" wurde in der Bibliothek \"%s\" nicht gefunden";
// Reasons that both hosts give: the folder is not the running user's, or
// others may change what lies in it.
inline constexpr const char* kOtherOwner = "Es geh\xC3\xB6rt einem anderen Benutzer";
inline constexpr const char* kOpenToOthers = "Andere Benutzer d\xC3\xBCrfen darin schreiben";
// Another run works in the folder.
inline constexpr const char* kFolderInUse = "Es wird von einem anderen Prozess verwendet";
inline constexpr const char* kOutOfMemory = "Zu wenig Arbeitsspeicher";
extern const char* const kInvalidPointer;  // holds a non-ASCII letter: per host
// The system cannot say where the user's temporary folder is (EInOutError).
extern const char* const kNoTempFolder;  // holds a non-ASCII letter: per host
}  // namespace messages

// Raises E with the caller's address recorded. Kept out of line so that the
// return address is the raising site in the caller, and, where the compiler
// knows the attribute, out of every interprocedural change (noipa): a clone
// with its arguments rewritten would gain nothing on this cold path, and the
// link-time optimiser of the Windows toolchain fails on one.
#if __has_cpp_attribute(gnu::noipa)
#define HOST_RAISE_OUT_OF_LINE gnu::noipa
#else
#define HOST_RAISE_OUT_OF_LINE gnu::noinline
#endif
template <class E, class... Args>
[[noreturn, HOST_RAISE_OUT_OF_LINE]] void Raise(Args&&... args) {
  E e(std::forward<Args>(args)...);
  e.SetAddress(__builtin_return_address(0));
  throw e;
}
#undef HOST_RAISE_OUT_OF_LINE

// EInOutError for a file or folder that another process holds or changed,
// with the system's "in use by another process" as its code: the message
// is the format filled with the path.
[[noreturn]] void RaiseInUse(std::string_view format, std::string_view path);

// The two heap exceptions are made once at start-up and raised again for
// every failure, so that running out of memory never needs memory.
[[noreturn]] void RaiseOutOfMemory();
[[noreturn]] void RaiseInvalidPointer();

// Fills %s placeholders in order; the runtime's messages use nothing else.
std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace host
