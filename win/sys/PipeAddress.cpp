// Pipe names to socket files and socket addresses.
#include "win/sys/PipeAddress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

namespace win::sys {

namespace {
constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
constexpr std::size_t kMaxPipeName = 256;
// With descriptor 12 and a 72-byte file the detour takes 14 + 2 + 1 + 72 = 89 bytes, under the 108
// of sun_path on Linux.
constexpr std::size_t kMaxSocketFile = 72;  // leaves room for "/proc/self/fd/N/" in sun_path
}  // namespace

DWORD ParsePipeName(const std::string& name, PipeAddress& address) {
  // The prefix has 9 characters, so a name of 9 or fewer has nothing after it and is refused.
  if (name.size() <= kPrefix.size() || !EqualsIgnoreCaseAscii(std::string_view(name).substr(0, kPrefix.size()), kPrefix)) {
    return ERROR_INVALID_NAME;
  }
  const std::string_view rest = std::string_view(name).substr(kPrefix.size());
  if (rest.size() > kMaxPipeName || rest.find('\\') != std::string_view::npos) return ERROR_INVALID_NAME;
  address.folder = RootPath() + "/pipes";
  address.file = ShortFileName(EncodeFileName(rest, true), kMaxSocketFile);
  // Built from the shortened file name, so that socket and lock stay a pair.
  address.lockPath = address.folder + "/" + address.file + ".lock";
  return ERROR_SUCCESS;
}

SocketPath::~SocketPath() {
  if (folderFd_ >= 0) close(folderFd_);
}

DWORD SocketPath::Make(const std::string& folder, const std::string& file) {
  addr_ = sockaddr_un{};
  addr_.sun_family = AF_UNIX;
  std::string path = folder + "/" + file;
  // The closing NUL must fit too, hence >=: on Linux 107 characters are the longest that go in
  // directly.
  if (path.size() >= sizeof addr_.sun_path) {
    // A repeated Make drops the earlier folder; if open then fails, folderFd_ is -1 and the
    // destructor closes nothing twice.
    if (folderFd_ >= 0) close(folderFd_);
    folderFd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) return ErrorFromErrno(errno);
    path = "/proc/self/fd/" + std::to_string(folderFd_) + "/" + file;
    if (path.size() >= sizeof addr_.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  }
  std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
  return ERROR_SUCCESS;
}

}  // namespace win::sys
