// Version exchange and authentication of a served session, over the session's socket.
#include "morvex/vncClientAuth.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "morvex/HalvekInfo.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "morvex/vncTimedMsgBox.h"
#include "win/display/RemoteDesktop.h"
#include "morvex/vsocket.h"
#include "res/resource.h"
#include "rfb/ByteOrder.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"

namespace {

using rfb::PutU32;

// Opens a served session in two steps over one socket, and a false from either step ends it.
// NegotiateVersion runs first: it sends the greeting, parses the viewer's reply and fills in the
// version. InitAuthenticate then picks the password, sends the security type, checks the challenge
// response, reads ClientInit and applies the connection priority before the host authorises the
// client. A refusal that carries a reason goes out through SendFailure in place of the security
// type, so it must come before any other type is sent. The lock passed in carries wrong-password
// state from one attempt to the next.
constexpr char kNoPasswordReason[] =
    "This server does not have a valid password enabled.  Until a password is set, incoming "
    "connections cannot be accepted.";

// Zeroes a password's bytes before its memory is given back.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string s) : s_(std::move(s)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  // Wiping first means the swap leaves the source with an empty string, so the moved-from object
  // holds no password. Assigning an object to itself would leave it empty.
  WipedString& operator=(WipedString&& o) noexcept {
    Wipe();
    s_.swap(o.s_);
    return *this;
  }
  ~WipedString() { Wipe(); }
  std::string& get() { return s_; }
  const std::string& get() const { return s_; }

 private:
  void Wipe() {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead. The
    // loop needs the old size, so clear() must come after it.
    volatile char* p = s_.data();
    for (std::size_t i = 0; i < s_.size(); ++i) p[i] = 0;
    s_.clear();
  }
  std::string s_;
};

bool SendU32(VSocket& socket, std::uint32_t v) {
  std::uint8_t b[4];
  PutU32(b, v);
  return socket.SendAll(b, sizeof b);
}

// Type word, length word and text go out as one buffer. The text has no terminator, since the
// length word tells the viewer where it ends.
bool SendFailure(VSocket& socket, const std::string& reason) {
  std::vector<std::uint8_t> msg(rfb::sz_SecurityType + rfb::sz_FailureReasonHeader + reason.size());
  PutU32(msg.data(), rfb::SecTypeConnFailed);
  PutU32(msg.data() + rfb::sz_SecurityType, std::uint32_t(reason.size()));
  std::memcpy(msg.data() + rfb::sz_SecurityType + rfb::sz_FailureReasonHeader, reason.data(), reason.size());
  return socket.SendAll(msg.data(), msg.size());
}

// The password the viewer must prove, and its lower-case alternative (empty when the same).
void ChoosePassword(vncAuthHost& host, WipedString& password, WipedString& alternative) {
  // A Lumaro password wins over every other source, and the early return leaves the alternative
  // empty, so it must be matched in its exact case.
  WipedString lumaro(host.LumaroPassword());
  if (!lumaro.get().empty()) {
    password = std::move(lumaro);
    return;
  }
  if (host.HostMode()) {
    std::uint8_t stored[rfb::StoredPasswordSize] = {};
    // With no fixed password stored, host mode returns with the password still empty, and
    // InitAuthenticate then refuses the viewer. It does not fall back to the session password.
    if (host.StoredFixedPassword(stored)) {
      std::unique_ptr<char[]> plain = rfb::DecryptStoredPassword(stored);
      password = WipedString(std::string(plain.get()));
      // The decrypted buffer is cleared up to and including its terminator, once the password has
      // been copied out.
      volatile char* p = plain.get();
      for (std::size_t i = 0; i < rfb::StoredPasswordSize + 1; ++i) p[i] = 0;
    }
    std::fill(std::begin(stored), std::end(stored), std::uint8_t(0));
    return;
  }
  password = WipedString(host.SessionPassword());
  std::string lower = password.get();
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // Only the session password gets an alternative: "Ab12" also admits "ab12", while "ab12" has no
  // capitals and leaves the alternative empty.
  if (lower != password.get()) alternative = WipedString(std::move(lower));
}

bool ResponseMatches(const std::uint8_t challenge[rfb::ChallengeSize], const std::uint8_t response[rfb::ChallengeSize],
                     const std::string& password) {
  std::uint8_t expected[rfb::ChallengeSize];
  // EncryptChallenge works in place, so a copy is encrypted. The caller's challenge stays intact
  // for a second try with the alternative password.
  std::memcpy(expected, challenge, sizeof expected);
  // EncryptChallenge uses only the first 8 characters; cut here so that no longer text is read.
  char key[kChallengePasswordLength + 1] = {};
  // A shorter password leaves zero bytes behind it, and the ninth byte of the key always stays
  // zero as terminator.
  std::memcpy(key, password.data(), std::min(password.size(), kChallengePasswordLength));
  rfb::EncryptChallenge(expected, key);
  std::fill(std::begin(key), std::end(key), '\0');
  return std::memcmp(expected, response, sizeof expected) == 0;
}

}  // namespace

void RefuseWaylandSession(VSocket& socket) {
  // A refused grant is the person's own answer: told as such, not as a desktop that cannot serve.
  const std::string reason = LoadUiString(win::RemoteDesktopDeniedByPerson() ? IDS_PORTAL_REFUSED : IDS_WAYLAND_SESSION);
  const std::string why = win::RemoteDesktopRefusal();
  // The viewer receives only the reason; the more detailed cause goes to the log alone.
  vnclog.Print(LL_ERROR, VNCLOG("Wayland session - client refused: %s (%s)"), reason.c_str(), why.c_str());
  SendFailure(socket, reason);
  // The exchange lets exactly one caller in the process see false, even when sessions are refused
  // at the same moment. Later refusals are still logged and sent, but open no box.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) ShowTimedMsgBox(reason, "Orvane");
}

void TellViewOnlySession() {
  const std::string text = LoadUiString(IDS_VIEW_ONLY_SESSION);
  vnclog.Print(LL_ERROR, VNCLOG("view-only desktop: %s"), text.c_str());
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) ShowTimedMsgBox(text, "Orvane");
}

std::string AuthLockReason(int remainingSeconds) {
  // Adding 59 before the division rounds up: 1 to 60 seconds give 1 minute, 61 seconds give 120 /
  // 60 = 2.
  const int minutes = (remainingSeconds + 59) / 60;
  std::string text = LoadUiString(IDS_AUTH_LOCKED);
  // The table's text is not used as a format: only its one number is put in place.
  if (const auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(minutes));
  // Cut after the number is in place, so the limit holds for the text as it is sent.
  if (text.size() > kMaxLockReasonLength) text.resize(kMaxLockReasonLength);
  return text;
}

bool NegotiateVersion(VSocket& socket, vncAuthHost& host, vncClientVersion& version) {
  char greeting[rfb::sz_VersionMsg + 1] = {};
  std::snprintf(greeting, sizeof greeting, rfb::VersionFormat, rfb::VersionMajor, rfb::ServerVersionMinor);
  if (!socket.SendAll(greeting, rfb::sz_VersionMsg)) return false;
  // The extra zero byte terminates the reply for sscanf, as the viewer sends none.
  char reply[rfb::sz_VersionMsg + 1] = {};
  if (!socket.ReadAll(reply, rfb::sz_VersionMsg)) return false;

  // Tested before the version is parsed, so the update is offered whether or not this greeting
  // would parse. The size less one leaves the terminator out of the comparison.
  if (std::memcmp(reply, rfb::IncompatibleGreeting, sizeof rfb::IncompatibleGreeting - 1) == 0) {
    host.OfferUpdate();
    return false;
  }
  int major = 0;
  int minor = 0;
  if (std::sscanf(reply, rfb::VersionFormat, &major, &minor) != 2) return false;
  // The major number must match exactly, while any minor is accepted and only decides the two
  // capability flags. On every false return the caller's version is left untouched.
  if (major != rfb::VersionMajor) return false;
  version.major = major;
  version.minor = minor;
  version.extendedViewer = rfb::ViewerMinorIsExtended(minor);
  version.sessionInfo = rfb::MinorSpeaksSessionInfo(minor);
  vnclog.Print(LL_DETAIL, VNCLOG("m_ms_logon set to %s"), "false");
  return true;
}

bool InitAuthenticate(VSocket& socket, vncAuthHost& host, bool noAuthentication, vncAuthLock& lock) {
  vnclog.Print(LL_DETAIL, VNCLOG("Entered InitAuthenticate"));
  WipedString password;
  WipedString alternative;
  ChoosePassword(host, password, alternative);

  // This check comes before the look at noAuthentication, so even a session that asks for no
  // password is refused when none is set.
  if (password.get().empty()) {
    vnclog.Print(LL_ERROR, VNCLOG("no password specified for server - client rejected"));
    SendFailure(socket, kNoPasswordReason);
    return false;
  }
  if (socket.OwnAddress() == socket.PeerAddress())
    vnclog.Print(LL_ERROR, VNCLOG("loopback connection attempted - client accepted"));

  // Without authentication the lock is neither consulted nor updated, and no result word follows
  // the security type.
  if (noAuthentication) {
    if (!SendU32(socket, rfb::SecTypeNone)) return false;
  } else {
    // Asked before the security type is sent, so a locked-out viewer gets the reason and no
    // challenge, and this attempt does not count as another failure.
    const int remaining = AuthLockRemaining(lock);
    if (remaining > 0) {
      SendFailure(socket, AuthLockReason(remaining));
      return false;
    }
    if (!SendU32(socket, rfb::SecTypeVncAuth)) return false;
    vnclog.Print(LL_DETAIL, VNCLOG("password authentication"));
    std::uint8_t challenge[rfb::ChallengeSize];
    // A waiting reconnect code answers only its own stored challenges; each goes back when the
    // handshake ends, however it ends.
    const bool reconnect = host.ReconnectChallenge(challenge);
    if (!reconnect && !rfb::MakeChallenge(challenge)) return false;  // a zeroed challenge is never sent
    struct ChallengeBack {
      vncAuthHost& host;
      const std::uint8_t* challenge;
      bool reconnect;
      bool admitted = false;
      // Runs on every way out of the enclosing block, including a failed send or read. The
      // challenge array is declared earlier, so it still exists at this point.
      ~ChallengeBack() {
        if (reconnect) host.ReconnectChallengeDone(challenge, admitted);
      }
    } back{host, challenge, reconnect};
    std::uint8_t response[rfb::ChallengeSize];
    if (!socket.SendAll(challenge, sizeof challenge) || !socket.ReadAll(response, sizeof response)) return false;

    // The checks stop at the first match, so the reconnect code is consulted only after both
    // passwords have failed. The alternative is skipped when empty, as otherwise an empty password
    // would be tried.
    const bool right = ResponseMatches(challenge, response, password.get()) ||
                       (!alternative.get().empty() && ResponseMatches(challenge, response, alternative.get())) ||
                       host.AcceptReconnectResponse(challenge, response);
    if (!right) {
      vnclog.Print(LL_ERROR, VNCLOG("authentication failed"));
      // The failure is recorded before the result is sent, so a viewer that hangs up early is
      // still counted. The callback borrows host by reference and must not outlive this call.
      RecordAuthFailure(
          [&host](int minutes) {
            char notice[64];
            std::snprintf(notice, sizeof notice, "HalvekAuthLock:%d", minutes);
            host.SendGatewayOneShot(kAuthLockNoticeTag, notice);
          },
          lock);
      SendU32(socket, rfb::SecResultFailed);
      return false;
    }
    // Set before the result is sent: if that send fails, the challenge is still handed back as
    // admitted.
    back.admitted = true;
    RecordAuthSuccess(lock);
    vnclog.Print(LL_ERROR, VNCLOG("authentication succeeded"));
    if (!SendU32(socket, rfb::SecResultOK)) return false;
  }

  std::uint8_t clientInit = 0;  // the shared flag: the server's ConnectPriority decides instead
  // The byte must be taken off the stream even though its value is not used, or the next read
  // would start one byte early.
  if (!socket.ReadAll(&clientInit, sizeof clientInit)) return false;

  const int priority = host.ConnectPriority();
  if (priority == ConnectPriorityRefuseNew && host.OtherClientAuthorised()) {
    // Authenticated is not called on this path, so the client stays unauthorised although the
    // function returns true.
    host.SetRefusal(kInfoStateRejected);
    vnclog.Print(1, VNCLOG("connections already exist - client rejected"));
    return true;
  }
  if (priority == ConnectPriorityDisconnectOld && host.OtherClientAuthorised()) {
    vnclog.Print(LL_DETAIL, VNCLOG("non-shared connection - disconnecting old clients"));
    // Old clients are ended before Authenticated is called below, while this client is not yet one
    // of the authorised ones.
    host.KillAuthClients();
  }
  return host.Authenticated();
}
