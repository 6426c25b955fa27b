// The direct-connection listener: a TCP listening socket, and the state around it that accepts,
// handshakes ("QVD1", session id, 'K') and hands connections to the waiting sessions' slots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/internal/agent/p2p.h"
#include "gateway/internal/agent/tasks.h"
#include "gateway/internal/wire/socket_stream.h"
#include "gateway/internal/wire/tcp_listener.h"

namespace agent {

using wire::TcpListener;

// The listener's host part, "" for ":5940"; brackets of an IPv6 host are kept.
std::string ListenHost(const std::string& address);

class p2pState {
 public:
  struct Limits {
    std::chrono::milliseconds handshake{5000};
    std::size_t maxHandshakes = kDefaultP2PHandshakes;
  };
  p2pState(std::unique_ptr<TcpListener> ln, Limits limits);
  ~p2pState();  // stops

  void startAccept();
  // Closes the listener and every handshake still running, and waits for their tasks.
  void stop();
  std::size_t running() { return tasks_.Running(); }

  const TcpListener& listener() const { return *ln_; }
  std::shared_ptr<p2pSlot> reg(const std::string& sid);
  void unreg(const std::string& sid, const std::shared_ptr<p2pSlot>& slot);
  void setExt(const std::string& cand);
  std::string getExt();

 private:
  void acceptLoop(std::stop_token stop);
  void handshake(const std::shared_ptr<wire::SocketStream>& c);

  const std::unique_ptr<TcpListener> ln_;
  const Limits limits_;

  std::mutex mu_;  // slots_ and ext_
  std::map<std::string, std::shared_ptr<p2pSlot>> slots_;
  std::string ext_;

  std::mutex hsMu_;  // handshakes in progress, oldest first
  std::condition_variable_any hsFreed_;
  std::list<std::shared_ptr<wire::SocketStream>> inflight_;

  std::stop_source stop_;
  TaskGroup tasks_{stop_.get_token()};
};

}  // namespace agent
