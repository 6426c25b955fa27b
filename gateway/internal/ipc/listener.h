// The gateway's pipe listener: one pipe name, local clients only, admitting the system account
// (root), the gateway's own user and, when the gateway runs as root, the user of its session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gateway/internal/wire/stream.h"
#include "win/sys/PipeServer.h"

namespace ipc {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kPipeName = "\\\\.\\pipe\\Strovin";

// Who may hold a conversation with the gateway.
struct AccessRule {
  std::uint32_t self = 0;
  std::optional<std::uint32_t> sessionUser;  // only looked up when self is root

  // For this process: its effective user and, as root, the user logged on in its session.
  static AccessRule ForProcess();
  bool Admits(std::uint32_t uid) const { return uid == 0 || uid == self || (sessionUser && uid == *sessionUser); }
};

class Listener {
public:
  virtual ~Listener() = default;
  // Blocks until an admitted client connects; after Close, ErrorKind::Closed.
  virtual wire::Result<std::unique_ptr<wire::Stream>> Accept() = 0;
  // Idempotent; a blocked Accept returns.
  virtual wire::Error Close() = 0;
  virtual std::string Addr() const = 0;
};

class PipeListener : public Listener {
public:
  wire::Result<std::unique_ptr<wire::Stream>> Accept() override;
  wire::Error Close() override;
  std::string Addr() const override { return name_; }

private:
  friend wire::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name);
  PipeListener(std::unique_ptr<win::PipeServer> server, std::string name, AccessRule rule);

  std::unique_ptr<win::PipeServer> server_;
  const std::string name_;
  const AccessRule rule_;
  std::atomic<bool> closed_{false};
};

// Takes the pipe name at once, so a second copy of the gateway fails here.
wire::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name);
// A pipe name opens the pipe listener; other addresses are not served.
wire::Result<std::unique_ptr<Listener>> Listen(const std::string& address);

}  // namespace ipc
