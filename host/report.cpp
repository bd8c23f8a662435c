#include <array>
#include <cstring>

#include "host/platform.h"

namespace host {

namespace {

ReportStepHook step_hook = nullptr;

void Step(ReportStep step) {
  if (step_hook) step_hook(step);
}

// The offset as eight upper-case hex digits, as "%08X" would give it; done
// by hand because the C library's formatting would bring its whole printf,
// floating point included, into the Windows program for this one number.
std::array<char, 8> Hex8(std::uint32_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 8> hex;
  for (int i = 7; i >= 0; --i, value >>= 4) hex[i] = kDigits[value & 0xF];
  return hex;
}

std::string FormatReport(std::string_view format, std::string_view class_name,
                         std::string_view module_name, std::uintptr_t offset,
                         std::string_view message) {
  const std::array<char, 8> hex = Hex8(static_cast<std::uint32_t>(offset));
  const bool needs_stop = !message.empty() && message.back() != '.';
  const std::string_view args[] = {
      class_name, module_name, {hex.data(), hex.size()}, message, needs_stop ? "." : ""};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'p')) {
      if (next < std::size(args)) out.append(args[next++]);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// The report's last resort: class name and message in a fixed block on the
// stack, cut short if need be, so that it needs no memory and cannot fail.
class PlainReport {
 public:
  PlainReport(std::string_view class_name, std::string_view message) noexcept {
    Append("Exception ");
    Append(class_name);
    Append(".\n");
    Append(message);
    if (!message.empty() && message.back() != '.') Append(".");
  }
  const char* Text() const noexcept { return text_; }

 private:
  void Append(std::string_view piece) noexcept {
    const std::size_t room = sizeof text_ - 1 - size_;
    const std::size_t n = piece.size() < room ? piece.size() : room;
    std::memcpy(text_ + size_, piece.data(), n);
    size_ += n;
    text_[size_] = '\0';
  }

  char text_[1024] = {};
  std::size_t size_ = 0;
};

}  // namespace

ReportStepHook SetReportStepHook(ReportStepHook hook) {
  const ReportStepHook previous = step_hook;
  step_hook = hook;
  return previous;
}

std::string FatalReportText(std::string_view class_name, std::string_view module_name,
                            std::uintptr_t offset, std::string_view message) {
  return FormatReport(platform::ReportFormat(), class_name, module_name, offset, message);
}

void ReportFatalError(std::string_view class_name, std::string_view message,
                      const void* address) noexcept {
  try {
    Step(ReportStep::kModule);
    std::string module;
    std::uintptr_t base = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t offset;
    if (address && platform::ModuleOf(address, module, base)) {
      offset = at - base;
    } else {
      Step(ReportStep::kProgramName);
      module = platform::ProgramFileName();
      offset = at - 4096;
    }
    Step(ReportStep::kFormat);
    const std::string format = platform::ReportFormat();
    Step(ReportStep::kText);
    const std::string text = FormatReport(format, class_name, module, offset, message);
    Step(ReportStep::kTitle);
    const std::string title = platform::ReportTitle();
    Step(ReportStep::kShow);
    platform::ShowFatalReport(title, text);
  } catch (...) {
    // Memory ran out while the text was built, or the runtime failed in
    // some other way: the user still learns what went wrong, if not where.
    const PlainReport plain(class_name, message);
    platform::ShowPlainReport(kFatalReportTitle, plain.Text());
  }
  platform::EndProcess(1);
}

void ReportFatalError(const Exception& e) noexcept {
  ReportFatalError(e.ClassName(), e.Message(), e.Address());
}

}  // namespace host
