// The known-hosts store and the host verifier.
#include "gateway/internal/agent/known_hosts.h"

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/internal/maquina/files.h"
#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/json_text.h"

namespace agent {

namespace {

// Far above any real list (about 90 bytes per partner); a larger file counts as unreadable.
constexpr std::size_t kMaxKnownHostsFile = 16 * 1024 * 1024;

}  // namespace

// Puts the separator before each member, so the last one has no trailing comma. Two hosts give an
// opening brace, two indented lines joined by a comma and a closing brace on its own line.
std::string EncodeKnownHosts(const std::map<std::string, std::string>& hosts) {
  if (hosts.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [id, key] : hosts) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    wire::AppendJsonString(out, id);
    out += ": ";
    wire::AppendJsonString(out, key);
  }
  out += "\n}";
  return out;
}

// Expects mu_ to be held, as verify does. A missing, unreadable or malformed file reads as an
// empty list, not as an error.
std::map<std::string, std::string> knownHosts::load() const {
  if (path_.empty()) return memory_;
  std::map<std::string, std::string> hosts;
  auto text = maquina::ReadSmallFile(path_, kMaxKnownHostsFile);
  if (!text.ok()) return hosts;
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so the next
  // test catches it.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return hosts;
  for (const auto& [id, key] : doc.items()) {
    if (!key.is_string()) return {};  // one bad member spoils the file, as any other invalid JSON
    hosts[id] = key.get<std::string>();
  }
  return hosts;
}

// Writes the whole list, so the caller must pass the loaded entries together with the new one.
wire::Error knownHosts::save(const std::map<std::string, std::string>& hosts) const {
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) {
    if (wire::Error err = maquina::MakeDirs(folder.string(), 0700, 0700)) return err;
  }
  return maquina::escribir(path_, EncodeKnownHosts(hosts));
}

HostCheck knownHosts::verify(std::string_view partnerID, const e2e::PublicKey& key) {
  // The lock spans load, comparison and save. Without it, two first contacts at the same time
  // could each write a list lacking the other's entry.
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> hosts = load();
  // Keys are compared as text, so an entry edited by hand matches only in the exact form EncodeHex
  // produces.
  const std::string presented = wire::EncodeHex(key);
  const std::string id(partnerID);
  if (auto it = hosts.find(id); it != hosts.end()) {
    if (it->second == presented) return {};
    // Here first stays false, which is how verifyHost tells a changed key from a failed save. The
    // stored key is left as it was.
    return {false, wire::Error::New(kIdentityChanged)};
  }
  hosts[id] = presented;
  if (path_.empty()) {
    memory_ = std::move(hosts);
    return {true, {}};
  }
  // A failed save still reports first as true, so an error in HostCheck does not by itself mean a
  // refusal.
  if (wire::Error err = save(hosts)) return {true, err.Wrap("guardar identidad del equipo " + id)};
  return {true, {}};
}

wire::Error verifyHost(knownHosts& known, const LogFunc& log, const WarnFunc& warn, std::string_view partnerID,
                       const e2e::PublicKey& key) {
  const std::string id(partnerID);
  const auto say = [&log](const std::string& line) {
    // Calling an empty std::function would throw, so a missing log is skipped.
    if (log) log(line);
  };
  const HostCheck check = known.verify(partnerID, key);
  if (check.error && !check.first) {  // a key was stored and differs: the only refusal
    say("ALERTA: la identidad del equipo " + id + " cambió; conexión cancelada");
    if (warn) {
      std::string text = "La identidad del equipo " + id +
                         " no coincide con la de conexiones anteriores.\n\n"
                         "La conexión se canceló por seguridad: alguien podría estar interceptándola.\n\n"
                         "Si en ese equipo se reinstaló Strovin o se borraron sus datos, quite la línea de " +
                         id + " en:\n" + known.path();
      // The detached thread may outlast this call, so it owns copies of warn and the text instead
      // of using the references.
      std::thread([warn, text = std::move(text)] { warn(text); }).detach();
    }
    return check.error;
  }
  // Only a failed save gets this far with an error; it is logged and the session goes on.
  if (check.error) {
    say("aviso: " + check.error.Message());
    return {};
  }
  if (check.first) say("primera conexión a " + id + ": se recordó su identidad");
  return {};
}

e2e::Verifier HostVerifier(knownHosts& known, LogFunc log, WarnFunc warn) {
  return [&known, log = std::move(log), warn = std::move(warn)](std::string_view context,
                                                                  const e2e::PublicKey& key) -> e2e::Error {
    const wire::Error err = verifyHost(known, log, warn, context, key);
    if (!err) return {};
    return e2e::Error(e2e::ErrorCode::Refused, err.Message());
  };
}

}  // namespace agent
