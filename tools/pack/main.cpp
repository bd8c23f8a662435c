// merlavox-pack: an installer from a stub and a folder of payload files,
// optionally signed, without a compiler.
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/replacing_output.h"
#include "tools/common/utf8_paths.h"
#include "tools/pack/icon_group.h"
#include "tools/pack/installer_files.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/payload_folder.h"
#include "tools/pack/pe_writer.h"
#include "tools/pack/signature_check.h"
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
    "\n"
    "Signing (Authenticode, SHA-256), one way of these:\n"
#ifdef _WIN32
    "  --thumbprint SHA1      with a certificate of the user's store (a token's,\n"
    "                         whose driver asks for its PIN), through signtool.exe\n"
#else
    "  --pkcs11-module LIB.so --key 'pkcs11:...' --cert CERT.pem\n"
    "                         with a key on a token or HSM through PKCS#11\n"
    "                         (osslsigncode); the PIN from --password-file F\n"
#endif
    "  --sign-command 'CMD'   with any signer: CMD runs with %1 standing for the\n"
    "                         finished installer, which it signs in place\n"
    "  --sign CERT.pfx --password-file F\n"
    "                         from a .pfx file (test certificates) through\n"
    "                         " SIGNER
    "\n"
    "  --password-file F      the password or PIN: the file's first line\n"
    "  --timestamp URL        have an RFC 3161 server timestamp the signature\n"
    "The signed file is read back and checked before it is published.\n"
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
  std::string pfx, pem;  // --sign and --cert, both signing.certificate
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
      // A file's own failures name it already.
      const std::string what = e.what();
      if (what.rfind(where + ": ", 0) == 0) {
        Add(what);
      } else {
        Add(where, what);
      }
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

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The thumbprint as signtool takes it: the digits alone.
std::string ThumbprintDigits(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (IsHexDigit(c)) digits += c;
  }
  return digits;
}

// The thumbprint as the certificate's details show it, spaces allowed
// (and the invisible mark that the Windows dialog puts before it).
bool IsThumbprint(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\x8E") == 0) {
      i += 2;
    } else if (!IsHexDigit(text[i]) && text[i] != ' ') {
      return false;
    }
  }
  return ThumbprintDigits(text).size() == 40;
}

// What is wrong with the choice of signing options; empty when nothing.
std::string SigningUsageProblem(const Options& o) {
  const merlavox_pack::Signing& s = o.signing;
  const int ways =
      !o.pfx.empty() + !s.pkcs11_module.empty() + !s.thumbprint.empty() + !s.command.empty();
  if (ways > 1) {
    return "--sign, --pkcs11-module, --thumbprint and --sign-command are ways to sign; choose one";
  }
#ifdef _WIN32
  if (!s.pkcs11_module.empty()) {
    return "--pkcs11-module is for Linux; on Windows a token's driver shows its certificate in "
           "the store: use --thumbprint";
  }
#else
  if (!s.thumbprint.empty()) {
    return "--thumbprint is for Windows; on Linux a token's key is reached through "
           "--pkcs11-module";
  }
#endif
  if (!s.pkcs11_module.empty() && (s.key.empty() || o.pem.empty())) {
    return "--pkcs11-module needs --key and --cert";
  }
  if ((!s.key.empty() || !o.pem.empty()) && s.pkcs11_module.empty()) {
    return "--key and --cert go with --pkcs11-module";
  }
  if (!o.pfx.empty() && s.password_file.empty()) return "--sign needs --password-file";
  if (!s.password_file.empty() && o.pfx.empty() && s.pkcs11_module.empty()) {
    return "--password-file goes with --sign or --pkcs11-module";
  }
  if (!s.timestamp.empty() && (ways == 0 || !s.command.empty())) {
    return "--timestamp goes with --sign, --pkcs11-module or --thumbprint (a signing command "
           "asks for its own timestamp)";
  }
  if (!s.command.empty() && s.command.find("%1") == std::string::npos) {
    return "--sign-command needs %1 where the installer's path goes";
  }
  return "";
}

// The installer of these parts, planned: an image too large for the
// stub's kind is the payload folder's fault, anything else the stub's.
merlavox_pack::InstallerPlan Plan(
    const Options& o, const merlavox_pack::PeImage& stub,
    const std::vector<merlavox_pack::Resource>& kept,
    const std::array<merlavox_pack::PayloadFile, merlavox_pack::kPayloadCount>& payload) {
  try {
    return merlavox_pack::PlanPackedInstaller(stub, kept, payload);
  } catch (const merlavox_pack::ImageTooLarge& e) {
    throw PackError(o.payload + ": " + e.what());
  } catch (const PackError& e) {
    throw PackError(o.stub + ": " + e.what());
  }
}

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
  std::optional<merlavox_pack::PeImage> stub;
  std::vector<merlavox_pack::Resource> stub_resources;
  problems.Check(o.stub, [&] {
    input.stub = merlavox_pack::ReadFileBytes(PathFromUtf8(o.stub), kMaxStubSize);
    merlavox_pack::PeImage pe = merlavox_pack::ReadPeImage(input.stub);
    if (pe.Directory(merlavox_pack::kResourceDirectory).address != 0) {
      stub_resources = merlavox_pack::ReadResources(pe);
    }
    merlavox_pack::CheckStub(pe, stub_resources);
    pe32_installer = !pe.pe32_plus;
    stub = std::move(pe);
  });
  // Whether the stub takes the icon, so that the installer can be planned.
  bool icon_fits = o.icon.empty();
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
        icon_fits = true;
      });
    }
  }
  for (const std::string& f :
       {o.signing.certificate, o.signing.password_file, o.signing.pkcs11_module}) {
    if (f.empty()) continue;
    problems.Check(f, [&] { merlavox_pack::ReadFileBytes(PathFromUtf8(f), kMaxKeyFileSize); });
  }
  if (!o.signing.key.empty() && o.signing.key.rfind("pkcs11:", 0) != 0) {
    problems.Add(o.signing.key, "not a PKCS#11 URI (pkcs11:token=...;object=...)");
  }
  if (!o.signing.thumbprint.empty() && !IsThumbprint(o.signing.thumbprint)) {
    problems.Add(o.signing.thumbprint,
                 "not a certificate thumbprint (40 hexadecimal digits: the SHA-1 hash that the "
                 "certificate's details show)");
  }
  merlavox_pack::FolderCheck folder =
      merlavox_pack::CheckPayloadFolder(PathFromUtf8(o.payload), pe32_installer);
  for (std::string& line : folder.problems) problems.Add(std::move(line));
  for (const std::string& warning : folder.warnings) {
    std::fprintf(stderr, "merlavox-pack: warning: %s\n", warning.c_str());
  }
  // The installer planned from the files' sizes, before any is read: a
  // payload that no image of the stub's kind can hold is refused now.
  std::vector<merlavox_pack::Resource> kept;
  if (stub && icon_fits) {
    try {
      kept = merlavox_pack::InstallerResources(*stub, input);
      Plan(o, *stub, kept, merlavox_pack::PlannedPayload(folder));
    } catch (const PackError& e) {
      const std::string what = e.what();
      problems.Add(what.rfind(o.stub + ": ", 0) == 0 || what.rfind(o.payload + ": ", 0) == 0
                       ? what
                       : o.stub + ": " + what);
    }
  }
  if (!problems.empty()) throw PackError(problems.Message());

  // The private folder beside OUT exists from here on, so that an
  // interruption while the payload is compressed or written removes it
  // with everything in it.
  tools::ReplacingOutput output;
  std::string error;
  if (!output.Create(o.out, "pack", error, tools::Staging::kFolder)) throw PackError(error);
  const bool signing = o.signing.Wanted();
  // When signing, the file as packed is kept apart from what the signer
  // leaves, so that one is checked against the other.
  const std::string& packed = signing ? output.ScratchPath() : output.TemporaryPath();
  {
    const merlavox_pack::InstallerPlan plan =
        Plan(o, *stub, kept,
             merlavox_pack::PreparePayload(folder, output.FolderFile("compressed"), o.out));
    merlavox_pack::FileOutput out(packed, o.out);
    merlavox_pack::WriteInstaller(plan, out);
    out.Close();
  }
  if (signing) {
    if (o.signing.MakesNewFile()) {
      merlavox_pack::SignFile(o.signing, packed, output.TemporaryPath());
    } else {
      merlavox_pack::FileOutput copy(output.TemporaryPath(), o.out);
      merlavox_pack::Copy(*merlavox_pack::FileBytes::Open(packed, o.out), copy);
      copy.Close();
      merlavox_pack::SignFile(o.signing, output.TemporaryPath(), output.TemporaryPath());
    }
    // The signer is another program: what it left is read back and checked
    // before anyone can take it for the installer.
    std::shared_ptr<merlavox_pack::FileBytes> signed_file;
    try {
      signed_file = merlavox_pack::FileBytes::Open(output.TemporaryPath(), o.out);
    } catch (const PackError& e) {
      throw PackError(o.signing.SignerName() + " left no file to publish (" + e.what() + ")");
    }
    merlavox_pack::CheckSignedCopy(*merlavox_pack::FileBytes::Open(packed, o.out), *signed_file,
                                   o.signing.SignerName());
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
      ok = value(o.pfx);
    } else if (arg == "--cert") {
      ok = value(o.pem);
    } else if (arg == "--pkcs11-module") {
      ok = value(o.signing.pkcs11_module);
    } else if (arg == "--key") {
      ok = value(o.signing.key);
    } else if (arg == "--thumbprint") {
      ok = value(o.signing.thumbprint);
    } else if (arg == "--sign-command") {
      ok = value(o.signing.command);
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
  if (const std::string problem = SigningUsageProblem(o); !problem.empty()) return Usage(problem);
  o.signing.certificate = o.pfx.empty() ? o.pem : o.pfx;
  if (IsThumbprint(o.signing.thumbprint)) {
    o.signing.thumbprint = ThumbprintDigits(o.signing.thumbprint);
  }
  try {
    return Run(o);
  } catch (const PackError& e) {
    std::fprintf(stderr, "merlavox-pack: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "merlavox-pack: out of memory\n");
  }
  return kFailed;
}
