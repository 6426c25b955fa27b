// The first two steps of a served session: the version exchange, and authentication with the
// password choice, the wrong-password throttle, ClientInit and the multiple-connection rule.
#pragma once

#include <cstdint>
#include <string>

#include "morvex/vncAuthLock.h"

class VSocket;

// What the handshake learned of the viewer.
struct vncClientVersion {
  int major = 0;
  int minor = 0;
  bool extendedViewer = false;  // understands chat and the program's own messages
  bool sessionInfo = false;     // speaks the session-kind exchange and HalvekInfoMessage
};

// What authentication needs from the server, its client, the shell and the gateway client.
class vncAuthHost {
 public:
  virtual ~vncAuthHost() = default;

  virtual void OfferUpdate() = 0;  // an incompatible edition greeted: the tray offers the update
  virtual std::string LumaroPassword() const = 0;  // from the command line; empty when none
  virtual bool HostMode() const = 0;
  // The fixed password in its stored form; false when none is set.
  virtual bool StoredFixedPassword(std::uint8_t stored[8]) const = 0;
  virtual std::string SessionPassword() const = 0;
  // A waiting reconnect code's challenge, sent instead of a random one; false: none. Every challenge
  // given is handed back with ReconnectChallengeDone when the handshake ends, admitted or not.
  virtual bool ReconnectChallenge(std::uint8_t challenge[16]) = 0;
  virtual void ReconnectChallengeDone(const std::uint8_t challenge[16], bool admitted) = 0;
  // The one-time reconnect code's check of the challenge and the viewer's response.
  virtual bool AcceptReconnectResponse(const std::uint8_t challenge[16], const std::uint8_t response[16]) = 0;
  virtual int ConnectPriority() const = 0;  // 0 new one wins, 1 shared, 2 first one keeps it
  virtual bool OtherClientAuthorised() const = 0;
  virtual void KillAuthClients() = 0;
  virtual bool Authenticated() = 0;  // the server authorises this client
  virtual void SendGatewayOneShot(const char* tag, const std::string& text) = 0;

  // This session's own refusal, told to its viewer as session value 5; empty when none.
  void SetRefusal(const std::string& state) { refusal_ = state; }
  const std::string& Refusal() const { return refusal_; }

 private:
  std::string refusal_;
};

constexpr int ConnectPriorityDisconnectOld = 0;
constexpr int ConnectPriorityShared = 1;
constexpr int ConnectPriorityRefuseNew = 2;

constexpr char kAuthLockNoticeTag[] = "HK_CONN_IN";
constexpr std::size_t kMaxLockReasonLength = 299;
constexpr std::size_t kChallengePasswordLength = 8;

// False fails the session. The socket keeps the handshake's time-outs.
bool NegotiateVersion(VSocket& socket, vncAuthHost& host, vncClientVersion& version);

// True only when the server authorised the client. A refused second connection also returns
// true without authorising: the host's refusal then tells its viewer why.
bool InitAuthenticate(VSocket& socket, vncAuthHost& host, bool noAuthentication,
                      vncAuthLock& lock = TheAuthLock());

// The session cannot be served (a Wayland desktop): the viewer is refused before authentication
// with the reason, the log says so, and the person at the machine is told once in a box.
void RefuseWaylandSession(VSocket& socket);
// The desktop shares its screen only: logged, and the person at the machine told once.
void TellViewOnlySession();

// "Too many wrong passwords ..." with the minutes of the remaining seconds, rounded up.
std::string AuthLockReason(int remainingSeconds);
