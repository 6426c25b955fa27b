// The server's listening socket and its accept thread, which hands every accepted connection to
// the server; and the choice of the first free port from 5900.
#pragma once

#include <cstdint>
#include <memory>

#include "morvex/vsocket.h"

// The accept thread (an omni_thread); defined with the listener.
class vncSockConnectThread;

class vncSockConnect {
 public:
  // What the accept thread hands connections to: the server's accept form of AddClient, which
  // owns the socket from then on. Returns the client's id, or kNoClient when it refused it.
  class Acceptor {
   public:
    static constexpr std::uint16_t kNoClient = 0xFFFF;
    virtual ~Acceptor() = default;
    virtual std::uint16_t AddClient(std::unique_ptr<VSocket> socket) = 0;
  };

  static constexpr int kFirstAutoPort = 5900;
  static constexpr int kAutoPortCount = 99;  // 5900 to 5998

  vncSockConnect();
  virtual ~vncSockConnect();  // ends the accept thread before the listening socket is closed
  vncSockConnect(const vncSockConnect&) = delete;
  vncSockConnect& operator=(const vncSockConnect&) = delete;

  // Listens on port (0: one the system picks) and starts the accept thread; false when any
  // step fails. loopbackOnly: the loopback-only setting or Lumaro mode.
  bool Init(Acceptor& server, int port, bool loopbackOnly);
  int GetPort() const { return port_; }

  // The first port from firstPort on (kAutoPortCount of them) where nothing answers a probe and
  // listening starts; nothing when every one failed.
  static std::unique_ptr<vncSockConnect> ListenOnFreePort(Acceptor& server, bool loopbackOnly,
                                                          int firstPort = kFirstAutoPort);

 private:
  struct ThreadJoiner {
    void operator()(vncSockConnectThread* thread) const;
  };

  VSocket socket_;
  int port_ = 0;
  std::unique_ptr<vncSockConnectThread, ThreadJoiner> thread_;
};
