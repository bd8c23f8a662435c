#include "tools/pack/payload_folder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "Setup_Merlavox/manifest.h"
#include "compress/compress_file.h"
#include "compress/expand.h"
#include "host/exceptions.h"
#include "tools/common/progress.h"
#include "tools/common/utf8_paths.h"
#include "tools/pack/pack_error.h"

namespace merlavox_pack {
namespace {

namespace fs = std::filesystem;
using tools::Utf8FromPath;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A compressed file's name is its original's with the last character
// replaced by '_': Setup.ex_ stands for Setup.exe, eztw32.DL_ for eztw32.DLL.
bool IsOriginalOf(std::string_view candidate, std::string_view compressed_name) {
  return candidate.size() == compressed_name.size() && candidate.back() != '_' &&
         EqualIgnoringCase(candidate.substr(0, candidate.size() - 1),
                           compressed_name.substr(0, compressed_name.size() - 1));
}

struct Candidate {
  fs::path path;
  bool original = false;  // to be compressed
};

std::vector<std::uint8_t> Compress(const fs::path& original) {
  // The length field of a compressed file is signed 32-bit.
  const std::vector<std::uint8_t> data = ReadFileBytes(original, 0x7FFFFFFF);
  // A large original takes a while: the terminal shows how far it is.
  tools::Progress progress("merlavox-pack", Utf8FromPath(original));
  lzh::PackOptions options;
  options.progress = [&](std::size_t done, std::size_t total) { progress.Update(done, total); };
  try {
    return compress::CompressToContainer(data, options);
  } catch (const host::Exception& e) {
    progress.Clear();
    throw PackError(Utf8FromPath(original) + ": " + std::string(e.Message()));
  }
}

void CheckExpands(const fs::path& compressed) {
  compress::InFileName = Utf8FromPath(compressed);
  try {
    compress::TestExpansion();
  } catch (const host::Exception& e) {
    throw PackError(Utf8FromPath(compressed) + ": does not expand: " + std::string(e.Message()));
  }
}

}  // namespace

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path, std::uint64_t max_size) {
  std::error_code error;
  const std::uint64_t size = fs::file_size(path, error);
  if (error) throw PackError(Utf8FromPath(path) + ": " + error.message());
  // Checked before reading: a file too large is refused without holding it.
  if (size > max_size) {
    throw PackError(Utf8FromPath(path) + ": " + std::to_string(size) + " bytes; at most " +
                    std::to_string(max_size) + " fit");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError(Utf8FromPath(path) + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (in.gcount() != static_cast<std::streamsize>(size) || in.peek() != EOF) {
    throw PackError(Utf8FromPath(path) + ": changed while it was read");
  }
  return bytes;
}

Payload GatherPayload(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw PackError(Utf8FromPath(folder) + ": not a folder");
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (error) throw PackError(Utf8FromPath(folder) + ": " + error.message());

  Payload payload;
  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    const std::string_view name = setup_merlavox::kPayloadManifest[i].file_name;
    const bool compressed = name.back() == '_';
    std::vector<Candidate> candidates;
    for (const fs::path& file : files) {
      const std::string file_name = Utf8FromPath(file.filename());
      if (EqualIgnoringCase(file_name, name)) {
        candidates.push_back({file, false});
      } else if (compressed && IsOriginalOf(file_name, name)) {
        candidates.push_back({file, true});
      }
    }
    const fs::path wanted = folder / tools::PathFromUtf8(name);
    if (candidates.empty()) {
      throw PackError(Utf8FromPath(wanted) + ": missing" +
                      (compressed ? " (neither it nor its original is in the folder)" : ""));
    }
    if (candidates.size() > 1) {
      throw PackError(Utf8FromPath(wanted) + ": two candidates, " +
                      Utf8FromPath(candidates[0].path.filename()) + " and " +
                      Utf8FromPath(candidates[1].path.filename()) + "; keep one");
    }
    const Candidate& c = candidates.front();
    if (c.original) {
      payload[i] = Compress(c.path);
    } else {
      if (compressed) CheckExpands(c.path);
      payload[i] = ReadFileBytes(c.path);
    }
  }
  return payload;
}

}  // namespace merlavox_pack
