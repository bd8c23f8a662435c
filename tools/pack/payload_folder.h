// The ten payload files from a folder: each by its payload name, or, for a
// compressed entry, its original, compressed here. The folder is checked
// whole before anything is read at length or compressed, so that one run
// names every mistake in it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/pack/packer.h"

namespace merlavox_pack {

// Where one entry's bytes come from.
struct PayloadSource {
  std::filesystem::path path;
  bool original = false;   // to be compressed on the way
  std::uint64_t size = 0;  // as the check found it; 0 when the file is unusable
};

struct FolderCheck {
  std::array<PayloadSource, kPayloadCount> sources;  // in manifest order
  std::vector<std::string> problems;                 // "<file>: <what is wrong>", each its own
  std::vector<std::string> warnings;
};

// Looks at every name in the folder and at the start of the setup program
// (Setup.exe, or what Setup.ex_ expands to), reading no more than that.
// Problems: a missing entry, two candidates for one, an entry that is no
// regular file or cannot be read, a file too large, a compressed entry that
// is not a compressed file, a setup program that Windows cannot start, and
// any file that is none of the ten. pe32_installer, when the stub's kind is
// known, adds the warning for a 64-bit setup program. Names match whatever
// their case, as they would on Windows.
FolderCheck CheckPayloadFolder(const std::filesystem::path& folder,
                               std::optional<bool> pe32_installer);

// The payload as far as it is known before any of it is read: each stored
// file by its size, each original by the least its compressed file takes
// (the container's header), no data. Enough to refuse a payload that no
// installer could hold before the work begins.
std::array<PayloadFile, kPayloadCount> PlannedPayload(const FolderCheck& checked);

// The payload for the installer's writer, every file read only as it is
// written: the stored files opened now, so that one changed since the
// check is refused, those of compressed entries checked to expand first;
// the originals compressed, one after the other, into one file made at
// compressed_path, which output (the user's name for what is being made)
// names in errors. PackError naming the file when one fails.
std::array<PayloadFile, kPayloadCount> PreparePayload(const FolderCheck& checked,
                                                      const std::string& compressed_path,
                                                      const std::string& output);

// Reads a whole regular file; PackError naming it, with the real cause,
// when that fails or it holds more than max_size bytes.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path,
                                        std::uint64_t max_size = 0xFFFFFFFFu);

}  // namespace merlavox_pack
