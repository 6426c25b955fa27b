// The calling thread's account name and full name from the user database, by its file-system uid.
#include "win/sys/UserName.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "win/core/LastError.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorNoneMapped = 1332;

// The calling thread's entry in the user database; false when there is none.
bool OwnEntry(passwd& entry, std::vector<char>& scratch) {
  const long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  scratch.assign(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384, '\0');
  passwd* found = nullptr;
  return ::getpwuid_r(sys::FsUid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr;
}

}  // namespace

std::string GetUserFullName() {
  passwd entry{};
  std::vector<char> scratch;
  if (!OwnEntry(entry, scratch) || entry.pw_gecos == nullptr) return {};
  const std::string gecos = entry.pw_gecos;
  return gecos.substr(0, gecos.find(','));
}

BOOL GetUserName(char* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  passwd entry{};
  std::vector<char> scratch;
  if (!OwnEntry(entry, scratch) || entry.pw_name == nullptr) {
    SetLastError(kErrorNoneMapped);
    return FALSE;
  }
  const std::size_t need = std::strlen(entry.pw_name) + 1;
  if (buffer == nullptr || *size < need) {
    *size = static_cast<DWORD>(need);
    SetLastError(kErrorInsufficientBuffer);
    return FALSE;
  }
  std::memcpy(buffer, entry.pw_name, need);
  *size = static_cast<DWORD>(need);
  return TRUE;
}

}  // namespace win
