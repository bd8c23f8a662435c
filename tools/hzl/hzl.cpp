// hzl: make, expand and check "!HZL" compressed files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compress_file.h"
#include "compress/container.h"
#include "compress/expand.h"
#include "host/host.h"
#include "tools/common/file_streams.h"
#include "tools/common/input_file.h"
#include "tools/common/progress.h"
#include "tools/common/replacing_output.h"
#include "tools/common/utf8_paths.h"
#include "tools/hzl/counting_services.h"

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;
#ifdef _WIN32
constexpr const char* kPathSeparators = "/\\:";
#else
constexpr const char* kPathSeparators = "/";
#endif

const char kUsageText[] =
    "hzl " MERLAVOX_RELEASE_VERSION
    ", part of Merlavox\n"
    "usage: hzl c [--fast] [-f] IN [OUT]   compress IN into OUT; without OUT, into\n"
    "                                      IN's name with its last character\n"
    "                                      replaced by '_' (Setup.exe -> Setup.ex_)\n"
    "       hzl x [-f] IN OUT              expand the compressed file IN into OUT\n"
    "       hzl t FILE...                  check that each FILE expands, writing\n"
    "                                      nothing\n"
    "       hzl --help                     show this text\n"
    "       hzl --version                  show the version\n"
    "\n"
    "-f replaces an existing OUT. Compressed files begin with \"!HZL\" and the\n"
    "expanded length, followed by an LZHUF code stream (LZSS with adaptive Huffman\n"
    "coding, a 4096-byte window). c uses a cost-based parse; --fast uses greedy\n"
    "longest matches instead. x and t call a file damaged whose code stream ends\n"
    "before the expanded length is reached. On a terminal c and x show how far\n"
    "they have come. A failed command leaves no partial output and OUT as it was.\n"
    "Exit codes: 0 success, 1 failure, 2 usage error.\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "hzl: %s\nrun 'hzl --help' for usage\n", problem);
  return kUsage;
}

int Failure(const std::string& line) {
  std::fprintf(stderr, "hzl: %s\n", line.c_str());
  return kFailed;
}

// IN's name with its last character replaced by '_', as the setup programs
// expect compressed files to be named (Setup.exe -> Setup.ex_).
bool DefaultOutputName(const std::string& in, std::string& out, std::string& problem) {
  const auto slash = in.find_last_of(kPathSeparators);
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (in.size() <= base) {
    problem = in + ": names no file";
    return false;
  }
  out = in;
  out.back() = '_';
  if (out == in) {
    problem = in + ": already ends in '_'; name the output";
    return false;
  }
  return true;
}

// The arguments of c and x after the command: options anywhere, "--" ends
// them, everything else is a name.
struct Arguments {
  bool fast = false;   // c only
  bool force = false;  // -f
  std::vector<std::string> names;
};

// Returns -1 when the command goes on, else its exit code: help was shown
// or the arguments are wrong.
int ParseArguments(const std::vector<std::string>& args, bool takes_fast, Arguments& parsed) {
  bool options_done = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      parsed.names.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (takes_fast && arg == "--fast") {
      parsed.fast = true;
    } else if (arg == "-f" || arg == "--force") {
      parsed.force = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else {
      return Usage(("unknown option " + std::string(arg)).c_str());
    }
  }
  return -1;
}

// Closes a stdio file on every way out.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A regular file's size goes into the header before the first byte is read,
// and the file must keep it. A pipe or a device tells its size only at its
// end, and so does a regular file that says it is empty: the files of /proc
// do, and hold bytes all the same.
bool HasKnownSize(const tools::InputFile& file) {
  return file.kind == tools::FileKind::kRegular && file.size > 0;
}

// The source and the sink name their files in what they raise; what the
// container writer says is about the input.
std::string AboutInput(const std::string& in, const std::string& out, const std::string& message) {
  if (message.starts_with(in + ": ") || message.starts_with(out + ": ")) return message;
  return in + ": " + message;
}

// Streams IN through the encoder into the output's temporary file; false
// with error when it could not be made whole.
bool WriteCompressed(const std::string& in, const tools::InputFile& file, bool fast,
                     tools::ReplacingOutput& output, const std::string& out, std::string& error) {
  const File input(tools::OpenFile(in, "rb"));
  if (!input) {
    error = in + ": " + std::strerror(errno);
    return false;
  }
  File written(output.OpenTemporary(error));
  if (!written) return false;
  tools::FileSource source(input.get(), in);
  tools::FileSink sink(written.get(), out);

  lzh::PackOptions options;
  options.fast = fast;
  const bool sized = HasKnownSize(file);
  tools::Progress progress("hzl", in);
  // Of an input of unknown size there is no share done to show.
  if (sized) {
    options.progress = [&](std::size_t done, std::size_t total) { progress.Update(done, total); };
  }
  try {
    if (sized) {
      compress::CompressToContainer(source, file.size, sink, options);
    } else {
      const std::uint64_t size = compress::CompressToContainer(source, sink, options);
      // The header went out with a placeholder; the length goes over it.
      if (std::fseek(written.get(), 0, SEEK_SET) != 0) {
        error = out + ": " + std::strerror(errno);
        return false;
      }
      const auto header = compress::ContainerHeader(static_cast<std::uint32_t>(size));
      sink.Write(header.data(), header.size());
    }
  } catch (const host::Exception& e) {
    error = AboutInput(in, out, std::string(e.Message()));
    return false;
  }
  // The last buffered bytes go out here, so a full disk may show only now.
  if (std::fclose(written.release()) != 0) {
    error = out + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int Compress(const std::vector<std::string>& args) {
  Arguments parsed;
  if (const int done = ParseArguments(args, true, parsed); done >= 0) return done;
  const bool fast = parsed.fast, force = parsed.force;
  const std::vector<std::string>& names = parsed.names;
  if (names.empty() || names.size() > 2) return Usage("c takes IN and an optional OUT");
  const std::string& in = names[0];
  std::string out, error;
  if (names.size() == 2) {
    out = names[1];
  } else if (!DefaultOutputName(in, out, error)) {
    return Usage(error.c_str());
  }
  if (!force && tools::Exists(out)) return Failure(out + ": exists; use -f to replace it");

  const tools::InputFile file = tools::CheckInputFile(in);
  if (!file.problem.empty()) return Failure(in + ": " + file.problem);
  // Refused from its size alone, before anything is read or made.
  if (HasKnownSize(file) && file.size > compress::MaxExpandedLength) {
    return Failure(in + ": 2 GiB or more (" + std::to_string(file.size) +
                   " bytes); a compressed file holds at most 2147483647 bytes");
  }
  tools::ReplacingOutput output;
  if (!output.Create(out, "hzl", error)) return Failure(error);
  try {
    if (!WriteCompressed(in, file, fast, output, out, error)) return Failure(error);
  } catch (const std::bad_alloc&) {
    return Failure(in + ": out of memory");
  }
  if (!output.Commit(force ? tools::Replace::kExisting : tools::Replace::kNever, error)) {
    return Failure(error);
  }
  return kOk;
}

// Why IN cannot be expanded, found before the driver opens it: the
// driver's own texts ("Inputfile ... not found", "ERROR READING") are the
// bootstrapper's and do not tell a locked file from a missing or an empty
// one. A FIFO or a device is left to the driver, which reads it as it comes.
std::string InputProblem(const std::string& in) {
  const tools::InputFile file = tools::CheckInputFile(in);
  return file.problem.empty() ? tools::CompressedFileProblem(in, file) : file.problem;
}

// The driver names the file it writes, which is the temporary one; the user
// knows only OUT.
std::string NamingTarget(std::string message, const std::string& temp, const std::string& out) {
  for (auto at = message.find(temp); at != std::string::npos; at = message.find(temp, at)) {
    message.replace(at, temp.size(), out);
    at += out.size();
  }
  return message;
}

// The expanded length that a regular file's header names; 0 when there is
// none to show progress against.
std::uint64_t ExpandedLength(const std::string& in) {
  if (tools::CheckInputFile(in).kind != tools::FileKind::kRegular) return 0;
  std::vector<std::uint8_t> head;
  std::string error;
  if (!tools::ReadFileHead(in, 8, head, error) || head.size() < 8) return 0;
  const auto length = static_cast<std::int32_t>(compress::LoadLittleEndian32(head.data() + 4));
  return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

int Expand(const std::vector<std::string>& args) {
  Arguments parsed;
  if (const int done = ParseArguments(args, false, parsed); done >= 0) return done;
  const bool force = parsed.force;
  const std::vector<std::string>& names = parsed.names;
  if (names.size() != 2) return Usage("x takes IN and OUT");
  const std::string& in = names[0];
  const std::string& out = names[1];
  // Even with -f: the expansion would read what it is replacing.
  if (tools::SameFile(in, out)) return Failure(in + " and " + out + " are the same file");
  if (!force && tools::Exists(out)) return Failure(out + ": exists; use -f to replace it");
  if (const std::string problem = InputProblem(in); !problem.empty()) {
    return Failure(in + ": " + problem);
  }

  std::string error;
  tools::ReplacingOutput output;
  if (!output.Create(out, "hzl", error)) return Failure(error);
  compress::InFileName = in;
  compress::OutFileName = output.TemporaryPath();
  // The progress counts the bytes written against the length the header
  // names; a FIFO's header is not read ahead, since that would take it
  // from the driver.
  tools::Progress progress("hzl", in);
  const std::uint64_t expanded = ExpandedLength(in);
  hzl::CountingServices counting(host::Current(), [&](std::uint64_t written) {
    if (expanded > 0) {
      progress.Update(static_cast<std::size_t>(std::min(written, expanded)),
                      static_cast<std::size_t>(expanded));
    }
  });
  try {
    const host::InstallScope installed(counting);
    compress::RunCompleteExpansion();
  } catch (const host::Exception& e) {
    progress.Clear();
    return Failure(NamingTarget(std::string(e.Message()), output.TemporaryPath(), out));
  } catch (const std::bad_alloc&) {
    progress.Clear();
    return Failure("out of memory");
  }
  progress.Clear();
  if (!output.Commit(force ? tools::Replace::kExisting : tools::Replace::kNever, error))
    return Failure(error);
  return kOk;
}

int Test(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage("t takes one or more files");
  int result = kOk;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (const std::string problem = InputProblem(args[i]); !problem.empty()) {
      std::printf("%s: %s\n", args[i].c_str(), problem.c_str());
      result = kFailed;
      continue;
    }
    compress::InFileName = args[i];
    try {
      compress::TestExpansion();
      std::printf("%s: ok\n", args[i].c_str());
    } catch (const host::Exception& e) {
      std::printf("%s: %s\n", args[i].c_str(), std::string(e.Message()).c_str());
      result = kFailed;
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tools::Utf8Arguments(argc, argv);
  if (args.size() < 2) return Usage("no command");
  const std::string_view command = args[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (command == "--version") {
    std::puts("hzl " MERLAVOX_RELEASE_VERSION);
    return kOk;
  }
  if (command == "c") return Compress(args);
  if (command == "x") return Expand(args);
  if (command == "t") return Test(args);
  return Usage(("unknown command " + std::string(command)).c_str());
}
