// Named mutexes: "Global\NAME" is machine-wide, "Local\NAME" and a bare name belong to the caller's
// session (in session 0 both are global). One lock file per mutex; every handle holds a shared lock on
// it, so the mutex exists while a handle is open anywhere and vanishes with the last, also when the
// holding process is killed. Files are 0600: another account's mutex gives access denied (5).
#pragma once

#include <memory>
#include <string>

#include "win/sys/SysErrors.h"
#include "win/types.h"

namespace win {

class NamedMutex {
 public:
  // error: 0 created, 183 it existed already (both with a handle); else 5, 87, 123 and no handle.
  // Ownership is given only to the creator that asks for it.
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool initialOwner, DWORD& error);
  // error 2 when no such mutex exists.
  static std::unique_ptr<NamedMutex> Open(const std::string& name, DWORD& error);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes ownership (recursively for this handle): WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  // Ownership belongs to the handle; use one handle from one thread at a time.
  DWORD Wait(DWORD timeoutMs);
  // false (ERROR_NOT_OWNER) when this handle does not own the mutex.
  bool Release();

 private:
  NamedMutex(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
  int owned_ = 0;
};

// The platform's calls; the result is null on failure, and the last error says why (183 with a handle).
std::unique_ptr<NamedMutex> CreateMutex(bool initialOwner, const char* name);
std::unique_ptr<NamedMutex> OpenMutex(DWORD access, const char* name);
BOOL ReleaseMutex(NamedMutex* mutex);
DWORD WaitForSingleObject(NamedMutex& mutex, DWORD timeoutMs);

}  // namespace win
