// Known hosts: first contact remembered, the same key accepted, a changed key refused with the warning,
// the file kept sorted and replaced atomically, and the verifier inside a real handshake.
#include "gateway/internal/agent/known_hosts.h"

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/internal/agent/identity.h"
#include "gateway/internal/e2e/socket_stream.h"
#include "gateway/internal/wire/codec.h"
#include "tests/unit/gateway/maquina/maquina_test_support.h"

namespace agent {
namespace {

using namespace maquinatest;
using namespace std::chrono_literals;

// Fills a key with consecutive bytes, wrapping past 255: KeyOf(1) starts 01 02 03. Equal fills
// give equal keys and different fills different ones, which is enough where keys are only compared
// and stored.
e2e::PublicKey KeyOf(std::uint8_t fill) {
  e2e::PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

std::string Hex(const e2e::PublicKey& key) { return wire::EncodeHex(key); }

class KnownHosts : public ::testing::Test {
 protected:
  // Runs verifyHost and collects its log lines. An empty error means the connection may go on, so
  // the tests write ASSERT_FALSE(Check(...)) for an accepted host.
  wire::Error Check(knownHosts& known, std::string_view id, const e2e::PublicKey& key, const WarnFunc& warn = {}) {
    return verifyHost(
        known,
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(line);
        },
        warn, id, key);
  }
  // Returns a copy made under the lock, so a test can inspect it while a callback may still be
  // appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }

  TempRoot root;
  // The initializer uses root, so root must stay declared before this member. The "data" folder
  // does not exist at first, and storing the first host has to create it.
  fs::path file = root.path() / "data" / "known_hosts.json";
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(KnownHosts, FirstContactIsStoredAndTheSameKeyAccepted) {
  knownHosts known(file.string());
  ASSERT_FALSE(Check(known, "123456789", KeyOf(1)));
  EXPECT_EQ(Lines(), std::vector<std::string>{"primera conexión a 123456789: se recordó su identidad"});
  const std::string text = ReadText(file);
  EXPECT_EQ(text, "{\n  \"123456789\": \"" + Hex(KeyOf(1)) + "\"\n}");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(file.parent_path()), 0700u);

  const auto writtenAt = fs::last_write_time(file);
  // Calling verify directly shows the result behind Check: neither first nor error set means a
  // known host with a matching key.
  const HostCheck again = known.verify("123456789", KeyOf(1));
  EXPECT_FALSE(again.first);
  EXPECT_FALSE(again.error);
  ASSERT_FALSE(Check(known, "123456789", KeyOf(1)));
  EXPECT_EQ(Lines().size(), 1u);  // silent
  EXPECT_EQ(ReadText(file), text);
  EXPECT_EQ(fs::last_write_time(file), writtenAt);
}

TEST_F(KnownHosts, AChangedKeyIsRefusedAndTheUserWarned) {
  knownHosts known(file.string());
  ASSERT_FALSE(Check(known, "42", KeyOf(1)));
  const std::string before = ReadText(file);

  // The warning may arrive on another thread after Check has returned, so the test waits for it.
  // The promise accepts one value; a second warning would make set_value throw.
  std::promise<std::string> shown;
  auto warned = shown.get_future();
  const wire::Error err = Check(known, "42", KeyOf(2), [&shown](const std::string& text) { shown.set_value(text); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "la identidad del equipo remoto cambió");
  EXPECT_EQ(Lines().back(), "ALERTA: la identidad del equipo 42 cambió; conexión cancelada");
  ASSERT_EQ(warned.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(warned.get(),
            "La identidad del equipo 42 no coincide con la de conexiones anteriores.\n\n"
            "La conexión se canceló por seguridad: alguien podría estar interceptándola.\n\n"
            "Si en ese equipo se reinstaló Strovin o se borraron sus datos, quite la línea de 42 en:\n" +
                file.string());
  // A refusal must not store the new key, or the next attempt with it would pass.
  EXPECT_EQ(ReadText(file), before);  // the first key stays

  // Without a warning callback the refusal is the same.
  const HostCheck check = known.verify("42", KeyOf(3));
  EXPECT_FALSE(check.first);
  EXPECT_EQ(check.error.Message(), "la identidad del equipo remoto cambió");
}

TEST_F(KnownHosts, TheFileIsWrittenSortedAndAtomically) {
  knownHosts known(file.string());
  // Ids sort as text, not as numbers: 10, 123, 2, 9. The contacts arrive in another order, so the
  // file's order cannot come from insertion.
  const std::vector<std::pair<std::string, std::uint8_t>> contacts = {{"9", 9}, {"10", 10}, {"123", 3}, {"2", 2}};
  for (const auto& [id, fill] : contacts) ASSERT_FALSE(Check(known, id, KeyOf(fill)));
  EXPECT_EQ(ReadText(file), "{\n  \"10\": \"" + Hex(KeyOf(10)) + "\",\n  \"123\": \"" + Hex(KeyOf(3)) +
                                "\",\n  \"2\": \"" + Hex(KeyOf(2)) + "\",\n  \"9\": \"" + Hex(KeyOf(9)) + "\"\n}");
  const nlohmann::json doc = nlohmann::json::parse(ReadText(file));
  ASSERT_EQ(doc.size(), contacts.size());
  for (const auto& [id, fill] : contacts) EXPECT_EQ(doc.at(id), Hex(KeyOf(fill)));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"known_hosts.json"});  // no temporary file left
  EXPECT_EQ(EncodeKnownHosts({}), "{}");
}

TEST_F(KnownHosts, AnUnreadableFileCountsAsEmptyAndIsOverwritten) {
  // Covers text that is not JSON, JSON that is not an object, and an object whose values are a
  // number and a hex string too short for a key.
  const std::string cases[] = {"not json", "[1,2]", "{\"5\": 7, \"6\": \"ab\"}", ""};
  for (const std::string& content : cases) {
    WriteText(file, content);
    // A new object for each content keeps the host remembered in the previous round from affecting
    // this one.
    knownHosts known(file.string());
    const HostCheck check = known.verify("77", KeyOf(7));
    EXPECT_TRUE(check.first) << content;
    EXPECT_FALSE(check.error) << content;
    // Only the new host is in the file: the unusable entries 5 and 6 are dropped, not carried
    // over.
    EXPECT_EQ(ReadText(file), "{\n  \"77\": \"" + Hex(KeyOf(7)) + "\"\n}") << content;
  }
}

TEST_F(KnownHosts, AnUnwritableFileLetsTheConnectionProceedAndAsksAgain) {
  WriteText(root.path() / "blocker", "x");
  const fs::path bad = root.path() / "blocker" / "known_hosts.json";
  knownHosts known(bad.string());
  // Failing to save does not refuse the host: Check returns no error and the failure shows up only
  // as a notice in the log.
  ASSERT_FALSE(Check(known, "5", KeyOf(5)));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("aviso: guardar identidad del equipo 5: mkdir ", 0), 0u) << Lines()[0];
  const HostCheck again = known.verify("5", KeyOf(5));
  // The key was not kept, so the host counts as new again. Here first and error are both set,
  // while a changed key gives an error with first false; that difference separates a failed save
  // from a refusal.
  EXPECT_TRUE(again.first);
  EXPECT_TRUE(again.error);
}

TEST_F(KnownHosts, AnEntryRemovedByHandMakesTheNextContactAFirstOne) {
  knownHosts known(file.string());
  ASSERT_FALSE(Check(known, "1", KeyOf(1)));
  ASSERT_FALSE(Check(known, "2", KeyOf(2)));
  // Edits the file behind the live object. The next verify has to read it again: a map kept from
  // before would still hold KeyOf(1) for host 1 and refuse KeyOf(9).
  WriteText(file, "{\n  \"2\": \"" + Hex(KeyOf(2)) + "\"\n}");
  const HostCheck check = known.verify("1", KeyOf(9));
  EXPECT_TRUE(check.first);
  EXPECT_FALSE(check.error);
}

TEST_F(KnownHosts, WithoutAFileTheMapIsKeptInMemory) {
  knownHosts known("");
  // The order of the three calls matters: the first remembers the key, the second matches it, the
  // third differs and is refused.
  EXPECT_TRUE(known.verify("1", KeyOf(1)).first);
  EXPECT_FALSE(known.verify("1", KeyOf(1)).first);
  EXPECT_TRUE(known.verify("1", KeyOf(2)).error);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(KnownHosts, ConcurrentChecksLoseNoEntry) {
  knownHosts known(file.string());
  // Thread t uses ids t*100 to t*100+4, so thread 7 checks 700 to 704. No two threads share an id,
  // and 8 * 5 = 40 entries must remain.
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads share one object. If two updates of the file overlapped, the later write would
    // drop the entry just added by the other, and the final count would fall below 40.
    threads.emplace_back([&known, t] {
      for (int i = 0; i < kEach; ++i) known.verify(std::to_string(t * 100 + i), KeyOf(static_cast<std::uint8_t>(t)));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(nlohmann::json::parse(ReadText(file)).size(), static_cast<std::size_t>(kThreads * kEach));
}

struct HandshakeOutcome {
  e2e::Error viewer, host;
};

// Runs both sides of the handshake over a socket pair; the viewer checks the host through verify.
HandshakeOutcome Meet(const e2e::HostPrivateKey& hostKey, const e2e::Verifier& verify) {
  int fds[2];
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return an outcome.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  HandshakeOutcome out;
  // The host side needs its own thread, since each side waits for the other's messages. The
  // threads write different members of out, and the join makes the host's result ready before it
  // is returned.
  std::thread host([&] {
    out.host = e2e::Server(std::make_unique<e2e::SocketStream>(fds[1]), "31337", hostKey, {5s}).error;
  });
  out.viewer = e2e::Client(std::make_unique<e2e::SocketStream>(fds[0]), "31337", verify, {5s}).error;
  host.join();
  return out;
}

TEST_F(KnownHosts, TheVerifierDecidesARealHandshake) {
  auto hostKey = loadOrCreateIdentity((root.path() / "host" / "identity.key").string());
  // With an empty path this is a fresh identity, so its key differs from the stored host's while
  // its own halves still match.
  auto impostor = loadOrCreateIdentity("");
  ASSERT_TRUE(hostKey.ok() && impostor.ok());
  knownHosts known(file.string());
  const e2e::Verifier verify = HostVerifier(
      known, [this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.emplace_back(line);
      },
      {});

  // The first meeting fills the file through the verifier, and the later ones depend on that
  // entry.
  HandshakeOutcome first = Meet(*hostKey, verify);
  EXPECT_FALSE(first.viewer) << first.viewer.text();
  EXPECT_FALSE(first.host) << first.host.text();
  // The host's public half is what was remembered.
  const std::string pub = wire::EncodeHex(std::span<const std::uint8_t>(hostKey->data() + 32, 32));
  EXPECT_EQ(ReadText(file), "{\n  \"31337\": \"" + pub + "\"\n}");
  EXPECT_FALSE(Meet(*hostKey, verify).viewer);

  // The impostor claims the same id with a valid key of its own, so only the remembered key can
  // expose it.
  HandshakeOutcome changed = Meet(*impostor, verify);
  ASSERT_TRUE(changed.viewer);
  // The code marks a refusal by the verifier, and the text carries the verifier's own message to
  // the caller.
  EXPECT_EQ(changed.viewer.code(), e2e::ErrorCode::Refused);
  EXPECT_NE(changed.viewer.text().find("la identidad del equipo remoto cambió"), std::string::npos)
      << changed.viewer.text();
  EXPECT_EQ(Lines().back(), "ALERTA: la identidad del equipo 31337 cambió; conexión cancelada");
}

}  // namespace
}  // namespace agent
