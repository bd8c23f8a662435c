// merlavox-pack: an installer from a stub and a folder of payload files,
// optionally signed, without a compiler.
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/replacing_output.h"
#include "tools/common/utf8_paths.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/payload_folder.h"
#include "tools/pack/signing.h"

namespace {

using merlavox_pack::PackError;
using tools::PathFromUtf8;

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

#ifdef _WIN32
#define SIGNER "signtool.exe (on PATH or in the Windows Kits folder)"
#else
#define SIGNER "osslsigncode"
#endif

const char kUsageText[] =
    "merlavox-pack " MERLAVOX_RELEASE_VERSION
    ", part of Merlavox\n"
    "usage: merlavox-pack --stub STUB.exe --payload DIR -o OUT.exe [-f]\n"
    "                     [--icon FILE.ico] [--version A.B.C.D]\n"
    "                     [--sign CERT.pfx --password-file F [--timestamp URL]]\n"
    "\n"
    "Writes OUT.exe: the stub (Setup_Merlavox-stub.exe of a Windows build) with\n"
    "the ten payload files of DIR as its resources. DIR holds each file by its\n"
    "payload name (Merlavox.ex_, Merlavox.ch_, Liesmich.txt, TrickTip.tx_,\n"
    "Vertrag.txt, eztw32.DL_, Beispiel.dbmvx, gdiplus.dl_, Setup.ex_, Setup.lst);\n"
    "for a compressed entry it may hold the original instead (Setup.exe for\n"
    "Setup.ex_), which is compressed on the way.\n"
    "\n"
    "  -f, --force         replace an existing OUT.exe\n"
    "  --icon FILE.ico     replace the program's icon\n"
    "  --version A.B.C.D   set the installer's file and product version\n"
    "  --sign CERT.pfx     sign with Authenticode (SHA-256) through " SIGNER
    ",\n"
    "                      the certificate's password read from --password-file F\n"
    "  --timestamp URL     have the signature timestamped by an RFC 3161 server\n"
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
  merlavox_pack::Signing signing;
  bool force = false;
};

int Run(const Options& o) {
  merlavox_pack::PackInput input;
  if (!o.force && tools::Exists(o.out)) throw PackError(o.out + ": exists; use -f to replace it");
  const bool signing = !o.signing.certificate.empty();
  if (signing) {
    // Unreadable files are found before the long work, not after it.
    for (const std::string& f : {o.signing.certificate, o.signing.password_file}) {
      merlavox_pack::ReadFileBytes(PathFromUtf8(f), 1u << 24);
    }
  }
  if (!o.version.empty()) {
    input.version = merlavox_pack::ParseVersionNumber(o.version);
    if (!input.version) throw PackError(o.version + ": not a version A.B.C.D (each 0 to 65535)");
  }
  input.stub = merlavox_pack::ReadFileBytes(PathFromUtf8(o.stub));
  if (!o.icon.empty()) input.icon = merlavox_pack::ReadFileBytes(PathFromUtf8(o.icon));

  // The private folder beside OUT exists from here on, so that an
  // interruption while the payload is compressed removes it too.
  tools::ReplacingOutput output;
  std::string error;
  if (!output.Create(o.out, "pack", error, tools::Staging::kFolder)) throw PackError(error);
  input.payload = merlavox_pack::GatherPayload(PathFromUtf8(o.payload));

  std::vector<std::uint8_t> packed;
  try {
    packed = merlavox_pack::PackInstaller(input);
  } catch (const PackError& e) {
    throw PackError(o.stub + ": " + e.what());
  }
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
    } else if (arg == "--version") {
      ok = value(o.version);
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
