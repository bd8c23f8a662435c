/*
 * Decides from the first bytes of a setup program whether the shell could start it.
 * ReadProgramHeader checks the MZ and PE headers, the optional header's magic and the DLL flag,
 * and keeps the machine and subsystem. It throws PackError with a reason a user can act on.
 * ProgramWarnings then turns an accepted header into warnings that do not stop the pack. NameOf
 * gives both a readable name for a code.
 */
#include "tools/pack/program_header.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"

namespace merlavox_pack {
namespace {

constexpr std::uint16_t kFileDll = 0x2000;    // IMAGE_FILE_DLL
constexpr std::size_t kSubsystemOffset = 68;  // in both optional headers

struct Named {
  std::uint16_t value;
  std::string_view name;
};

// Machines that a user may plausibly have built for, so that the message
// names the one they chose.
constexpr std::array kMachines = {
    Named{kMachineX86, "x86"}, Named{kMachineX64, "x64"},      Named{kMachineArm64, "ARM64"},
    Named{0x01C0, "ARM"},      Named{0x01C4, "ARM Thumb-2"},   Named{0x0200, "Itanium"},
    Named{0xA641, "ARM64EC"},  Named{0x5064, "RISC-V 64-bit"},
};

// Subsystem codes given readable names for the warning.
constexpr std::array kSubsystems = {
    Named{1, "native (a driver)"},
    Named{kSubsystemGui, "Windows GUI"},
    Named{kSubsystemConsole, "Windows console"},
    Named{9, "Windows CE"},
    Named{10, "EFI application"},
    Named{11, "EFI boot service driver"},
    Named{12, "EFI runtime driver"},
    Named{16, "Windows boot application"},
};

// A linear search of the table; a value that is not listed comes out in hex.
template <std::size_t N>
std::string NameOf(const std::array<Named, N>& table, std::uint16_t value) {
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const Named& n) { return n.value == value; });
  if (found != table.end()) return std::string(found->name);
  return "machine " + Hex(value);
}

}  // namespace

ProgramHeader ReadProgramHeader(std::span<const std::uint8_t> head) {
  // Empty input gets its own message rather than the MZ one.
  if (head.empty()) throw PackError("empty, not a Windows program");
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') {
    throw PackError("not a Windows program: it does not begin with an MZ header");
  }
  const std::uint32_t pe = Load32(head, 60, "the MZ header");
  // The pe > size test keeps the subtraction from wrapping; 24 bytes cover the signature and the
  // COFF header.
  if (pe > head.size() || head.size() - pe < 24 || Load32(head, pe, "") != 0x00004550) {
    throw PackError("not a Windows program: no PE header where its MZ header points");
  }
  ProgramHeader program;
  program.machine = Load16(head, pe + 4, "the PE header");
  const std::uint16_t characteristics = Load16(head, pe + 22, "the PE header");
  const std::uint16_t optional_size = Load16(head, pe + 20, "the PE header");
  // The optional header must reach the two-byte Subsystem field at offset 68, so it needs at least
  // 70 bytes.
  if (optional_size < kSubsystemOffset + 2) {
    throw PackError("not a Windows program: its optional header is too short");
  }
  const std::uint16_t magic = Load16(head, pe + 24, "the optional header");
  if (magic != 0x10B && magic != 0x20B) {
    throw PackError("not a Windows program: its optional header is neither PE32 nor PE32+");
  }
  program.subsystem = Load16(head, pe + 24 + kSubsystemOffset, "the optional header");
  // The DLL test runs before the machine test, so a DLL for any machine is reported as a DLL.
  if (characteristics & kFileDll) throw PackError("a DLL, not a program that can be started");
  if (program.machine != kMachineX86 && program.machine != kMachineX64 &&
      program.machine != kMachineArm64) {
    throw PackError("a program for " + NameOf(kMachines, program.machine) +
                    "; Windows starts programs for x86, x64 and ARM64 only");
  }
  return program;
}

std::vector<std::string> ProgramWarnings(const ProgramHeader& program, bool pe32_installer) {
  std::vector<std::string> warnings;
  // For example, an x64 or ARM64 setup program inside a PE32 installer gets this warning.
  if (pe32_installer && program.machine != kMachineX86) {
    warnings.push_back("a program for " + NameOf(kMachines, program.machine) +
                       ", which 32-bit Windows cannot start, though the PE32 installer runs "
                       "there");
  }
  if (program.subsystem != kSubsystemGui && program.subsystem != kSubsystemConsole) {
    warnings.push_back("subsystem " + NameOf(kSubsystems, program.subsystem) +
                       ", not a Windows GUI or console program; the shell may refuse to "
                       "start it");
  }
  return warnings;
}

}  // namespace merlavox_pack
