// The server end of a pipe name: one listening Unix socket under root/pipes, owned by one server at a
// time (a second server of the same name is refused with 5, like a first instance that already exists).
// Accept blocks until a client comes; Close from another thread wakes it with 995.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "win/sys/PipeConnection.h"

namespace win {

enum class PipeAccess {
  Owner,     // this account (and root)
  Everyone,  // any local account; the server checks the peer's credentials itself
};

struct PipeServerOptions {
  PipeAccess access = PipeAccess::Owner;
  // A server run by root may admit one more account (the session's user); root stays admitted.
  std::optional<std::uint32_t> alsoUser;
  int backlog = 64;  // clients that may wait for Accept; one more gets 231 (all instances busy)
};

class PipeServer {
 public:
  static DWORD Create(const std::string& name, const PipeServerOptions& options, std::unique_ptr<PipeServer>& server);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // The connection of the next client, with its credentials; 995 once the server is closed.
  DWORD Accept(std::unique_ptr<PipeConnection>& connection);
  // Idempotent: the name (its socket and lock file) disappears at once and a blocked Accept returns,
  // so that another account may serve the name next, as a pipe's name is free once its server goes.
  void Close();

 private:
  PipeServer(int listenFd, int wakeFd, int lockFd, std::string socketPath, std::string lockPath);

  int listenFd_;
  int wakeFd_;
  int lockFd_;
  std::string socketPath_;
  std::string lockPath_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
};

}  // namespace win
