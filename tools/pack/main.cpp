// merlavox-pack: an installer from a stub and a folder of payload files,
// optionally signed, without a compiler.
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/replacing_output.h"
#include "tools/common/utf8_paths.h"
#include "tools/pack/icon_group.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/payload_folder.h"
#include "tools/pack/signing.h"

namespace {

using merlavox_pack::PackError;
using tools::PathFromUtf8;

constexpr int kOk = 0, kFailed = 1, kUsage = 2;
// Far above what each really is (a stub about 100 KB, an icon a few
// hundred), so that a wrong file is refused before it is read whole.
constexpr std::uint64_t kMaxStubSize = 64u << 20;
constexpr std::uint64_t kMaxIconSize = 16u << 20;
constexpr std::uint64_t kMaxKeyFileSize = 16u << 20;

#ifdef _WIN32
#define SIGNER "signtool.exe"
#else
#define SIGNER "osslsigncode"
#endif

const char kUsageText[] =
    "merlavox-pack " MERLAVOX_RELEASE_VERSION
    ", part of Merlavox\n"
    "usage: merlavox-pack --stub STUB.exe --payload DIR -o OUT.exe [-f] [options]\n"
    "       merlavox-pack --help | --version\n"
    "\n"
    "Writes OUT.exe: the stub (stubs/Setup_Merlavox-stub-win32.exe of the kit, or\n"
    "-win64 for 64-bit Windows) with the ten payload files of DIR as its\n"
    "resources. DIR holds each file by its payload name (Merlavox.ex_,\n"
    "Merlavox.ch_, Liesmich.txt, TrickTip.tx_, Vertrag.txt, eztw32.DL_,\n"
    "Beispiel.dbmvx, gdiplus.dl_, Setup.ex_, Setup.lst) and nothing else; for a\n"
    "compressed entry it may hold the original instead (Setup.exe for Setup.ex_),\n"
    "which is compressed on the way. Every input is checked before any work.\n"
    "\n"
    "  -f, --force            replace an existing OUT.exe\n"
    "  --icon FILE.ico        replace the program's icon\n"
    "  --version A.B.C.D      set the installer's file and product version\n"
    "  --version-string KEY=VALUE\n"
    "                         set a string of the version block (ProductName,\n"
    "                         CompanyName, FileDescription, LegalCopyright, ...);\n"
    "                         may be given more than once\n"
    "  --sign CERT.pfx        sign with Authenticode (SHA-256) through " SIGNER
    "\n"
    "    --password-file F    the certificate's password, the file's first line\n"
    "  --timestamp URL        have the signature timestamped by an RFC 3161 server\n"
    "\n"
    "A failed run leaves no OUT.exe behind. Exit codes: 0 success, 1 failure,\n"
    "2 usage error.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "merlavox-pack: %s\nrun 'merlavox-pack --help' for usage\n",
               problem.c_str());
  return kUsage;
}

struct Options {
  std::string stub, payload, out, icon, version;
  std::vector<std::string> version_strings;
  merlavox_pack::Signing signing;
  bool force = false;
};

// Everything wrong with the inputs, found before any long work and said in
// one message, so that one run shows the user every mistake.
class Problems {
 public:
  void Add(const std::string& where, const std::string& what) {
    lines_.push_back(where + ": " + what);
  }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  template <typename F>
  void Check(const std::string& where, F&& check) {
    try {
      check();
    } catch (const PackError& e) {
      Add(where, e.what());
    }
  }
  bool empty() const { return lines_.empty(); }
  // One line for one problem, as every failure is; a list for more.
  std::string Message() const {
    if (lines_.size() == 1) return lines_.front();
    std::string message = std::to_string(lines_.size()) + " problems; nothing was written:";
    for (const std::string& line : lines_) message += "\n  " + line;
    return message;
  }
  std::vector<std::string>& lines() { return lines_; }

 private:
  std::vector<std::string> lines_;
};

int Run(const Options& o) {
  Problems problems;
  merlavox_pack::PackInput input;
  if (!o.force && tools::Exists(o.out)) problems.Add(o.out, "exists; use -f to replace it");
  if (!o.version.empty()) {
    input.version = merlavox_pack::ParseVersionNumber(o.version);
    if (!input.version) problems.Add(o.version, "not a version A.B.C.D (each 0 to 65535)");
  }
  for (const std::string& text : o.version_strings) {
    auto parsed = merlavox_pack::ParseVersionString(text);
    if (parsed) {
      input.version_strings.push_back(std::move(*parsed));
    } else {
      problems.Add(text, "not KEY=VALUE in UTF-8 (--version-string)");
    }
  }

  std::optional<bool> pe32_installer;
  std::vector<merlavox_pack::Resource> stub_resources;
  problems.Check(o.stub, [&] {
    input.stub = merlavox_pack::ReadFileBytes(PathFromUtf8(o.stub), kMaxStubSize);
    const merlavox_pack::PeImage pe = merlavox_pack::ReadPeImage(input.stub);
    if (pe.Directory(merlavox_pack::kResourceDirectory).address != 0) {
      stub_resources = merlavox_pack::ReadResources(pe);
    }
    merlavox_pack::CheckStub(pe, stub_resources);
    pe32_installer = !pe.pe32_plus;
  });
  if (!o.icon.empty()) {
    bool usable = false;
    problems.Check(o.icon, [&] {
      input.icon = merlavox_pack::ReadFileBytes(PathFromUtf8(o.icon), kMaxIconSize);
      merlavox_pack::CheckIconFile(*input.icon);
      usable = true;
    });
    // The stub must have the group to replace; tried on a copy.
    if (pe32_installer && usable) {
      problems.Check(o.stub, [&] {
        std::vector<merlavox_pack::Resource> trial = stub_resources;
        merlavox_pack::ReplaceIconGroup(trial, merlavox_pack::kIconGroup, *input.icon);
      });
    }
  }
  if (!o.signing.certificate.empty()) {
    for (const std::string& f : {o.signing.certificate, o.signing.password_file}) {
      problems.Check(f, [&] { merlavox_pack::ReadFileBytes(PathFromUtf8(f), kMaxKeyFileSize); });
    }
  }
  merlavox_pack::FolderCheck folder =
      merlavox_pack::CheckPayloadFolder(PathFromUtf8(o.payload), pe32_installer);
  for (std::string& line : folder.problems) problems.Add(std::move(line));
  for (const std::string& warning : folder.warnings) {
    std::fprintf(stderr, "merlavox-pack: warning: %s\n", warning.c_str());
  }
  if (!problems.empty()) throw PackError(problems.Message());

  // The private folder beside OUT exists from here on, so that an
  // interruption while the payload is compressed removes it too.
  tools::ReplacingOutput output;
  std::string error;
  if (!output.Create(o.out, "pack", error, tools::Staging::kFolder)) throw PackError(error);
  input.payload = merlavox_pack::GatherPayload(folder);

  std::vector<std::uint8_t> packed;
  try {
    packed = merlavox_pack::PackInstaller(input);
  } catch (const PackError& e) {
    throw PackError(o.stub + ": " + e.what());
  }
  const bool signing = !o.signing.certificate.empty();
  if (signing && merlavox_pack::kSignerMakesNewFile) {
    if (!output.WriteScratch(packed, error)) throw PackError(error);
    merlavox_pack::SignFile(o.signing, output.ScratchPath(), output.TemporaryPath());
  } else {
    if (!output.Write(packed, error)) throw PackError(error);
    if (signing) merlavox_pack::SignFile(o.signing, output.TemporaryPath(), output.TemporaryPath());
  }
  if (!output.Commit(o.force ? tools::Replace::kExisting : tools::Replace::kNever, error)) {
    throw PackError(error);
  }
  std::printf("merlavox-pack: wrote %s%s\n", o.out.c_str(), signing ? ", signed" : "");
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tools::Utf8Arguments(argc, argv);
  Options o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "-f" || arg == "--force") {
      o.force = true;
    } else if (arg == "--stub") {
      ok = value(o.stub);
    } else if (arg == "--payload") {
      ok = value(o.payload);
    } else if (arg == "-o" || arg == "--output") {
      ok = value(o.out);
    } else if (arg == "--icon") {
      ok = value(o.icon);
    } else if (arg == "--version" && args.size() == 2) {
      // Alone it asks for the tool's version; with a value it sets the
      // installer's.
      std::puts("merlavox-pack " MERLAVOX_RELEASE_VERSION);
      return kOk;
    } else if (arg == "--version") {
      ok = value(o.version);
    } else if (arg == "--version-string") {
      ok = value(o.version_strings.emplace_back());
    } else if (arg == "--sign") {
      ok = value(o.signing.certificate);
    } else if (arg == "--password-file") {
      ok = value(o.signing.password_file);
    } else if (arg == "--timestamp") {
      ok = value(o.signing.timestamp);
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
    if (!ok) return Usage(std::string(arg) + " needs a value");
  }
  if (o.stub.empty() || o.payload.empty() || o.out.empty()) {
    return Usage("--stub, --payload and -o are required");
  }
  if (o.signing.certificate.empty() != o.signing.password_file.empty()) {
    return Usage("--sign and --password-file go together");
  }
  if (!o.signing.timestamp.empty() && o.signing.certificate.empty())
    return Usage("--timestamp needs --sign");
  try {
    return Run(o);
  } catch (const PackError& e) {
    std::fprintf(stderr, "merlavox-pack: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "merlavox-pack: out of memory\n");
  }
  return kFailed;
}
