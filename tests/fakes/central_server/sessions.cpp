// Session requests: a "connect" for an online machine is granted at once with "incoming" on the
// host's control connection and "ok" to the viewer; the host's "accept" joins both into a relay.
#include <openssl/rand.h>

#include "central.h"
#include "output.h"

namespace central {

namespace {

constexpr auto kAcceptWait = std::chrono::seconds(30);
constexpr std::size_t kMaxIdDigits = 12;

// The target as the server files it: blanks and one leading '#' dropped, digits only.
std::string TargetId(const std::string& to) {
  std::string id;
  std::size_t i = 0;
  while (i < to.size() && (to[i] == ' ' || to[i] == '\t')) ++i;
  if (i < to.size() && to[i] == '#') ++i;
  for (; i < to.size(); ++i) {
    const char c = to[i];
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') return {};
    id.push_back(c);
  }
  return id.size() <= kMaxIdDigits ? id : std::string();
}

std::string NewSessionId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string sid;
  for (unsigned char b : bytes) {
    sid.push_back(kDigits[b >> 4]);
    sid.push_back(kDigits[b & 0x0f]);
  }
  return sid;
}

}  // namespace

void Central::OnConnect(Peer& peer, const Message& m) {
  peer.kind = Kind::Viewer;
  peer.e2e = m.e2e;
  peer.p2p = m.p2p;
  const auto alias = aliases_.find(m.to);
  const std::string id = alias != aliases_.end() ? alias->second : TargetId(m.to);
  if (id.empty()) {
    Refuse(peer, "bad_request");
    return;
  }
  peer.id = id;
  if (auto refusal = refusals_.find(id); refusal != refusals_.end()) {
    Refuse(peer, refusal->second);
    return;
  }
  auto control = controlById_.find(id);
  auto host = control == controlById_.end() ? peers_.end() : peers_.find(control->second);
  if (host == peers_.end()) {
    Refuse(peer, "offline");
    return;
  }
  if (!unavailable_.empty() && !host->second.on) {
    Refuse(peer, unavailable_);
    return;
  }
  if (muted_.count(id) != 0) {
    Emit("muted " + peer.conn->Name());
    return;  // the connection stays open without an answer
  }
  const std::string sid = NewSessionId();
  if (sid.empty()) {
    Refuse(peer, "bad_request");
    return;
  }
  const Peer& h = host->second;
  // A legacy host is answered as a gateway of an older version: no end-to-end, no direct path.
  const bool legacy = legacy_.count(id) != 0;
  const std::int64_t hostE2E = legacy ? 0 : h.e2e;
  const std::int64_t hostP2P = legacy ? 0 : h.p2p;
  // By default one flag for both sides; forwarded, each side gets the other's flag as it was sent.
  const int direct = !legacy && peer.p2p > 0 && h.p2p > 0 && peer.e2e > 0 && h.e2e > 0 ? 1 : 0;
  const std::int64_t toHost = options_.forwardFlags ? peer.p2p : direct;
  const std::int64_t toViewer = options_.forwardFlags ? hostP2P : direct;

  nlohmann::ordered_json incoming = {{"t", "incoming"}, {"sid", sid}};
  if (peer.e2e != 0) incoming["e2e"] = peer.e2e;
  if (toHost != 0) incoming["p2p"] = toHost;
  nlohmann::ordered_json ok = {{"t", "ok"}, {"sid", sid}};
  if (hostE2E != 0) ok["e2e"] = hostE2E;
  if (toViewer != 0) {
    ok["p2p"] = toViewer;
    if (!h.cands.empty()) ok["cands"] = h.cands;
  }
  peer.conn->HoldForRelay();
  Pending& waiting = pending_[sid];
  waiting.viewer = peer.conn->Name();
  waiting.deadline = std::chrono::steady_clock::now() + kAcceptWait;
  Reply(host->second, incoming);
  Reply(peer, ok);
}

void Central::OnAccept(Peer& peer, const Message& m) {
  peer.kind = Kind::Host;
  auto pending = pending_.find(m.sid);
  if (pending != pending_.end() && !pending->second.held.empty()) {
    // The viewer is gone: the host gets what it sent, then the end of the relay.
    peer.id = pending->second.viewerId;
    peer.conn->HoldForRelay();
    Emit("relay " + pending->second.viewer + " " + peer.conn->Name() + " " + m.sid + " (viewer gone)");
    DeliverHeld(pending->second.viewer, peer.conn, std::move(pending->second.held));
    pending_.erase(pending);
    return;
  }
  auto viewer = pending == pending_.end() ? peers_.end() : peers_.find(pending->second.viewer);
  if (viewer == peers_.end()) {
    // The connection would carry relay bytes now, so an unknown session gets no answer line.
    if (pending != pending_.end()) pending_.erase(pending);
    Emit("bad " + peer.conn->Name() + " unknown session");
    peer.conn->Drop();
    return;
  }
  peer.id = viewer->second.id;
  peer.conn->HoldForRelay();
  if (!options_.recordDir.empty()) {
    viewer->second.conn->RecordTo(options_.recordDir + "/" + viewer->second.conn->Name() + ".relay");
    peer.conn->RecordTo(options_.recordDir + "/" + peer.conn->Name() + ".relay");
  }
  Emit("relay " + viewer->second.conn->Name() + " " + peer.conn->Name() + " " + m.sid);
  if (!viewer->second.conn->StartRelay(peer.conn)) {
    // The viewer is ending at this moment: its close (OnClosed) gives the host what it sent.
    pending->second.host = peer.conn;
    return;
  }
  pending_.erase(pending);
  // The host may be ending at this moment; then the viewer ends too.
  if (!peer.conn->StartRelay(viewer->second.conn)) {
    viewer->second.conn->Drop();
    peer.conn->Drop();
  }
}

void Central::Tick() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    Emit("expired " + it->first);
    if (auto viewer = peers_.find(it->second.viewer); viewer != peers_.end()) viewer->second.conn->Drop();
    it = pending_.erase(it);
  }
}

}  // namespace central
