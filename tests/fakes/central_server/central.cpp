// Control sessions and test commands of the double; session requests are in sessions.cpp.
#include "central.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "output.h"

namespace central {

Central::Central(ssl_ctx_st* ctx, Options options) : ctx_(ctx), options_(options) {}

void Central::Accept(int fd) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::make_shared<Connection>(nextConn_++, fd, ctx_, *this);
    peers_[conn->Name()].conn = conn;
  }
  Emit("open " + conn->Name());
  conn->Start();
}

void Central::Reply(Peer& peer, const nlohmann::ordered_json& object) {
  const std::string line = Line(object);
  Emit("sent " + peer.conn->Name() + " " + line);
  peer.conn->Send(line + "\n");
}

// Refusals end the connection once the answer is written.
void Central::Refuse(Peer& peer, const std::string& error) {
  Reply(peer, {{"t", "error"}, {"error", error}});
  peer.conn->CloseAfterFlush();
}

void Central::OnLine(const std::shared_ptr<Connection>& conn, const std::string& line) {
  Emit("recv " + conn->Name() + " " + Redacted(line));
  std::string why;
  const std::optional<Message> m = ParseMessage(line, why);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(conn->Name());
  if (it == peers_.end()) return;
  Peer& peer = it->second;
  if (!m) {
    Emit("bad " + conn->Name() + " " + why);
    conn->Drop();
    return;
  }
  switch (peer.kind) {
    case Kind::Control:
      OnControl(peer, *m);
      return;
    case Kind::Viewer:
    case Kind::Host:
      return;  // such connections carry relay bytes after their first line
    case Kind::New:
      break;
  }
  if (m->t == "hello") {
    OnHello(peer, *m);
  } else if (m->t == "connect") {
    OnConnect(peer, *m);
  } else if (m->t == "accept") {
    OnAccept(peer, *m);
  } else if (m->t == "update") {
    OnUpdate(peer);
  } else {
    Refuse(peer, "bad_request");
  }
}

// The arranged answer line and then the file's bytes as they are; without one, no update.
void Central::OnUpdate(Peer& peer) {
  if (updateLine_.empty()) {
    Refuse(peer, "no_update");
    return;
  }
  std::ifstream in(updateFile_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Emit("sent " + peer.conn->Name() + " " + updateLine_ + " and " + std::to_string(bytes.size()) + " bytes");
  peer.conn->Send(updateLine_ + "\n" + bytes);
  peer.conn->CloseAfterFlush();
}

void Central::OnHello(Peer& peer, const Message& m) {
  if (m.proto != 1 || m.key.empty()) {
    Refuse(peer, "bad_request");
    return;
  }
  peer.kind = Kind::Control;
  peer.e2e = m.e2e;
  peer.p2p = m.p2p;
  peer.cands = m.cands;
  peer.port = m.port;
  if (!options_.autoWelcome) return;

  auto [known, added] = idsByKey_.try_emplace(m.key, std::string());
  if (added) known->second = std::to_string(nextId_++);
  peer.id = known->second;
  // The machine's earlier control session, if any, learns that it was replaced.
  if (auto old = controlById_.find(peer.id); old != controlById_.end()) {
    if (auto prev = peers_.find(old->second); prev != peers_.end() && prev->second.conn != peer.conn) {
      Reply(prev->second, {{"t", "bye"}, {"error", "replaced"}});
      prev->second.conn->CloseAfterFlush();
      prev->second.id.clear();
    }
  }
  controlById_[peer.id] = peer.conn->Name();
  Reply(peer, {{"t", "welcome"}, {"id", peer.id}});
}

// Reports on the control connection are logged on arrival; only what later answers use is kept.
void Central::OnControl(Peer& peer, const Message& m) {
  if (m.t == "avail") {
    peer.on = m.on;
  } else if (m.t == "cands") {
    peer.cands = m.cands;
    peer.port = m.port;
  } else if (m.t == "ping" && options_.answerPings) {
    // A line now and then keeps the gateway's receive limit from ending a quiet session.
    Reply(peer, {{"t", "pong"}});
  }
}

Central::Peer* Central::Target(const std::string& name) {
  if (!name.empty() && name[0] == 'c') {
    auto it = peers_.find(name);
    return it == peers_.end() ? nullptr : &it->second;
  }
  auto id = controlById_.find(name);
  if (id == controlById_.end()) return nullptr;
  auto it = peers_.find(id->second);
  return it == peers_.end() ? nullptr : &it->second;
}

void Central::Command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, target;
  in >> verb >> target;
  std::lock_guard<std::mutex> lock(mu_);
  if (verb == "list") {
    static const char* const kKinds[] = {"new", "control", "viewer", "host"};
    for (const auto& [name, peer] : peers_) {
      std::string text = "conn " + name + " " + kKinds[static_cast<int>(peer.kind)];
      if (!peer.id.empty()) text += " id=" + peer.id;
      if (peer.kind == Kind::Control) text += std::string(" on=") + (peer.on ? "1" : "0");
      Emit(text);
    }
    Emit("cmd ok");
    return;
  }
  if (verb == "refuse" && !target.empty()) {
    std::string error;
    in >> error;
    if (error.empty()) {
      refusals_.erase(target);
    } else {
      refusals_[target] = error;
    }
    Emit("cmd ok");
    return;
  }
  // Session arrangements: `legacy ID` / `mute ID` (a second word "off" undoes them) and
  // `unavailable ERROR` (no ERROR: hosts whose avail is off are granted as before).
  if ((verb == "legacy" || verb == "mute") && !target.empty()) {
    std::string off;
    in >> off;
    std::set<std::string>& ids = verb == "legacy" ? legacy_ : muted_;
    if (off == "off") {
      ids.erase(target);
    } else {
      ids.insert(target);
    }
    Emit("cmd ok");
    return;
  }
  if (verb == "alias" && !target.empty()) {
    std::string id;
    in >> id;
    if (id.empty()) {
      aliases_.erase(target);
    } else {
      aliases_[target] = id;
    }
    Emit("cmd ok");
    return;
  }
  // `update FILE LINE`: later "update" requests get LINE and then FILE's bytes; `update off` ends that.
  if (verb == "update") {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    updateFile_ = target == "off" ? std::string() : target;
    updateLine_ = target == "off" ? std::string() : text;
    Emit("cmd ok");
    return;
  }
  if (verb == "unavailable") {
    unavailable_ = target;
    Emit("cmd ok");
    return;
  }
  if (verb != "send" && verb != "drop") {
    Emit("cmd error unknown command");
    return;
  }
  Peer* peer = Target(target);
  if (!peer) {
    Emit("cmd error no such connection");
    return;
  }
  if (verb == "drop") {
    peer->conn->Drop();
    Emit("cmd ok");
    return;
  }
  // Everything after the target, unchecked: tests inject invalid and over-long lines too.
  std::string text;
  std::getline(in, text);
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  Emit("sent " + peer->conn->Name() + " " + text);
  if (!peer->conn->Send(text + "\n")) {
    Emit("cmd error connection closed");
    return;
  }
  Emit("cmd ok");
}

void Central::OnClosed(const std::shared_ptr<Connection>& conn, const std::string& reason) {
  if (const std::uint64_t n = conn->Relayed(); n > 0) Emit("relayed " + conn->Name() + " " + std::to_string(n));
  Emit("close " + conn->Name() + " " + reason);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(conn->Name());
  if (it == peers_.end()) return;
  if (auto id = controlById_.find(it->second.id); id != controlById_.end() && id->second == conn->Name()) {
    controlById_.erase(id);
  }
  // As a relay does, what the viewer sent before it closed still reaches the host once it accepts
  // (a route byte, say); a viewer that sent nothing ends its session here.
  std::string held = conn->TakeHeld();
  for (auto p = pending_.begin(); p != pending_.end();) {
    if (p->second.viewer != conn->Name()) {
      ++p;
    } else if (const std::shared_ptr<Connection> host = p->second.host.lock()) {
      DeliverHeld(conn->Name(), host, std::move(held));
      p = pending_.erase(p);
    } else if (!held.empty()) {
      p->second.held = std::move(held);
      p->second.viewerId = it->second.id;
      ++p;
    } else {
      p = pending_.erase(p);
    }
  }
  peers_.erase(it);
}

void Central::DeliverHeld(const std::string& viewer, const std::shared_ptr<Connection>& host, std::string held) {
  const std::size_t n = held.size();
  if (n > 0 && !options_.recordDir.empty()) {
    if (std::FILE* f = std::fopen((options_.recordDir + "/" + viewer + ".relay").c_str(), "ab")) {
      std::fwrite(held.data(), 1, n, f);
      std::fclose(f);
    }
  }
  if (n == 0 || !host->Send(std::move(held))) {
    host->Drop();
    return;
  }
  host->CloseAfterFlush();
  Emit("relayed " + viewer + " " + std::to_string(n));
}

}  // namespace central
