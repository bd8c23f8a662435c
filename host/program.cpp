#include <exception>
#include <new>

#include "host/platform.h"

namespace host {

namespace {
Application application;
}  // namespace

Application& TheApplication() {
  return application;
}

void Application::Initialize() {}

void Application::SetTitle(std::string_view title) {
  title_ = title;
  platform::SetApplicationWindowTitle(title_);
}

// With no main window there is no message loop to enter.
void Application::Run() {}

namespace {

[[noreturn, gnu::noinline]] void ReportOutOfMemory() noexcept {
  // The runtime's own out-of-memory exception: its message is a literal,
  // so making it needs no memory.
  EOutOfMemory e;
  e.SetAddress(__builtin_return_address(0));
  ReportFatalError(e);
}

// For the exception being handled. Every branch ends the process through
// the report, and none can raise: a failure here would end in an abort
// without a word to the user.
[[noreturn]] void ReportUncaught() noexcept {
  try {
    throw;
  } catch (const Exception& e) {
    ReportFatalError(e);
  } catch (const std::bad_alloc&) {
    // Memory ran out inside a string operation of the standard library.
    ReportOutOfMemory();
  } catch (const std::exception& e) {
    // Whatever else leaves the body ends through the report too, never
    // through an abort: the runtime's base class carries the text.
    ReportFatalError("Exception", e.what(), nullptr);
  } catch (...) {
    ReportFatalError("Exception", "", nullptr);
  }
}

}  // namespace

void RunProgram(void (*body)()) {
  try {
    // The application object and its hidden window exist before the body.
    platform::CreateApplicationWindow(application.Title());
    body();
  } catch (...) {
    ReportUncaught();
  }
  // Process end: the application object goes, then the modules in reverse
  // order as the process exits.
  platform::DestroyApplicationWindow();
  platform::EndProcess(0);
}

}  // namespace host
