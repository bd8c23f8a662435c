// merlavox-pack: an installer from a stub and a folder of payload files,
// optionally signed, without a compiler.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/payload_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using merlavox_pack::PackError;

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

const char kUsageText[] =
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
    "  --version A.B.C.D   set the file and product version\n"
    "  --sign CERT.pfx     sign with Authenticode through osslsigncode, the\n"
    "                      certificate's password read from --password-file F\n"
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
  std::string stub, payload, out, icon, version, certificate, password_file, timestamp;
  bool force = false;
};

// A private folder beside OUT for the unsigned and the signed file; removed
// with whatever is left in it, so a failure leaves nothing behind.
class WorkFolder {
 public:
  explicit WorkFolder(const fs::path& out) {
    std::string pattern =
        (out.parent_path() / ("." + out.filename().string() + ".pack-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
      throw PackError(out.string() + ": cannot write beside it: " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw PackError(path.string() + ": " + std::strerror(errno));
  int failure = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) failure = errno;
  if (std::fflush(f) != 0 && !failure) failure = errno;
  if (std::fclose(f) != 0 && !failure) failure = errno;
  if (failure) throw PackError(path.string() + ": " + std::strerror(failure));
}

void Sign(const Options& o, const fs::path& in, const fs::path& out) {
  std::vector<std::string> args = {"osslsigncode", "sign",          "-pkcs12", o.certificate,
                                   "-readpass",    o.password_file, "-h",      "sha256"};
  if (!o.timestamp.empty()) {
    args.insert(args.end(), {"-ts", o.timestamp});
  }
  args.insert(args.end(), {"-in", in.string(), "-out", out.string()});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // osslsigncode reports success on standard output; only its errors are
  // of interest here, so its output goes to standard error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "osslsigncode", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw PackError("cannot run osslsigncode (Debian package osslsigncode): " +
                    std::string(std::strerror(spawned)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw PackError("osslsigncode: " + std::string(std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw PackError("signing with " + o.certificate + " failed (osslsigncode's messages above)");
  }
}

// Moves the finished file to OUT: without --force it never replaces one
// that appeared meanwhile.
void Publish(const fs::path& done, const fs::path& out, bool force) {
  if (force) {
    if (std::rename(done.c_str(), out.c_str()) != 0) {
      throw PackError(out.string() + ": " + std::strerror(errno));
    }
    return;
  }
  int result = renameat2(AT_FDCWD, done.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without that kind of rename: a hard link refuses an
    // existing name just as well; the work folder's copy goes with it.
    result = link(done.c_str(), out.c_str());
  }
  if (result != 0) {
    throw PackError(out.string() + ": " +
                    (errno == EEXIST ? std::string("exists; use -f to replace it")
                                     : std::string(std::strerror(errno))));
  }
}

int Run(const Options& o) {
  merlavox_pack::PackInput input;
  if (!o.force && fs::exists(fs::symlink_status(o.out))) {
    throw PackError(o.out + ": exists; use -f to replace it");
  }
  if (!o.certificate.empty()) {
    for (const std::string& f : {o.certificate, o.password_file}) {
      if (access(f.c_str(), R_OK) != 0) throw PackError(f + ": " + std::strerror(errno));
    }
  }
  if (!o.version.empty()) {
    input.version = merlavox_pack::ParseVersionNumber(o.version);
    if (!input.version) throw PackError(o.version + ": not a version A.B.C.D (each 0 to 65535)");
  }
  input.stub = merlavox_pack::ReadFileBytes(o.stub);
  if (!o.icon.empty()) input.icon = merlavox_pack::ReadFileBytes(o.icon);
  input.payload = merlavox_pack::GatherPayload(o.payload);

  std::vector<std::uint8_t> packed;
  try {
    packed = merlavox_pack::PackInstaller(input);
  } catch (const PackError& e) {
    throw PackError(o.stub + ": " + e.what());
  }
  const fs::path out(o.out);
  WorkFolder work(out);
  const fs::path unsigned_file = work.path() / "unsigned.exe";
  WriteFile(unsigned_file, packed);
  fs::path done = unsigned_file;
  if (!o.certificate.empty()) {
    done = work.path() / "signed.exe";
    Sign(o, unsigned_file, done);
  }
  Publish(done, out, o.force);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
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
      ok = value(o.certificate);
    } else if (arg == "--password-file") {
      ok = value(o.password_file);
    } else if (arg == "--timestamp") {
      ok = value(o.timestamp);
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
    if (!ok) return Usage(std::string(arg) + " needs a value");
  }
  if (o.stub.empty() || o.payload.empty() || o.out.empty()) {
    return Usage("--stub, --payload and -o are required");
  }
  if (o.certificate.empty() != o.password_file.empty()) {
    return Usage("--sign and --password-file go together");
  }
  if (!o.timestamp.empty() && o.certificate.empty()) return Usage("--timestamp needs --sign");
  try {
    return Run(o);
  } catch (const PackError& e) {
    std::fprintf(stderr, "merlavox-pack: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "merlavox-pack: out of memory\n");
  }
  return kFailed;
}
