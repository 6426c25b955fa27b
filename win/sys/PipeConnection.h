// One end of a named-pipe conversation (`\\.\pipe\NAME`): a byte stream both ways. Read and Write block
// until done; Close from another thread wakes them with 995. A vanished peer gives 109 (broken pipe).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "win/sys/SysErrors.h"
#include "win/types.h"

namespace win {

struct PipeCredentials {
  DWORD pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

class PipeConnection {
 public:
  PipeConnection(int fd, bool serverSide, PipeCredentials peer);
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Up to `size` bytes, at least one (0 bytes only for size 0).
  DWORD Read(void* buf, DWORD size, DWORD* got);
  // All `size` bytes; *written counts what went out, also on failure.
  DWORD Write(const void* buf, DWORD size, DWORD* written = nullptr);
  // Bytes waiting to be read (PeekNamedPipe); 109 when nothing waits and the peer is gone.
  DWORD Peek(DWORD* available);
  void Close();

  // The other end as the kernel saw it when it connected: the client for a server's connection, the
  // server for a client's.
  const PipeCredentials& Peer() const { return peer_; }
  DWORD ServerProcessId() const;
  DWORD ClientProcessId() const;

 private:
  DWORD Await(short events);

  int fd_;
  bool serverSide_;
  PipeCredentials peer_;
  std::atomic<bool> closed_{false};
};

// Opens the client end (CreateFile on a pipe name): 2 when no server listens, 231 when the server's queue
// of clients not yet accepted is full, 5 when the server does not admit this account, 123 for a bad name.
DWORD ConnectPipe(const std::string& name, std::unique_ptr<PipeConnection>& connection);

// TRUE when a server listens on the name; FALSE with 2 when none does. The wait is not needed here:
// a busy server is one whose queue is full, and the caller retries as it would after the wait.
BOOL WaitNamedPipe(const char* name, DWORD timeoutMs);
BOOL PeekNamedPipe(PipeConnection& connection, DWORD* available);
BOOL GetNamedPipeServerProcessId(PipeConnection& connection, DWORD* pid);
BOOL GetNamedPipeClientProcessId(PipeConnection& connection, DWORD* pid);

}  // namespace win
