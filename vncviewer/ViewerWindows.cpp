#include "vncviewer/ViewerWindows.h"

std::unique_ptr<ClientConnection> NewWindowedConnection(const SessionOptions& options, int connectionModeChoice,
                                                        const std::string& host, int port, vncServer* server) {
  auto ui = std::make_unique<ClientConnectionUi>();
  auto conn = std::make_unique<ClientConnection>(options, connectionModeChoice, host, port, *ui, server);
  conn->OwnUi(std::move(ui));
  return conn;
}

std::unique_ptr<ClientConnection> NewWindowedConnection(const SessionOptions& options, int socket, int sessionKind,
                                                        vncServer* server) {
  auto ui = std::make_unique<ClientConnectionUi>();
  auto conn = std::make_unique<ClientConnection>(options, socket, sessionKind, *ui, server);
  conn->OwnUi(std::move(ui));
  return conn;
}
