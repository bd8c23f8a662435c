/*
 * Finds the ten payload files in a folder and turns them into the byte sources that the
 * installer's payload resources are written from. FolderChecker matches each manifest entry by
 * name, ignoring case, either to the stored file or, for a compressed entry, to its original. It
 * collects problems and warnings instead of stopping at the first, and it also reads Setup's
 * program header, taken from the expanded start of a stored copy. PlannedPayload then gives sizes
 * for planning. PreparePayload compresses each original into one shared temporary file and opens
 * each stored file, both from the FolderCheck that CheckPayloadFolder returned.
 */
#include "tools/pack/payload_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "Setup_Merlavox/manifest.h"
#include "compress/compress_file.h"
#include "compress/container.h"
#include "compress/expand.h"
#include "host/exceptions.h"
#include "lzh/unpack.h"
#include "tools/common/file_streams.h"
#include "tools/common/input_file.h"
#include "tools/common/progress.h"
#include "tools/common/shared_file.h"
#include "tools/common/utf8_paths.h"
#include "tools/pack/installer_files.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/program_header.h"

namespace merlavox_pack {
namespace {

namespace fs = std::filesystem;
using tools::Utf8FromPath;

constexpr std::size_t kSetupEntry = 8;  // Setup.ex_, which the installer starts
// Fails the build if the manifest ever moves Setup.ex_ away from index 8.
static_assert(setup_merlavox::kPayloadManifest[kSetupEntry].file_name == "Setup.ex_");
// The length field of a compressed file is signed 32-bit; a resource holds
// up to 4 GiB - 1 bytes.
constexpr std::uint64_t kMaxOriginal = 0x7FFFFFFF;
// Stored files become resources unchanged, so the 32-bit resource size is their limit.
constexpr std::uint64_t kMaxStored = 0xFFFFFFFF;
// Enough code for the decoder to produce kProgramHeadSize bytes: at worst a
// literal takes under two bytes of code.
constexpr std::size_t kCodeForHead = 2 * kProgramHeadSize + compress::HeaderSize;

// ASCII-only folding: bytes outside A–Z, including UTF-8 sequences, must match exactly.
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
  // All but the last character must match, ignoring case, and the candidate must not itself end in
  // '_', or a stored file would count as its own original. Example: for eztw32.DL_, eztw32.dll
  // matches but eztw32.dl_ does not.
  return candidate.size() == compressed_name.size() && candidate.back() != '_' &&
         EqualIgnoringCase(candidate.substr(0, candidate.size() - 1),
                           compressed_name.substr(0, compressed_name.size() - 1));
}

// What the decoder is fed and what it gives, while the start of a stored
// Setup.ex_ is expanded: the procedures it takes are plain functions.
struct HeadExpansion {
  // The compressed code after the container header; taken counts how much of it HeadSource has
  // handed out so far.
  std::span<const std::uint8_t> code;
  std::size_t taken = 0;
  std::vector<std::uint8_t> output;
};
// Points at the expansion in progress, and only during ExpandedHead; the decoder's callbacks take
// no context argument, so this global is how they reach it.
HeadExpansion* g_head = nullptr;

void HeadSource(void* buffer, std::uint16_t count, std::uint16_t& actual) {
  // Hands out at most count bytes of what is left, and zero once the code is used up. Example: 300
  // bytes of code read in 256-byte requests give 256, then 44, then 0.
  const std::size_t left = g_head->code.size() - g_head->taken;
  actual = static_cast<std::uint16_t>(std::min<std::size_t>(count, left));
  std::copy_n(g_head->code.begin() + static_cast<std::ptrdiff_t>(g_head->taken), actual,
              static_cast<std::uint8_t*>(buffer));
  g_head->taken += actual;
}

void HeadSink(const void* buffer, std::uint16_t count, std::uint16_t& accepted) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // Accepts every byte; any surplus beyond kProgramHeadSize is trimmed by ExpandedHead.
  g_head->output.insert(g_head->output.end(), bytes, bytes + count);
  accepted = count;
}

// The first bytes (up to kProgramHeadSize) that a compressed file expands
// to, decoded from the start of its code alone; what the rest holds is for
// the full check later.
std::vector<std::uint8_t> ExpandedHead(const std::vector<std::uint8_t>& file) {
  // The original's length is stored at byte 4 of the container header as a signed 32-bit value;
  // this function is reached only for a stored file that CompressedFileProblem accepted.
  const auto declared = static_cast<std::int32_t>(compress::LoadLittleEndian32(file.data() + 4));
  HeadExpansion head;
  head.code = std::span(file).subspan(compress::HeaderSize);
  // Set just before decoding and cleared on both the normal and the exception path, so g_head
  // never outlives head.
  g_head = &head;
  try {
    // Asking for no more than kProgramHeadSize bytes, or the declared length if that is shorter,
    // lets the decoder stop after the head without needing the whole file.
    lzh::UnpackStream(std::min<std::int32_t>(declared, kProgramHeadSize), HeadSource, HeadSink);
  } catch (...) {
    g_head = nullptr;
    throw;
  }
  g_head = nullptr;
  if (head.output.size() > kProgramHeadSize) head.output.resize(kProgramHeadSize);
  return head.output;
}

class FolderChecker {
 public:
  FolderChecker(const fs::path& folder, std::optional<bool> pe32_installer)
      : folder_(folder), pe32_installer_(pe32_installer) {}

  // Problems are collected, not thrown. A folder that cannot be read gives one problem and no
  // sources; otherwise each entry and each unclaimed file gets its own line.
  FolderCheck Run() {
    const std::string shown = Utf8FromPath(folder_);
    std::error_code error;
    const fs::file_status status = fs::status(folder_, error);
    if (error || !fs::is_directory(status)) {
      Problem(shown, error ? error.message() : "not a folder");
      return std::move(result_);
    }
    std::vector<fs::path> files;
    // increment(error) reports a listing failure through error instead of throwing, and the loop
    // stops on it.
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      files.push_back(it->path());
    }
    if (error) {
      Problem(shown, error.message());
      return std::move(result_);
    }
    // Sorting makes the candidate lists and the order of problems independent of the order in
    // which the file system lists entries.
    std::sort(files.begin(), files.end());
    // Marks files matched by some entry; whatever is still unmarked after all ten entries is an
    // extra file.
    std::vector<bool> claimed(files.size(), false);
    for (std::size_t i = 0; i < kPayloadCount; ++i) CheckEntry(i, files, claimed);
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (!claimed[f]) {
        Problem(Utf8FromPath(files[f]),
                "not one of the ten payload files; the folder holds those alone");
      }
    }
    return std::move(result_);
  }

 private:
  void Problem(const std::string& file, const std::string& what) {
    result_.problems.push_back(file + ": " + what);
  }

  void CheckEntry(std::size_t index, const std::vector<fs::path>& files,
                  std::vector<bool>& claimed) {
    const std::string_view name = setup_merlavox::kPayloadManifest[index].file_name;
    // A trailing '_' marks an entry stored compressed, which may also be supplied as its original.
    const bool compressed = name.back() == '_';
    std::vector<PayloadSource> candidates;
    for (std::size_t f = 0; f < files.size(); ++f) {
      const std::string file_name = Utf8FromPath(files[f].filename());
      const bool stored = EqualIgnoringCase(file_name, name);
      // A file matches as stored by its exact name, ignoring case, or as an original for a
      // compressed entry; original is set only in the second case. Example: for Setup.ex_,
      // SETUP.EX_ is stored and setup.exe is an original.
      if (stored || (compressed && IsOriginalOf(file_name, name))) {
        candidates.push_back({files[f], !stored});
        // Claimed even if it is rejected later, so a duplicate is reported here as a candidate and
        // not again as a stray file.
        claimed[f] = true;
      }
    }
    const std::string wanted = Utf8FromPath(folder_ / tools::PathFromUtf8(name));
    if (candidates.empty()) {
      Problem(wanted, std::string("missing") +
                          (compressed ? " (neither it nor its original is in the folder)" : ""));
      return;
    }
    if (candidates.size() > 1) {
      std::string names;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        // Joins the names as "a, b and c": nothing before the first, " and " before the last, and
        // ", " between the others.
        names += (c == 0                       ? ""
                  : c + 1 == candidates.size() ? " and "
                                               : ", ") +
                 Utf8FromPath(candidates[c].path.filename());
      }
      Problem(wanted, std::to_string(candidates.size()) + " candidates, " + names + "; keep one");
      return;
    }
    const PayloadSource& source = candidates.front();
    // Recorded before the file is checked, so the result names the chosen file even when a later
    // check fails; the size is filled in only once the limit holds.
    result_.sources[index] = source;
    const std::string path = Utf8FromPath(source.path);
    const tools::InputFile file = tools::CheckInputFile(path);
    if (!file.problem.empty() || file.kind != tools::FileKind::kRegular) {
      Problem(path, file.problem.empty() ? tools::NotRegular(file) : file.problem);
      return;
    }
    // Originals are bounded by the signed 32-bit length field, stored files by the resource size.
    const std::uint64_t limit = source.original ? kMaxOriginal : kMaxStored;
    if (file.size > limit) {
      Problem(path, std::to_string(file.size) + " bytes; at most " + std::to_string(limit) +
                        " fit" + (source.original ? " a compressed file" : " a resource"));
      return;
    }
    result_.sources[index].size = file.size;
    // Only a stored compressed file is checked as a container here; an original is compressed
    // later, by PreparePayload.
    if (compressed && !source.original) {
      if (const std::string problem = tools::CompressedFileProblem(path, file); !problem.empty()) {
        Problem(path, problem);
        return;
      }
    }
    // Reached only when every earlier check for this entry passed.
    if (index == kSetupEntry) CheckSetupProgram(source, path);
  }

  // Setup.exe must be a program that the installer's shell call can start.
  void CheckSetupProgram(const PayloadSource& source, const std::string& path) {
    std::vector<std::uint8_t> head;
    std::string error;
    // An original is read for its header directly; a stored compressed file needs enough code to
    // expand to that many bytes.
    if (!tools::ReadFileHead(path, source.original ? kProgramHeadSize : kCodeForHead, head,
                             error)) {
      result_.problems.push_back(error);
      return;
    }
    // Prefixes the header error for a stored file, so the message says it concerns the expanded
    // content.
    std::string what = source.original ? "" : "expands to a file that is ";
    try {
      if (!source.original) head = ExpandedHead(head);
      const ProgramHeader program = ReadProgramHeader(head);
      // Warnings need to know whether the installer is PE32; without that answer they are skipped,
      // while the header is still checked.
      if (pe32_installer_) {
        for (const std::string& warning : ProgramWarnings(program, *pe32_installer_)) {
          result_.warnings.push_back(path + ": " + warning);
        }
      }
    } catch (const PackError& e) {
      Problem(path, what + e.what());
    } catch (const host::Exception& e) {
      Problem(path, "does not expand: " + std::string(e.Message()));
    }
  }

  fs::path folder_;
  std::optional<bool> pe32_installer_;
  FolderCheck result_;
};

// Appends the compressed file of the original, of size bytes, to into;
// returns how many bytes it took there.
std::uint64_t CompressInto(const fs::path& original, std::uint64_t size, std::FILE* into,
                           const std::string& output) {
  const std::string shown = Utf8FromPath(original);
  std::string error;
  const tools::UniqueFile file = tools::OpenSharedFile(shown, tools::FileAccess::kRead, error);
  if (!file) throw PackError(error);
  // The output may already hold earlier containers, so its size before and after gives how many
  // bytes this one took.
  const auto before = tools::FileSize(into);
  // A large original takes a while: the terminal shows how far it is.
  tools::Progress progress("merlavox-pack", shown);
  lzh::PackOptions options;
  // Forwards the compressor's progress to the terminal progress line.
  options.progress = [&](std::size_t done, std::size_t total) { progress.Update(done, total); };
  tools::FileSource source(file.get(), shown);
  tools::FileSink sink(into, output);
  try {
    compress::CompressToContainer(source, size, sink, options);
  } catch (const host::Exception& e) {
    // Cleared first, so the error is not printed into the progress line.
    progress.Clear();
    // The source's and the sink's failures name their files already.
    const std::string message(e.Message());
    // rfind(prefix, 0) == 0 tests for a leading prefix: a message that already starts with either
    // file name is passed on as it is, and any other gains the original's name.
    const bool named = message.rfind(shown + ": ", 0) == 0 || message.rfind(output + ": ", 0) == 0;
    throw PackError(named ? message : shown + ": " + message);
  }
  const auto after = tools::FileSize(into);
  // If either size could not be read, the byte count is unknown and packing stops.
  if (!before || !after) throw PackError(output + ": " + std::strerror(errno));
  return *after - *before;
}

void CheckExpands(const fs::path& compressed) {
  // TestExpansion reads the file named by this global, so it must be set before the call.
  compress::InFileName = Utf8FromPath(compressed);
  try {
    compress::TestExpansion();
  } catch (const host::Exception& e) {
    throw PackError(Utf8FromPath(compressed) + ": does not expand: " + std::string(e.Message()));
  }
}

}  // namespace

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path, std::uint64_t max_size) {
  const std::string shown = Utf8FromPath(path);
  const tools::InputFile file = tools::CheckInputFile(shown);
  if (!file.problem.empty()) throw PackError(shown + ": " + file.problem);
  if (file.kind != tools::FileKind::kRegular)
    throw PackError(shown + ": " + tools::NotRegular(file));
  // Checked before reading: a file too large is refused without holding it.
  if (file.size > max_size) {
    throw PackError(shown + ": " + std::to_string(file.size) + " bytes; at most " +
                    std::to_string(max_size) + " fit");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError(shown + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(file.size));
  // Fewer bytes than the checked size means the file shrank, and a further byte means it grew;
  // either way the bytes no longer match the size checked before.
  if (in.gcount() != static_cast<std::streamsize>(file.size) || in.peek() != EOF) {
    throw PackError(shown + ": changed while it was read");
  }
  return bytes;
}

FolderCheck CheckPayloadFolder(const fs::path& folder, std::optional<bool> pe32_installer) {
  // Each call uses a fresh checker, so no result carries over between calls.
  return FolderChecker(folder, pe32_installer).Run();
}

std::array<PayloadFile, kPayloadCount> PlannedPayload(const FolderCheck& checked) {
  std::array<PayloadFile, kPayloadCount> payload;
  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    const PayloadSource& source = checked.sources[i];
    // An original's compressed size is known only after PreparePayload compresses it, so the plan
    // counts just the container header for it.
    payload[i].size = source.original ? compress::HeaderSize : source.size;
  }
  return payload;
}

std::array<PayloadFile, kPayloadCount> PreparePayload(const FolderCheck& checked,
                                                      const std::string& compressed_path,
                                                      const std::string& output) {
  std::array<PayloadFile, kPayloadCount> payload;
  // Opened on the first original only, so a folder without originals creates no temporary file.
  tools::UniqueFile compressed;
  std::array<std::uint64_t, kPayloadCount> offsets{};
  std::uint64_t compressed_size = 0;
  for (std::size_t i = 0; i < kPayloadCount; ++i) {
    const PayloadSource& source = checked.sources[i];
    const bool is_compressed = setup_merlavox::kPayloadManifest[i].file_name.back() == '_';
    if (source.original) {
      std::string error;
      if (!compressed) {
        compressed = tools::OpenSharedFile(compressed_path, tools::FileAccess::kCreate, error);
        // The error is taken to begin with compressed_path; that prefix is cut off and output put
        // in its place, so the message names the file the user asked for.
        if (!compressed) throw PackError(output + error.substr(compressed_path.size()));
      }
      // Originals are appended one after another, and offsets keeps where each one starts.
      // Example: containers of 100 and 250 bytes get offsets 0 and 100, and compressed_size ends
      // at 350.
      offsets[i] = compressed_size;
      payload[i].size = CompressInto(source.path, source.size, compressed.get(), output);
      compressed_size += payload[i].size;
    } else {
      // A stored compressed file is test-expanded in full here, beyond the head checked earlier.
      if (is_compressed) CheckExpands(source.path);
      const std::string shown = Utf8FromPath(source.path);
      payload[i].data = FileBytes::Open(shown, shown);
      payload[i].size = source.size;
      // The opened file's size must still match the size FolderChecker saw, or the planned sizes
      // would no longer hold.
      if (payload[i].data->Size() != source.size) {
        throw PackError(shown + ": changed while it was read");
      }
    }
  }
  if (compressed) {
    // Flushed before reading back, so the ranges see every byte written through the stream.
    if (std::fflush(compressed.get()) != 0) throw PackError(output + ": " + std::strerror(errno));
    const auto all =
        std::make_shared<const FileBytes>(std::move(compressed), output, compressed_size);
    for (std::size_t i = 0; i < kPayloadCount; ++i) {
      if (checked.sources[i].original) {
        payload[i].data = std::make_shared<const ByteRange>(all, offsets[i], payload[i].size);
      }
    }
  }
  return payload;
}

}  // namespace merlavox_pack
