// Pipe listener: the platform's pipe server with its socket limited to the admitted accounts, and
// the peer's credentials checked again on every accept.
#include "gateway/internal/ipc/listener.h"

#include <unistd.h>

#include <utility>

#include "gateway/internal/ipc/pipe_conn.h"
#include "win/sys/Sessions.h"

namespace ipc {
namespace {

bool HasPipePrefix(std::string_view address) {
  if (address.size() < kPipePrefix.size()) return false;
  for (std::size_t i = 0; i < kPipePrefix.size(); ++i) {
    const char a = address[i], b = kPipePrefix[i];
    if ((a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) != b) return false;
  }
  return true;
}

}  // namespace

AccessRule AccessRule::ForProcess() {
  AccessRule rule;
  rule.self = static_cast<std::uint32_t>(geteuid());
  if (rule.self == 0) {
    win::SessionEntry entry;
    if (win::QuerySessionUser(win::CurrentSessionId(), entry) && entry.uid != 0) rule.sessionUser = entry.uid;
  }
  return rule;
}

PipeListener::PipeListener(std::unique_ptr<win::PipeServer> server, std::string name, AccessRule rule)
    : server_(std::move(server)), name_(std::move(name)), rule_(rule) {}

wire::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name) {
  const AccessRule rule = AccessRule::ForProcess();
  // The socket itself admits its owner and root; as root it is handed to the session's user.
  win::PipeServerOptions options;
  options.access = win::PipeAccess::Owner;
  options.alsoUser = rule.sessionUser;
  std::unique_ptr<win::PipeServer> server;
  const win::DWORD rc = win::PipeServer::Create(name, options, server);
  if (rc == win::ERROR_ACCESS_DENIED) {
    return wire::Error::New("el pipe ya existe: otra copia de Strovin (u otro programa) lo está usando");
  }
  if (rc != win::ERROR_SUCCESS) return WinError(rc).Wrap("crear " + name);
  return std::unique_ptr<PipeListener>(new PipeListener(std::move(server), name, rule));
}

wire::Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
  if (!HasPipePrefix(address)) return wire::Error::New("escuchar " + address + ": solo se admiten nombres de pipe");
  auto listener = ListenPipe(address);
  if (!listener) return listener.error();
  return std::unique_ptr<Listener>(std::move(listener).value());
}

wire::Result<std::unique_ptr<wire::Stream>> PipeListener::Accept() {
  for (;;) {
    if (closed_) return wire::Error::Closed();
    std::unique_ptr<win::PipeConnection> connection;
    const win::DWORD rc = server_->Accept(connection);
    if (closed_ || rc == win::ERROR_OPERATION_ABORTED) return wire::Error::Closed();
    // Each accept stands for a new pipe instance; running out of resources is failing to create one.
    if (rc != win::ERROR_SUCCESS) return WinError(rc).Wrap("crear " + name_);
    // The socket's rights already keep other accounts out; this holds even if they were widened.
    if (!rule_.Admits(connection->Peer().uid)) {
      connection->Close();
      continue;
    }
    return std::unique_ptr<wire::Stream>(std::make_unique<PipeConn>(std::move(connection), name_));
  }
}

wire::Error PipeListener::Close() {
  if (!closed_.exchange(true)) server_->Close();
  return {};
}

}  // namespace ipc
