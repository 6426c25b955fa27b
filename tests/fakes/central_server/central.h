// The double's rendezvous logic: control sessions (hello, welcome with an ID that is stable per
// device key, replaced sessions, the reports that follow), session requests (connect, incoming,
// accept, ok) joined into a relay, and the commands a test uses to inject lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connection.h"
#include "message.h"

namespace central {

struct Options {
  bool autoWelcome = true;  // false: "hello" is only logged and the test injects the answer
  std::string recordDir;    // non-empty: what each relay connection forwards is also appended to DIR/<name>.relay
  bool forwardFlags = false;  // "incoming" carries the viewer's p2p, "ok" the host's, each unchanged
  bool answerPings = false;   // each "ping" of a control connection is answered with "pong"
};

class Central : public ConnectionHandler {
public:
  Central(ssl_ctx_st* ctx, Options options);

  void Accept(int fd);
  // One command line from the test; its reply ends with "cmd ok" or "cmd error <text>".
  void Command(const std::string& line);
  // Ends session requests whose host never accepted.
  void Tick();

  void OnLine(const std::shared_ptr<Connection>& conn, const std::string& line) override;
  void OnClosed(const std::shared_ptr<Connection>& conn, const std::string& reason) override;

private:
  enum class Kind { New, Control, Viewer, Host };
  struct Peer {
    std::shared_ptr<Connection> conn;
    Kind kind = Kind::New;
    std::string id;  // control: the machine's ID; viewer: the target's
    bool on = false;
    std::int64_t e2e = 0, p2p = 0, port = 0;
    std::vector<std::string> cands;
  };
  struct Pending {
    std::string viewer;  // connection name
    std::chrono::steady_clock::time_point deadline;
    // A viewer that closed before the host accepted: what it sent (never empty then), for the
    // host, and its ID.
    std::string held;
    std::string viewerId;
    // A host that accepted while the viewer was ending: the viewer's close hands it the rest.
    std::weak_ptr<Connection> host;
  };

  // What a viewer that closed before the relay started had sent, to the host that accepted: then
  // the relay's end. Counted and recorded as relayed bytes of the viewer.
  void DeliverHeld(const std::string& viewer, const std::shared_ptr<Connection>& host, std::string held);
  void Reply(Peer& peer, const nlohmann::ordered_json& object);
  void Refuse(Peer& peer, const std::string& error);
  void OnHello(Peer& peer, const Message& m);
  void OnConnect(Peer& peer, const Message& m);
  void OnAccept(Peer& peer, const Message& m);
  void OnUpdate(Peer& peer);
  void OnControl(Peer& peer, const Message& m);
  Peer* Target(const std::string& name);

  ssl_ctx_st* ctx_;
  const Options options_;
  std::mutex mu_;
  int nextConn_ = 1;
  std::uint64_t nextId_ = 100000001;
  std::map<std::string, Peer> peers_;                  // by connection name
  std::map<std::string, std::string> idsByKey_;        // device key to ID, for the whole run
  std::map<std::string, std::string> controlById_;     // ID to its current control connection
  std::map<std::string, std::string> refusals_;        // ID to the error its connects get
  std::map<std::string, Pending> pending_;             // by session identifier
  std::set<std::string> legacy_;                       // IDs answered as gateways without end-to-end
  std::set<std::string> muted_;                        // IDs whose connects get no answer
  std::map<std::string, std::string> aliases_;        // a target text as typed to the ID it reaches
  std::string unavailable_;                            // non-empty: the error for hosts with avail off
  std::string updateLine_, updateFile_;                // the "update" answer and the file sent after it
};

}  // namespace central
