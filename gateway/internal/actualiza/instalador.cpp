// The last checks before an installer runs, and its start through the platform's processes.
#include "gateway/internal/actualiza/instalador.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "gateway/internal/actualiza/manifiesto.h"
#include "gateway/internal/wire/codec.h"
#include "win/core/LastError.h"
#include "win/core/UniqueFd.h"
#include "win/sys/Process.h"

namespace actualiza {

// Hashes a downloaded installer and starts it only if its folder, owner and content pass.
// IniciarInstalador opens the file once and uses that one descriptor for the ownership check, the
// hash and the start, so replacing the name in between does not change what is run. Sha256Fd reads
// by explicit offset and leaves the descriptor's own position where it was.
wire::Result<std::string> Sha256Fd(int fd, std::int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return wire::Error::New("sha256");
  std::uint8_t buf[32768];
  std::int64_t total = 0;
  while (true) {
    // total doubles as the next offset, so short reads simply continue where they stopped, and a
    // retry after EINTR repeats the same offset.
    const ssize_t n = ::pread(fd, buf, sizeof buf, total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wire::Error::Sys("read", errno);
    }
    if (n == 0) break;
    total += n;
    // Tested before the block is hashed: a file of exactly limit bytes passes, one byte more is
    // refused, and a growing file cannot keep the loop going.
    if (total > limit) return wire::Error::New("el instalador es demasiado grande");
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) != 1) return wire::Error::New("sha256");
  }
  std::uint8_t digest[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != sizeof digest) return wire::Error::New("sha256");
  return wire::EncodeHex(digest);
}

wire::Error IniciarInstalador(const std::string& path, const std::string& sha, const std::vector<std::string>& args,
                              bool elevado, const std::function<void()>& afterCheck) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir {};
  // lstat does not follow a link in the last component, so a link to a directory fails S_ISDIR
  // below.
  if (::lstat(folder.c_str(), &dir) != 0) return wire::Error::Sys("lstat " + folder, errno);
  // 077 covers every group and other permission: 0700 & 077 is 0 and passes, while 0750 & 077 is
  // 050 and is refused.
  if (!S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() || (dir.st_mode & 077) != 0) {
    return wire::Error::New("la carpeta " + folder + " no es privada; no se ejecuta el instalador");
  }
  // O_NOFOLLOW makes the open fail if the last component is a link.
  win::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return wire::Error::Sys("open " + path, errno);
  struct stat file {};
  // fstat asks about the open descriptor, not the name, so the answer belongs to the file that is
  // hashed next.
  if (::fstat(fd.get(), &file) != 0) return wire::Error::Sys("stat " + path, errno);
  if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
    return wire::Error::New(path + " no es un archivo propio; no se ejecuta el instalador");
  }
  auto hash = Sha256Fd(fd.get(), kMaxInstaller);
  if (!hash) return hash.error();
  // A plain text comparison: sha must be lower-case hex, as EncodeHex's result is and as
  // Manifiesto::Validar demands.
  if (*hash != sha) return wire::Error::New("el instalador cambió después de verificarlo; no se ejecuta");

  if (afterCheck) afterCheck();

  win::ProcessStart start;
  // fd closes itself when this function returns, so it must stay in scope until Start has
  // finished.
  start.imageFd = fd.get();
  if (elevado) {
    start.program = kPkexec;
    start.args = {kInstaladorFd};
    // The installer's path comes first, because pkexec takes its first operand as the program and
    // passes the rest to it.
    start.args.insert(start.args.end(), args.begin(), args.end());
  } else {
    start.program = path;
    start.args = args;
    start.runImageFd = true;
  }
  start.workingFolder = folder;
  win::Process process;
  if (const win::DWORD code = process.Start(start); code != 0) {
    std::string why = win::FormatMessageText(code);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return wire::Error::New("no se pudo iniciar el instalador: " + why);
  }
  return {};  // not waited for: the installer outlives this call
}

}  // namespace actualiza
