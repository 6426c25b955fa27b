// Helpers of the server and client tests: a stand-in protocol thread that serves a loopback
// peer (one byte 'A' authenticates, end of stream removes the client), and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "morvex/vncClient.h"
#include "morvex/vncServer.h"
#include "socket_test_support.h"

namespace servertest {

// Polls cond every few milliseconds for at most limit; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// The protocol threads it starts own their clients, as the real one does; Join waits for all.
class FakeProtocolThreads {
 public:
  ~FakeProtocolThreads() { Join(); }

  void Install(vncServer& server) {
    server.SetClientThreadStarter([this](vncClient* client, vncServer* srv, VSocket* socket, bool) {
      std::lock_guard<std::mutex> g(mutex_);
      threads_.emplace_back([client, srv, socket] { Body(client, srv, socket); });
      return true;
    });
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  static void Body(vncClient* client, vncServer* server, VSocket* socket) {
    std::unique_ptr<vncClient> owned(client);
    const std::uint16_t id = client->GetClientId();
    std::uint8_t byte = 0;
    while (socket->ReadAll(&byte, 1)) {
      if (byte == 'A' && server->Authenticated(id)) client->ResumeProtocol();
    }
    server->RemoveClient(id, false);
  }

  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// One served viewer: its raw peer and its id.
struct Peer {
  socktest::UniqueFd fd;
  std::uint16_t id = 0;
};

inline Peer Connect(vncServer& server) {
  socktest::TcpPair pair = socktest::MakeTcpPair();
  Peer peer;
  if (!pair.socket) return peer;
  peer.fd = std::move(pair.peer);
  peer.id = server.AddClient(std::move(pair.socket));
  return peer;
}

inline bool Authenticate(vncServer& server, const Peer& peer) {
  if (!socktest::WriteRaw(peer.fd.Get(), {'A'})) return false;
  // Authorised, and the protocol thread has resumed the client, so updates wake its thread.
  return WaitUntil([&] {
    auto ids = server.AuthClientIds();
    if (std::find(ids.begin(), ids.end(), peer.id) == ids.end()) return false;
    vncLockGuard list(server.ClientListLock());
    vncClient* client = server.GetClient(peer.id);
    if (client == nullptr) return false;
    vncLockGuard g(client->RegionLock());
    return client->ProtocolDisableCount() == 0;
  });
}

// True when the peer sees the end of the stream within the limit.
inline bool PeerClosed(const Peer& peer, int limitMs = 10000) {
  if (!socktest::Readable(peer.fd.Get(), limitMs)) return false;
  std::uint8_t b;
  return ::recv(peer.fd.Get(), &b, 1, MSG_DONTWAIT) == 0;
}

}  // namespace servertest
