// Trust on first use of partners' host identities: the key each partner ID showed first, kept in a
// JSON file (or in memory without one), and the verifier that refuses a changed identity.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway/internal/e2e/handshake.h"
#include "gateway/internal/wire/errors.h"

namespace agent {

inline constexpr const char* kIdentityChanged = "la identidad del equipo remoto cambió";

struct HostCheck {
  bool first = false;  // the ID had no key yet
  wire::Error error;
};

class knownHosts {
 public:
  // An empty path keeps the map in memory.
  explicit knownHosts(std::string path) : path_(std::move(path)) {}

  // Compares the key with the one stored for the (normalised) partner ID, storing it on first
  // contact. The file is read afresh at every check, so an entry removed by hand takes effect at once.
  HostCheck verify(std::string_view partnerID, const e2e::PublicKey& key);

  const std::string& path() const { return path_; }

 private:
  std::map<std::string, std::string> load() const;
  wire::Error save(const std::map<std::string, std::string>& hosts) const;

  const std::string path_;
  std::mutex mu_;
  std::map<std::string, std::string> memory_;
};

// Members sorted by name, one per line indented by two blanks, no line end after the closing brace.
std::string EncodeKnownHosts(const std::map<std::string, std::string>& hosts);

using LogFunc = std::function<void(std::string_view)>;
using WarnFunc = std::function<void(const std::string&)>;

// The outgoing session's check of the host's identity: an error only when the identity changed; the
// user is then warned (when warn is set) from a task of its own, so the session does not wait.
wire::Error verifyHost(knownHosts& known, const LogFunc& log, const WarnFunc& warn, std::string_view partnerID,
                       const e2e::PublicKey& key);

// The same check as the handshake's verifier; a refusal keeps its text with the code Refused.
// known must outlive the verifier.
e2e::Verifier HostVerifier(knownHosts& known, LogFunc log, WarnFunc warn);

}  // namespace agent
