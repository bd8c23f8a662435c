// What the installer's setup program is, read from the first bytes of
// Setup.exe. The installer hands it to the shell, which starts only a
// Windows program for a machine that the system can run; anything else
// would leave the user with an installer that silently does nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace merlavox_pack {

inline constexpr std::uint16_t kMachineX86 = 0x014C;
inline constexpr std::uint16_t kMachineX64 = 0x8664;
inline constexpr std::uint16_t kMachineArm64 = 0xAA64;
inline constexpr std::uint16_t kSubsystemGui = 2;
inline constexpr std::uint16_t kSubsystemConsole = 3;

// How much of the file the check needs at most: the MZ header points at
// the PE header, which a linker places well inside this.
inline constexpr std::size_t kProgramHeadSize = 64 * 1024;

struct ProgramHeader {
  std::uint16_t machine = 0;
  std::uint16_t subsystem = 0;
};

// Raises PackError saying why the bytes do not begin a program that the
// installer can start: empty, no MZ or PE header, a DLL, or a machine other
// than x86, x64 or ARM64.
ProgramHeader ReadProgramHeader(std::span<const std::uint8_t> head);

// What may still keep the program from starting: a 64-bit program in an
// installer that 32-bit Windows runs, a subsystem other than GUI or console.
std::vector<std::string> ProgramWarnings(const ProgramHeader& program, bool pe32_installer);

}  // namespace merlavox_pack
