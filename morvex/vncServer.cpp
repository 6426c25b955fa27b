// The server object: the client table and its two id lists under the client-list lock, the
// desktop under the desktop lock, listening, the fan-out of changes and the session password.
#include "morvex/vncServer.h"

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <omnithread.h>

#include "morvex/ClipFilesFolders.h"
#include "morvex/HalvekInfo.h"
#include "morvex/ProcessMode.h"
#include "morvex/TextChat.h"
#include "morvex/UserDesktop.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncGatewayPeer.h"
#include "morvex/vncClientUpdateThread.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncHeap.h"
#include "morvex/vncLog.h"
#include "morvex/vncTimedMsgBox.h"
#include "res/resource.h"
#include "rfb/handshakeConstants.h"
#include "win/core/AsciiCase.h"
#include "win/core/Utf8Cut.h"
#include "win/core/Clock.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Sessions.h"
#include "win/sys/UserName.h"
#include "win/ui/MessageQueue.h"

namespace {

constexpr char kPasswordAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::size_t kPasswordAlphabetSize = sizeof kPasswordAlphabet - 1;  // 31
constexpr unsigned kUnbiasedLimit = 248;  // 8 * 31: bytes from here on would bias the choice
constexpr std::size_t kSessionPasswordLength = 6;
constexpr std::size_t kMaxDisplayName = 50;
constexpr char kLogFileName[] = "Orvane_Logfile.log";
constexpr int kLogConnections = 1;
constexpr std::uint64_t kMaxIdleTimeoutSeconds = 0xFFFFFFFFu / 1000;

void Erase(std::uint8_t* p, std::size_t n) {
  volatile std::uint8_t* v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

const char* GetVersionString() { return "2.43b"; }

std::string MakeSessionPassword() {
  std::uint8_t bytes[rfb::RandomBytes64Size];
  if (!rfb::MakeRandomBytes64(bytes)) {
    // Never a guessable fallback: without a password from the system's source, none is made.
    vnclog.Print(LL_ERROR, VNCLOG("CryptGenRandom failed, no session password made"));
    Erase(bytes, sizeof bytes);
    return {};
  }
  std::string password;
  for (std::uint8_t b : bytes) {
    if (password.size() == kSessionPasswordLength) break;
    if (b >= kUnbiasedLimit) continue;
    password += kPasswordAlphabet[b % kPasswordAlphabetSize];
  }
  Erase(bytes, sizeof bytes);
  return password;
}

std::string GetUserDisplayName() {
  // The account as the session names it, else the user database's; its full name when the
  // database has one; a system or machine account gives the computer name.
  char name[256];
  win::DWORD size = sizeof name;
  const std::string own = win::GetUserName(name, &size) ? std::string(name) : std::string();
  const char* user = std::getenv("USER");
  if (user == nullptr) user = std::getenv("LOGNAME");
  const std::string account = user != nullptr && *user != '\0' ? std::string(user) : own;
  if (!account.empty() && !win::EqualsIgnoreCaseAscii(account, "SYSTEM") && account.back() != '$') {
    const std::string full = account == own ? win::GetUserFullName() : std::string();
    return full.empty() ? account : full;
  }
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string host;
  std::getline(in, host);
  return host;
}

// Update tracker fan-out.

void vncServer::ServerUpdateTracker::AddChanged(const rfb::UpdateRegion& region) {
  if (server_) server_->ForEachAuth([&](vncClient& c) {
    vncLockGuard u(c.RegionLock());
    c.Tracker().AddChanged(region);
  });
}

void vncServer::ServerUpdateTracker::AddCached(const rfb::UpdateRegion& region) {
  if (server_) server_->ForEachAuth([&](vncClient& c) {
    vncLockGuard u(c.RegionLock());
    c.Tracker().AddCached(region);
  });
}

void vncServer::ServerUpdateTracker::AddCopied(const rfb::UpdateRegion& dest, const rfb::UpdateOffset& offset) {
  if (server_) server_->ForEachAuth([&](vncClient& c) {
    vncLockGuard u(c.RegionLock());
    c.Tracker().AddCopied(dest, offset);
  });
}

template <typename F>
void vncServer::ForEachAuth(F f) {
  vncLockGuard g(clientsLock_);
  for (std::uint16_t id : auth_) {
    if (vncClient* c = clients_[id]) f(*c);
  }
}

void vncServerHost::LockWorkstation() { ::LockWorkstation(); }

bool vncServerHost::UserLoggedOn() {
  win::SessionEntry entry;
  return win::QuerySessionUser(win::WTSGetActiveConsoleSessionId(), entry);
}

bool vncServerHost::LumaroMode() { return IsLumaroMode(); }

bool vncServerHost::LogoffUser() { return win::LogoffSession(win::WTSGetActiveConsoleSessionId()) == 0; }

// Construction.

namespace {
std::atomic<vncServer*> g_currentServer{nullptr};
constexpr std::size_t kMaxSingleWindowName = 254;
}  // namespace

vncServer* vncServer::Current() { return g_currentServer.load(); }

vncServer::vncServer() {
  g_currentServer = this;
  // Buffers of a frame's size (each session's encoding and output buffers) get mappings of their
  // own and go back to the system when freed. A fixed threshold also keeps glibc from raising it
  // after the first such free, which left them in the arenas of the sessions' threads for good.
  heap::SetOwnMappingThreshold(kOwnMappingBytes);
  rfb::EncryptStoredPassword("", storedPassword_.data());
  tracker_.SetServer(this);
  sessionPassword_ = MakeSessionPassword();
}

vncServer::~vncServer() {
  vnclog.Print(LL_ERROR, VNCLOG("shutting down server object"));
  listener_.reset();
  vncServer* self = this;
  g_currentServer.compare_exchange_strong(self, nullptr);
  std::unique_ptr<vncDeadlineWatch> watch;
  {
    vncLockGuard g(clientsLock_);
    watch = std::move(handshakeWatch_);
  }
  watch.reset();  // its check takes the client-list lock: not held here
  KillAllClientsAndWait();
  vncLockGuard d(desktopLock_);
  desktopView_ = nullptr;
  desktop_.reset();
}

void vncServer::KillAllClientsAndWait() {
  {
    vncLockGuard g(clientsLock_);
    waiting_.clear();
  }
  KillAuthClients();
  KillUnauthClients();
  WaitUntilAuthEmpty();
  WaitUntilUnauthEmpty();
  // A client refused while authenticating is in neither list but still has a protocol thread
  // that will call back into the server: it is ended and waited for too.
  vncLockGuard g(clientsLock_);
  for (vncClient* c : clients_) {
    if (c) c->Kill();
  }
  auto tableEmpty = [this] {
    return std::all_of(clients_.begin(), clients_.end(), [](vncClient* c) { return c == nullptr; });
  };
  while (!tableEmpty()) clientLeft_.Wait();
}

void vncServer::SetClientThreadStarter(ClientThreadStarter starter) {
  vncLockGuard g(clientsLock_);
  threadStarter_ = std::move(starter);
}

bool vncServer::StartClientThread(vncClient* client, VSocket* socket, bool noAuth) {
  vncLockGuard g(clientsLock_);
  if (!threadStarter_) return false;  // no protocol thread module linked in
  return threadStarter_(client, this, socket, noAuth);
}

void vncServer::SetDesktopFactory(DesktopFactory factory) {
  vncLockGuard d(desktopLock_);
  desktopFactory_ = std::move(factory);
}

void vncServer::SetUpdateThreadFactory(UpdateThreadFactory factory) {
  std::lock_guard<std::mutex> g(updateFactoryMutex_);
  updateThreadFactory_ = std::move(factory);
}

bool vncServer::HasUpdateThreadFactory() {
  std::lock_guard<std::mutex> g(updateFactoryMutex_);
  return bool(updateThreadFactory_);
}

std::unique_ptr<vncClient::UpdateThread> vncServer::MakeUpdateThread(vncClient& client) {
  UpdateThreadFactory factory;
  {
    std::lock_guard<std::mutex> g(updateFactoryMutex_);
    factory = updateThreadFactory_;
  }
  return factory ? factory(client) : vncClientUpdateThread::Create(client);
}

// Clients.

std::uint16_t vncServer::AddClient(std::unique_ptr<VSocket> socket, bool noAuth, const std::string& logName,
                                   const std::tm& startTime) {
  // A socket handed over by our own viewer is not a stranger's: no cap applies to it.
  const bool capped = !noAuth;
  const bool gateway = capped && socket && FromGateway(*socket);
  vncLockGuard g(clientsLock_);
  const std::string address = socket ? socket->PeerAddress() : std::string();
  if (capped && HandshakeCapReached(gateway ? std::string() : address)) {
    vnclog.Print(kLogConnections, VNCLOG("too many connections in the handshake - client refused: %s"),
                 address.c_str());
    return kNoClient;  // the socket closes as it goes
  }
  return StartHandshake(std::move(socket), noAuth, capped, capped && !gateway, address, logName, startTime);
}

bool vncServer::FromGateway(const VSocket& socket) {
  GatewayCheck check;
  {
    vncLockGuard g(clientsLock_);
    check = gatewayCheck_;
  }
  return check ? check(socket) : IsGatewayConnection(socket);
}

std::uint16_t vncServer::StartHandshake(std::unique_ptr<VSocket> socket, bool noAuth, bool capped, bool counted,
                                        const std::string& address, const std::string& logName,
                                        const std::tm& startTime) {
  std::uint16_t id = 0;
  for (std::uint16_t i = 1; i < kMaxClients; ++i) {
    if (clients_[i] == nullptr) {
      id = i;
      break;
    }
  }
  if (id == 0) return kNoClient;

  // The deadline counts from before the protocol thread starts: the peer may see the greeting at once.
  const std::uint64_t now = win::GetTickCount64();
  const std::uint64_t deadline = now + handshakeTimeoutMs_.load();
  VSocket* raw = socket.get();
  auto client = std::make_unique<vncClient>();
  client->SetKeyboardAllowed(inputsEnabled_);
  client->SetPointerAllowed(inputsEnabled_);
  client->SetPeerLog(logName, startTime);
  if (!client->Start(this, std::move(socket), noAuth, id)) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to initialise client object"));
    return kNoClient;
  }
  clients_[id] = client.release();  // the protocol thread owns it from now on
  unauth_.push_back(id);
  handshakes_[id] = Handshake{deadline, address, capped, false, counted, raw};
  StartHandshakeWatch();
  NotifyWindows(kMsgClientAdded, 0, 0);
  blackRequested_ = false;
  blackOn_ = false;
  vnclog.Print(LL_DETAIL, VNCLOG("AddClient() done"));
  return id;
}

void vncServer::StartHandshakeWatch() {
  if (!handshakeWatch_) {
    try {
      handshakeWatch_ = std::make_unique<vncDeadlineWatch>([this] { return ExpireHandshakes(); });
    } catch (const omni_thread_fatal&) {
      vnclog.Print(LL_ERROR, VNCLOG("failed to start the handshake watch"));
    }
  }
  if (handshakeWatch_) handshakeWatch_->Wake();
}

std::uint16_t vncServer::AddClient(std::unique_ptr<VSocket> socket) {
  if (!socket) return kNoClient;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const bool gateway = FromGateway(*socket);
  vncLockGuard g(clientsLock_);
  const std::string address = socket->PeerAddress();
  // Beyond the caps a connection waits for a place instead of being turned away, and so does
  // any that would overtake one already waiting. The gateway's sessions skip the queue: its
  // connections all come from the one loopback address, which its share does not bound.
  if ((!waiting_.empty() && !gateway) || HandshakeCapReached(gateway ? std::string() : address)) {
    Park(std::move(socket), address);
    StartHandshakeWatch();
    return kNoClient;
  }
  return StartHandshake(std::move(socket), false, true, !gateway, address, std::string(), local);
}

void vncServer::Park(std::unique_ptr<VSocket> socket, const std::string& address) {
  if (waiting_.size() >= std::size_t(kMaxWaiting)) {
    // The address with the most waiting (the newcomer counted) gives up its oldest, or the newcomer.
    std::map<std::string, int> perAddress;
    for (const Waiting& w : waiting_) ++perAddress[w.address];
    ++perAddress[address];
    const auto most = std::max_element(perAddress.begin(), perAddress.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    vnclog.Print(kLogConnections, VNCLOG("too many connections in the handshake - client refused: %s"),
                 most->first.c_str());
    if (most->first == address) return;  // the socket closes as it goes
    const auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                     [&](const Waiting& w) { return w.address == most->first; });
    waiting_.erase(oldest);
  }
  vnclog.Print(kLogConnections, VNCLOG("too many connections in the handshake - client waits: %s"), address.c_str());
  waiting_.push_back(Waiting{std::move(socket), address, win::GetTickCount64()});
}

int vncServer::WaitingCount() {
  vncLockGuard g(clientsLock_);
  return int(waiting_.size());
}

void vncServer::SetGatewayCheck(GatewayCheck check) {
  vncLockGuard g(clientsLock_);
  gatewayCheck_ = std::move(check);
}

std::uint16_t vncServer::AddClient(std::unique_ptr<VSocket> socket, bool noAuth) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return AddClient(std::move(socket), noAuth, std::string(), local);
}

bool vncServer::HandshakeCapReached(const std::string& address) {
  int total = 0;
  int fromAddress = 0;
  for (std::uint16_t id : unauth_) {
    const Handshake& h = handshakes_[id];
    if (!h.capped || h.expired) continue;
    ++total;
    if (h.counted && h.address == address) ++fromAddress;
  }
  return total >= maxHandshakes_ || (!address.empty() && fromAddress >= maxHandshakesPerAddress_);
}

std::uint64_t vncServer::ExpireHandshakes() {
  vncLockGuard g(clientsLock_);
  const std::uint64_t now = win::GetTickCount64();
  std::uint64_t next = vncDeadlineWatch::kNoDeadline;
  for (std::uint16_t id : unauth_) {
    Handshake& h = handshakes_[id];
    if (h.expired || clients_[id] == nullptr) continue;
    if (now < h.deadline) {
      next = std::min(next, h.deadline);
      continue;
    }
    h.expired = true;
    vnclog.Print(kLogConnections, VNCLOG("no authentication in time - client closed: %s"), h.address.c_str());
    clients_[id]->Kill();  // its protocol thread fails its read and removes the client
  }
  return std::min(next, AdmitWaiting(now));
}

std::uint64_t vncServer::AdmitWaiting(std::uint64_t now) {
  if (waiting_.empty()) return vncDeadlineWatch::kNoDeadline;
  const win::DWORD timeout = handshakeTimeoutMs_.load();
  std::uint64_t next = vncDeadlineWatch::kNoDeadline;
  // Those that waited the whole handshake time go.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (now - it->since >= timeout) {
      vnclog.Print(kLogConnections, VNCLOG("no authentication in time - client closed: %s"), it->address.c_str());
      it = waiting_.erase(it);
      continue;
    }
    next = std::min(next, it->since + timeout);
    ++it;
  }
  // The rest start in order as their address's share allows. Once an address's silent handshakes
  // are being cut, its oldest and newest waiting take turns: a viewer that came before or after a
  // flood of silent connections from its address waits for two places, not for the whole flood.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (HandshakeCapReached(it->address)) {
      ++it;
      continue;
    }
    auto pick = it;
    if (const auto turn = newestTurn_.find(it->address); turn != newestTurn_.end()) {
      if (turn->second) {
        const auto newest = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                         [&](const Waiting& w) { return w.address == it->address; });
        pick = std::next(newest).base();
      }
      turn->second = !turn->second;
    }
    std::time_t wall = std::time(nullptr);
    std::tm local{};
    localtime_r(&wall, &local);
    Waiting w = std::move(*pick);
    waiting_.erase(pick);
    (void)StartHandshake(std::move(w.socket), false, true, true, w.address, std::string(), local);
    it = waiting_.begin();
  }
  std::erase_if(newestTurn_, [this](const auto& turn) {
    return std::none_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.address == turn.first; });
  });
  if (waiting_.empty()) return next;

  // Places are short: of the handshakes that have kept us waiting on their next message for the
  // cut time, whatever the step, the one that has sent least, and owed it longest, is cut, so long
  // as its place lets a waiting one in (any place while all are taken, else one of a waiting
  // address's share). A peer the server owes an answer is never charged for the server's delay.
  int total = 0;
  for (std::uint16_t id : unauth_) total += handshakes_[id].capped && !handshakes_[id].expired ? 1 : 0;
  const bool full = total >= maxHandshakes_;
  std::uint16_t cut = 0;
  std::uint64_t cutSince = 0;
  std::uint64_t cutReceived = 0;
  for (std::uint16_t id : unauth_) {
    Handshake& h = handshakes_[id];
    // The gateway's sessions are not cut for strangers: their partner may be typing the password.
    if (!h.capped || !h.counted || h.expired || clients_[id] == nullptr || h.socket == nullptr) continue;
    const bool helps = full || (h.counted && std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
                                  return w.address == h.address;
                                }));
    if (!helps) continue;
    const std::uint64_t since = h.socket->ReadingSince();
    if (since == 0 || since > now) continue;  // the server's turn: nothing is owed
    if (now - since < kSilentCutMs) {
      next = std::min(next, since + kSilentCutMs);
      continue;
    }
    const std::uint64_t received = h.socket->BytesReceived();
    if (cut == 0 || received < cutReceived || (received == cutReceived && since < cutSince)) {
      cut = id;
      cutSince = since;
      cutReceived = received;
    }
  }
  if (cut != 0) {
    Handshake& h = handshakes_[cut];
    h.expired = true;  // its place is free from now on
    newestTurn_.emplace(h.address, true);  // the address's next place goes to its newest waiting
    vnclog.Print(kLogConnections, VNCLOG("slow in the handshake - client closed for a waiting one: %s"),
                 h.address.c_str());
    clients_[cut]->Kill();
    next = now;  // the waiting one starts at the next look
  }
  // Progress is looked at again soon while connections wait.
  return std::min(next, now + kSilentCutMs / 4);
}

void vncServer::SetHandshakeLimits(int total, int perAddress) {
  vncLockGuard g(clientsLock_);
  maxHandshakes_ = std::max(1, total);
  maxHandshakesPerAddress_ = std::max(1, perAddress);
}

win::DWORD vncServer::SessionReceiveTimeout() const {
  const std::uint64_t idle = std::uint64_t(std::max(0, idleTimeout_.load()));
  return win::DWORD(std::min(idle, kMaxIdleTimeoutSeconds) * 1000);
}

win::DWORD vncServer::SessionSendTimeout() const {
  const win::DWORD idle = SessionReceiveTimeout();
  const win::DWORD limit = sendTimeoutMs_.load();
  if (idle == 0 || limit == 0) return std::max(idle, limit);
  return std::min(idle, limit);
}

bool vncServer::Authenticated(std::uint16_t id) {
  vncLockGuard d(desktopLock_);
  vncLockGuard g(clientsLock_);
  auto it = std::find(unauth_.begin(), unauth_.end(), id);
  if (it == unauth_.end() || clients_[id] == nullptr) return false;
  unauth_.erase(it);
  if (!waiting_.empty() && handshakeWatch_) handshakeWatch_->Wake();  // a place is free
  vncClient* client = clients_[id];
  client->SetAuthenticated();

  bool result = true;
  bool attach = true;
  if (!desktop_) {
    std::unique_ptr<vncDesktop> desktop = desktopFactory_ ? desktopFactory_() : std::make_unique<vncDesktop>();
    if (!desktop) {
      client->Kill();
      result = false;
      attach = false;
    } else if (!desktop->StartCapture(this)) {
      vnclog.Print(LL_DETAIL, VNCLOG("Desktop init failed, unlock in application mode ? "));
      if (GetLocalInfoValue(kInfoKeyState).empty()) {
        client->Kill();
        result = false;
      }
      attach = false;
    } else {
      desktop_ = std::move(desktop);
      desktopView_ = desktop_.get();
    }
  }
  if (attach && desktopLocked_) {
    vnclog.Print(LL_DETAIL, VNCLOG("Desktop is locked"));
    SetInfoValue(kInfoKeyState, kInfoStateLocked);
    attach = false;
  }
  if (attach) {
    client->AttachBuffer(*desktop_);
    auth_.push_back(id);
  }
  NotifyWindows(kMsgClientAuthenticated, 0, 0);
  vnclog.Print(LL_DETAIL, VNCLOG("Authenticated() done"));
  return result;
}

void vncServer::RemoveClient(std::uint16_t id, bool keepDesktop) {
  // A leaving client's update thread works on the desktop: it ends before the desktop can go.
  std::unique_ptr<vncClient::UpdateThread> updateThread;
  {
    vncLockGuard g(clientsLock_);
    if (id < kMaxClients && clients_[id] != nullptr) updateThread = clients_[id]->TakeUpdateThread();
  }
  updateThread.reset();
  vncLockGuard d(desktopLock_);
  bool noneAuthorised;
  bool noneLeft;
  {
    vncLockGuard g(clientsLock_);
    if (auto it = std::find(unauth_.begin(), unauth_.end(), id); it != unauth_.end()) {
      vnclog.Print(LL_DETAIL, VNCLOG("removing unauthorised client"));
      unauth_.erase(it);
    } else if (auto at = std::find(auth_.begin(), auth_.end(), id); at != auth_.end()) {
      vnclog.Print(LL_DETAIL, VNCLOG("removing authorised client"));
      auth_.erase(at);
    }
    // Also a client in neither list (refused while authenticating) gives its id back.
    if (id < kMaxClients) clients_[id] = nullptr;
    if (!waiting_.empty() && handshakeWatch_) handshakeWatch_->Wake();  // a place may be free
    noneAuthorised = auth_.empty();
    noneLeft = noneAuthorised && unauth_.empty();
    clientLeft_.Broadcast();
  }
  // A viewer's wish to hide the wallpaper lasts until the last session has ended.
  if (noneAuthorised && hideWallpaper_.exchange(false)) ClientHooks().RestoreDesktop();
  if (noneAuthorised && desktop_ && !keepDesktop) {
    vnclog.Print(LL_ERROR, VNCLOG("deleting desktop server"));
    if (lockSetting_ == 1) {
      Host().LockWorkstation();
    } else if (lockSetting_ >= 2 && Host().UserLoggedOn()) {
      if (!Host().LogoffUser()) vnclog.Print(LL_ERROR, VNCLOG("client disconnect - failed to logoff user!"));
    }
    if (noneLeft) Host().SessionsEnded();
    desktopView_ = nullptr;
    desktop_.reset();
    vnclog.Print(LL_ERROR, VNCLOG("desktop deleted"));
  }
  NotifyWindows(kMsgClientRemoved, 0, 0);
  vnclog.Print(LL_DETAIL, VNCLOG("RemoveClient() done"));
}

void vncServer::KillClient(std::uint16_t id) {
  vncLockGuard g(clientsLock_);
  if (std::find(unauth_.begin(), unauth_.end(), id) != unauth_.end()) {
    vnclog.Print(LL_DETAIL, VNCLOG("killing unauth client"));
    clients_[id]->Kill();
  } else if (std::find(auth_.begin(), auth_.end(), id) != auth_.end()) {
    vnclog.Print(LL_DETAIL, VNCLOG("killing auth client"));
    clients_[id]->Kill();
  }
  vnclog.Print(LL_DETAIL, VNCLOG("KillClient() done"));
}

void vncServer::KillClient(const std::string& name) {
  ForEachAuth([&](vncClient& c) {
    if (win::EqualsIgnoreCaseAscii(c.ClientName(), name)) {
      vnclog.Print(LL_DETAIL, VNCLOG("Killing client named: %s"), name.c_str());
      c.Kill();
    }
  });
  vnclog.Print(LL_DETAIL, VNCLOG("KillClient() from name done"));
}

void vncServer::OpenChatWith(const std::string& name) {
  bool refused = false;
  {
    vncLockGuard g(clientsLock_);
    for (std::uint16_t id : auth_) {
      vncClient* c = clients_[id];
      if (c == nullptr || !win::EqualsIgnoreCaseAscii(c->ClientName(), name)) continue;
      // The viewer's chat window opens and its start asks ours to open.
      if (c->IsExtendedViewer()) {
        vnclog.Print(LL_DETAIL, VNCLOG("TextChat with client named: %s"), name.c_str());
        c->Chat().SendOpen();
      } else {
        vnclog.Print(LL_DETAIL, VNCLOG("Client %s is not Ultra. Doesn't know TextChat"), name.c_str());
        refused = true;
      }
      break;
    }
  }
  // The box's caller waits a second: not while holding the client list.
  if (refused) ShowTimedMsgBox(LoadUiString(IDS_SERVER_NO_CHAT), LoadUiString(IDS_FRAME_NO_CHAT_CAPTION));
  vnclog.Print(LL_DETAIL, VNCLOG("KillClient() from name done"));
}

int vncServer::AuthClientCount() {
  vncLockGuard g(clientsLock_);
  return int(auth_.size());
}

int vncServer::UnauthClientCount() {
  vncLockGuard g(clientsLock_);
  return int(unauth_.size());
}

void vncServer::KillAuthClients() {
  ForEachAuth([](vncClient& c) {
    vnclog.Print(LL_DETAIL, VNCLOG("killing auth client"));
    c.Kill();
  });
  vnclog.Print(LL_DETAIL, VNCLOG("KillAuthClients() done"));
}

void vncServer::KillUnauthClients() {
  {
    vncLockGuard g(clientsLock_);
    for (std::uint16_t id : unauth_) {
      if (vncClient* c = clients_[id]) {
        vnclog.Print(LL_DETAIL, VNCLOG("killing unauth client"));
        c->Kill();
      }
    }
  }
  vnclog.Print(LL_DETAIL, VNCLOG("KillUnauthClients() done"));
}

std::vector<std::string> vncServer::AuthClientNames() {
  std::vector<std::string> names;
  ForEachAuth([&](vncClient& c) { names.push_back(c.ClientName()); });
  return names;
}

void vncServer::WaitUntilAuthEmpty() {
  vncLockGuard g(clientsLock_);
  while (!auth_.empty()) clientLeft_.Wait();
}

void vncServer::WaitUntilUnauthEmpty() {
  vncLockGuard g(clientsLock_);
  while (!unauth_.empty()) clientLeft_.Wait();
}

bool vncServer::UpdateWanted() {
  bool wanted = false;
  ForEachAuth([&](vncClient& c) { wanted = wanted || c.WaitsForUpdate(); });
  return wanted;
}

bool vncServer::SomeClientCompresses() {
  constexpr std::uint64_t kCompressingForMs = 10000;
  const std::uint64_t now = win::GetTickCount64();
  bool some = false;
  ForEachAuth([&](vncClient& c) {
    const std::uint64_t start = c.GetSessionStartTick();
    some = some || (start != 0 && now - start > kCompressingForMs && c.IsCompressingEncoding());
  });
  return some;
}

bool vncServer::SomeClientUsesUltra() {
  bool some = false;
  ForEachAuth([&](vncClient& c) { some = some || c.IsUltraEncoding(); });
  return some;
}

bool vncServer::RemoteEventReceived() {
  bool received = false;
  ForEachAuth([&](vncClient& c) { received = c.TakeRemoteInputMark() || received; });
  return received;
}

vncClient* vncServer::GetClient(std::uint16_t id) {
  if (id >= kMaxClients) return nullptr;
  vncLockGuard g(clientsLock_);
  return clients_[id];
}

std::vector<std::uint16_t> vncServer::AuthClientIds() {
  vncLockGuard g(clientsLock_);
  return auth_;
}

void vncServer::SetKeyboardEnabled(std::uint16_t id, bool on) {
  vncLockGuard g(clientsLock_);
  if (vncClient* c = GetClient(id)) c->SetKeyboardAllowed(on);
}

void vncServer::SetPointerEnabled(std::uint16_t id, bool on) {
  vncLockGuard g(clientsLock_);
  if (vncClient* c = GetClient(id)) c->SetPointerAllowed(on);
}

std::string vncServer::GetClientName(std::uint16_t id) {
  vncLockGuard g(clientsLock_);
  vncClient* c = GetClient(id);
  return c ? c->ClientName() : std::string();
}

void vncServer::AddNotify(win::HWND hwnd) {
  vncLockGuard g(clientsLock_);
  if (std::find(notify_.begin(), notify_.end(), hwnd) == notify_.end()) notify_.push_back(hwnd);
}

void vncServer::RemNotify(win::HWND hwnd) {
  vncLockGuard g(clientsLock_);
  notify_.erase(std::remove(notify_.begin(), notify_.end(), hwnd), notify_.end());
}

void vncServer::NotifyWindows(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  vncLockGuard g(clientsLock_);
  for (win::HWND hwnd : notify_) win::PostMessage(hwnd, message, wParam, lParam);
}

// Client-walking broadcasts.

void vncServer::SetNewScreenSize(int width, int height, bool reselect) {
  ForEachAuth([&](vncClient& c) {
    if (!c.NewScreenSize(width, height, reselect)) {
      vnclog.Print(LL_DETAIL, VNCLOG("Unable to set new desktop size"));
      c.Kill();
    }
  });
}

void vncServer::SetWindowOrigin(int x, int y) {
  ForEachAuth([&](vncClient& c) { c.SetWindowOrigin(x, y); });
}

void vncServer::SetCaptureOrigin(int x, int y, int mode) {
  ForEachAuth([&](vncClient& c) { c.SetCaptureOrigin(x, y, mode); });
}

bool vncServer::AllEncodingsSent() {
  bool all = true;
  ForEachAuth([&](vncClient& c) { all = all && c.EncodingsSent(); });
  return all;
}

void vncServer::UpdateMouse() {
  ForEachAuth([](vncClient& c) { c.NoteCursorMoved(); });
}

void vncServer::UpdateClipText(const std::string& text) {
  ForEachAuth([&](vncClient& c) { c.QueueClipText(text); });
}

void vncServer::UpdatePalette() {
  ForEachAuth([](vncClient& c) { c.NotePaletteChanged(); });
}

void vncServer::UpdateLocalFormat() {
  ForEachAuth([](vncClient& c) { c.ApplyLocalFormat(); });
}

void vncServer::UpdateLocalClipText(const std::string& text) {
  vncLockGuard d(desktopLock_);
  if (desktop_) desktop_->SetClipboardText(text);
}

void vncServer::UpdateLocalClipFiles(const std::vector<std::string>& files) {
  vncLockGuard d(desktopLock_);
  if (desktop_) desktop_->SetClipboardFiles(files);
}

bool vncServer::LocalClipFiles(std::vector<std::string>& files, std::uint64_t& sequence) {
  vncLockGuard d(desktopLock_);
  files.clear();
  sequence = 0;
  return desktop_ && desktop_->ClipboardFiles(files, sequence);
}

void vncServer::DisableCacheForAllClients() {
  ForEachAuth([](vncClient& c) { c.SetCacheEnabled(false); });
}

void vncServer::ClearAllUpdates() {
  ForEachAuth([](vncClient& c) {
    vncLockGuard u(c.RegionLock());
    c.Tracker().Clear();
  });
}

void vncServer::TriggerAllUpdates() {
  ForEachAuth([](vncClient& c) { c.TriggerUpdate(); });
}

bool vncServer::IsLiveClient(const vncClient* client) {
  bool live = false;
  ForEachAuth([&](vncClient& c) { live = live || &c == client; });
  return live;
}

void vncServer::BroadcastInfoValue(const std::string& text) {
  ForEachAuth([&](vncClient& c) {
    vncLockGuard u(c.RegionLock());  // every write to a viewer's socket is made under it
    if (HalvekInfo* info = c.SessionInfo()) {
      info->AppendRecordString(kInfoKeyOverlay, text);
      info->Flush();
    }
  });
}

void vncServer::NotifyClipboardFilesAll() {
  const int mode = FileTransferMode();
  ForEachAuth([mode](vncClient& c) {
    vncLockGuard u(c.RegionLock());
    clipfiles::Log("remoto", "portapapeles con archivos: FT servidor=%d cliente=%d", mode, c.GetFileTransferPermission());
    if (mode == 0 || c.GetFileTransferPermission() == -1) return;  // this viewer could not copy them
    c.Marks().clipFilesPending = true;
    c.WakeUpdateThread();
  });
}

void vncServer::NotifyPrivacyAll() {
  ForEachAuth([](vncClient& c) {
    vncLockGuard u(c.RegionLock());
    c.Marks().privacyPending = true;
    c.WakeUpdateThread();
  });
}

// Settings and listening.

void vncServer::SetPorts(int port, int secondPort) {
  port_ = port;
  secondPort_ = secondPort;
  RestartListening();
}

void vncServer::SetAutoPort(bool on) {
  bool turnedOn = on && !autoPort_;
  autoPort_ = on;
  if (turnedOn) RestartListening();
}

void vncServer::SetLoopbackOnly(bool on) {
  if (on == loopbackOnly_) return;
  loopbackOnly_ = on;
  RestartListening();
}

void vncServer::RestartListening() {
  if (!listener_) return;
  SetListening(false);
  SetListening(true);
}

void vncServer::StorePassword(const std::uint8_t password[rfb::StoredPasswordSize]) {
  vncLockGuard g(clientsLock_);
  std::copy(password, password + rfb::StoredPasswordSize, storedPassword_.begin());
}

std::array<std::uint8_t, rfb::StoredPasswordSize> vncServer::GetStoredPassword() {
  vncLockGuard g(clientsLock_);
  return storedPassword_;
}

void vncServer::SetInputsEnabled(bool on) {
  // Under the list lock, so that a client being added takes either the new value or this walk.
  vncLockGuard g(clientsLock_);
  inputsEnabled_ = on;
  // Also those still authenticating: they could otherwise start with the old switches.
  for (const std::vector<std::uint16_t>* list : {&unauth_, &auth_}) {
    for (std::uint16_t id : *list) {
      if (vncClient* c = clients_[id]) {
        c->SetKeyboardAllowed(on);
        c->SetPointerAllowed(on);
      }
    }
  }
}

bool vncServer::SetListening(bool on) {
  if (!on) {
    // The listener goes first so that no connection arrives while the others are being ended.
    listener_.reset();
    KillAllClientsAndWait();
    return true;
  }
  if (listener_) return true;
  if (autoPort_) {
    listener_ = vncSockConnect::ListenOnFreePort(*this, loopbackOnly_, autoPortBase_);
    if (!listener_) return false;
    port_ = listener_->GetPort();
    secondPort_ = port_ - 100;
    return true;
  }
  auto listener = std::make_unique<vncSockConnect>();
  if (!listener->Init(*this, port_, loopbackOnly_)) return false;
  listener_ = std::move(listener);
  return true;
}

bool vncServer::IsListening() { return listener_ != nullptr; }

int vncServer::ListeningPort() { return listener_ ? listener_->GetPort() : 0; }

bool vncServer::GetScreenInfo(int& width, int& height, int& bitsPerPixel) {
  vncLockGuard d(desktopLock_);
  if (desktop_) {
    width = desktop_->Width();
    height = desktop_->Height();
    bitsPerPixel = desktop_->GetPixelFormat().bitsPerPixel;
    return true;
  }
  return vncDesktop::ReadScreenInfo(width, height, bitsPerPixel);
}

void vncServer::SetIdentityName(const char* name) {
  if (name == nullptr) return;
  const std::string text = *name ? std::string(name) : GetUserDisplayName();
  SetInfoValue(kInfoKeyUserName, std::string(win::Utf8PrefixChars(text, kMaxDisplayName)));
}

std::string vncServer::DefaultLogFilePath() {
  // The service's account has no desktop of its own: its log stays beside the program.
  std::string folder;
  std::error_code error;
  const bool service = GetLocalInfoValue(kInfoKeyService) == kInfoTrue;
  if (service || !GetUserFolder(CSIDL_DESKTOPDIRECTORY, folder, false) || !std::filesystem::is_directory(folder, error))
    folder = std::filesystem::path(win::CurrentImagePath()).parent_path().string();
  return (std::filesystem::path(folder) / kLogFileName).string();
}

void vncServer::SetLogging(bool on) {
  if (on == logging_) return;
  vnclog.Print(1, VNCLOG("setlogging=%d"), on ? 1 : 0);
  logging_ = on;
  if (!on) {
    vnclog.SetLogLevel(0);
    return;
  }
  const std::string path = logFilePath_.empty() ? DefaultLogFilePath() : logFilePath_;
  vnclog.SetLogLevel(0);  // the log writes its header when it opens at level 0
  vnclog.SetLogFile(path.c_str());
  vnclog.EnableFileOutput();
  vnclog.SetLogLevel(LL_ALL);
}

void vncServer::SetTrayIconVisible(bool on) {
  if (on == trayIconVisible_) return;
  Host().ShowTrayIcon(on);
  trayIconVisible_ = on;
}

void vncServer::SetUseGateway(bool on) {
  useGateway_ = on;
  SetInfoValue(kInfoKeyId, on ? Host().GatewayOwnId() : std::string());
}

void vncServer::SetSingleWindowName(const std::string& name) {
  vncLockGuard g(clientsLock_);
  singleWindowName_ = name.substr(0, kMaxSingleWindowName);
  singleWindowPick_ = false;
}

std::string vncServer::GetSingleWindowName() {
  vncLockGuard g(clientsLock_);
  return singleWindowName_;
}

vncCaptureSwitches vncServer::GetCaptureSwitches() {
  vncLockGuard d(desktopLock_);
  return capture_;
}

void vncServer::SetCaptureSwitches(const vncCaptureSwitches& switches) {
  vncLockGuard d(desktopLock_);
  if (switches.driver != capture_.driver || switches.hook != capture_.hook) captureChangePending_ = true;
  capture_ = switches;
}

void vncServer::ApplyCaptureSwitches() {
  vncLockGuard d(desktopLock_);
  if (captureChangePending_ && desktop_) desktop_->SetCaptureSwitches(capture_.driver, capture_.hook);
  captureChangePending_ = false;
}

bool vncServer::SetStartMode(int mode) {
  // The start-up shortcut and the service belong to the shell; it does what the mode asks.
  if (mode >= 0 && mode <= 3) Host().SetStartMode(mode);
  return true;
}
