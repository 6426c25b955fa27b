// The handshake against an independent Python peer in both roles, refused handshakes, and time-outs.
#include <openssl/sha.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_test_support.h"

namespace e2e::test {
namespace {

// What the Python peer sends back after it has read our records up to the end record.
std::string PeerSummary(const Bytes& sent, const std::string& sizes) {
  // The hash runs over all sent bytes joined together, while the sizes text lists them record by
  // record, so the expected line depends on both the content and the way it was split.
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(sent.data(), sent.size(), digest);
  return "sizes=" + sizes + " sha256=" + Hex(digest) + "\n";
}

// Our side of the record exchange with the peer: records both ways, the half-close and the end record.
void ExchangeWithPeer(Conn& conn) {
  // Collects each byte sent, in order, as the input for the hash in the expected summary.
  Bytes sent = ToBytes("hola");
  ASSERT_EQ(conn.Write(sent).count, 4u);
  // One write of 70000 bytes must leave as records of 32768, 32768 and 4464 bytes. With the 4
  // bytes of the first write this gives the sizes list expected below.
  const Bytes big = Pattern(70000, 1);
  IoResult w = conn.Write(big);
  ASSERT_FALSE(w.error) << w.error.text();
  EXPECT_EQ(w.count, 70000u);
  sent.insert(sent.end(), big.begin(), big.end());
  EXPECT_EQ(conn.Write({}).count, 0u);  // sends no record
  // Has to come before the read: the peer answers only after it has seen the end record, so
  // reading first would wait until the deadline.
  ASSERT_FALSE(conn.CloseWrite());

  Drained got = ReadUntilError(conn);
  EXPECT_EQ(got.error.code(), ErrorCode::EndOfStream) << got.error.text();
  const std::string summary = PeerSummary(sent, "4,32768,32768,4464");
  // Must stop the test here, since the iterators below would run past the end of a shorter answer.
  ASSERT_GE(got.data.size(), summary.size());
  EXPECT_EQ(std::string(got.data.begin(), got.data.begin() + summary.size()), summary);
  // After the summary the peer sends 40000 bytes, where byte i is (i * 7 + 3) mod 256: 3, 10, 17
  // and so on, wrapping to 6 at i = 37. Comparing everything up to the end also catches surplus
  // bytes.
  Bytes pattern(40000);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  EXPECT_EQ(Bytes(got.data.begin() + summary.size(), got.data.end()), pattern);
  // The end of stream stays.
  std::uint8_t one[1];
  EXPECT_EQ(conn.Read(one).error.code(), ErrorCode::EndOfStream);
}

// Two hex digits stand for one byte, so 64 digits are the first 32 bytes of the key, the seed
// half. The public half after it is not passed on.
std::string SeedHex() { return Hex(TestHostKey()).substr(0, 64); }

// Our client against the Python peer as host; the peer outlives the channel so that it can finish.
struct PeerRun {
  // Declared before the handshake because members are destroyed in reverse order: the channel goes
  // first, the process last.
  std::unique_ptr<PeerProcess> peer;
  Handshake handshake;
  // Borrowed: the stream itself was moved into the handshake, so use this only while the resulting
  // channel is alive.
  SocketStream* raw = nullptr;
};

PeerRun RunClientAgainst(const std::vector<std::string>& peerArgs, const Verifier& verifier) {
  int fds[2] = {-1, -1};
  SocketPair(fds);
  PeerRun run;
  // The child must be started while fds[1] is still open. Our copy is closed right afterwards,
  // because as long as it stayed open our end would see no end of stream when the peer exits.
  run.peer = std::make_unique<PeerProcess>(peerArgs, fds[1]);
  ::close(fds[1]);
  auto raw = std::make_unique<SocketStream>(fds[0]);
  // Taken before the move below, which leaves raw empty.
  run.raw = raw.get();
  run.handshake = Client(std::move(raw), kContext, verifier, {kTestBound});
  return run;
}

TEST(E2eHandshake, OurClientAndPythonServerExchangeRecords) {
  std::string seenContext;
  PublicKey seenKey{};
  int calls = 0;
  // Copies what it is shown into the test's variables, since the view is only borrowed for the
  // call. A default Error means no error, so the identity is accepted.
  Verifier verifier = [&](std::string_view context, const PublicKey& key) {
    ++calls;
    seenContext = context;
    seenKey = key;
    return Error{};
  };
  PeerRun run = RunClientAgainst({"server", "ok", std::string(kContext), SeedHex()}, verifier);
  ASSERT_TRUE(run.peer->started());
  ASSERT_FALSE(run.handshake.error) << run.handshake.error.text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenContext, kContext);
  EXPECT_EQ(seenKey, TestHostPublic());
  // The handshake cleared its deadline on the way out, so the exchange needs a new one or a stuck
  // peer would hang the test.
  run.raw->SetDeadline(Clock::now() + kTestBound);
  ExchangeWithPeer(*run.handshake.conn);
  run.handshake.conn->Close();
  EXPECT_EQ(run.peer->Wait(), 0);
}

TEST(E2eHandshake, PythonClientAndOurServerExchangeRecords) {
  int fds[2] = {-1, -1};
  SocketPair(fds);
  // In the client role the peer gets the host's public key, where the server role gets the seed to
  // sign with.
  PeerProcess peer({"client", "ok", std::string(kContext), Hex(TestHostPublic())}, fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(peer.started());
  auto raw = std::make_unique<SocketStream>(fds[0]);
  SocketStream* rawView = raw.get();
  Handshake h = Server(std::move(raw), kContext, TestHostKey(), {kTestBound});
  ASSERT_FALSE(h.error) << h.error.text();
  rawView->SetDeadline(Clock::now() + kTestBound);
  ExchangeWithPeer(*h.conn);
  h.conn->Close();
  EXPECT_EQ(peer.Wait(), 0);
}

struct RefusedCase {
  const char* name;
  const char* peerRole;  // the Python side; ours is the other
  const char* variant;
  // Code and text are both compared exactly. The cases tell a peer that closes without answering
  // (EndOfStream) from one that stops partway through its message (UnexpectedEnd).
  ErrorCode code;
  const char* text;
};

const RefusedCase kRefused[] = {
    {"ServerBadMagic", "server", "bad-magic", ErrorCode::BadMagic,
     "e2e: el equipo remoto no respondió con el protocolo esperado"},
    {"ServerLowOrderKey", "server", "zero-key", ErrorCode::WeakKey,
     "e2e: la clave efímera del otro extremo no es válida"},
    {"ServerShortReply", "server", "short", ErrorCode::UnexpectedEnd,
     "e2e: respuesta del equipo remoto: fin inesperado de los datos"},
    {"ServerClosesAfterHello", "server", "close", ErrorCode::EndOfStream,
     "e2e: respuesta del equipo remoto: fin de los datos"},
    {"ClientBadMagic", "client", "bad-magic", ErrorCode::BadMagic, "e2e: el visor no inició el protocolo esperado"},
    {"ClientLowOrderKey", "client", "zero-key", ErrorCode::WeakKey,
     "e2e: la clave efímera del otro extremo no es válida"},
    {"ClientShortHello", "client", "short", ErrorCode::UnexpectedEnd,
     "e2e: saludo del visor: fin inesperado de los datos"},
};

class E2eRefusedHandshake : public testing::TestWithParam<RefusedCase> {};

TEST_P(E2eRefusedHandshake, GivesItsError) {
  const RefusedCase& c = GetParam();
  int fds[2] = {-1, -1};
  SocketPair(fds);
  const bool peerServes = std::string(c.peerRole) == "server";
  // A serving peer has to sign as the host and needs the seed; a connecting peer only needs the
  // public key to compare with.
  const std::string key = peerServes ? SeedHex() : Hex(TestHostPublic());
  PeerProcess peer({c.peerRole, c.variant, std::string(kContext), key}, fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(peer.started());
  auto raw = std::make_unique<SocketStream>(fds[0]);
  Handshake h = peerServes ? Client(std::move(raw), kContext, nullptr, {kTestBound})
                           : Server(std::move(raw), kContext, TestHostKey(), {kTestBound});
  EXPECT_EQ(h.conn, nullptr);
  EXPECT_EQ(h.error.code(), c.code);
  EXPECT_EQ(h.error.text(), c.text);
  // The failed handshake closed our end, which lets the peer finish.
  EXPECT_NE(peer.Wait(), -1);
}

// The case name becomes the last part of the test name, as in
// Peer/E2eRefusedHandshake.GivesItsError/ServerBadMagic, so names must be unique and hold no
// spaces.
INSTANTIATE_TEST_SUITE_P(Peer, E2eRefusedHandshake, testing::ValuesIn(kRefused),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(E2eHandshake, HostSigningForAnotherContextFailsTheSignature) {
  bool verifierCalled = false;
  // The peer signs for 987654321 while RunClientAgainst expects kContext, so the key is the right
  // one and only the context differs.
  PeerRun run = RunClientAgainst({"server", "ok", "987654321", SeedHex()}, [&](std::string_view, const PublicKey&) {
    verifierCalled = true;
    return Error{};
  });
  EXPECT_EQ(run.handshake.error.code(), ErrorCode::BadSignature);
  EXPECT_EQ(run.handshake.error.text(), "e2e: la firma del equipo remoto no es válida");
  // The signature is checked first, so an identity that has not proved itself never reaches the
  // verifier.
  EXPECT_FALSE(verifierCalled);
  EXPECT_NE(run.peer->Wait(), -1);
}

TEST(E2eHandshake, VerifierRefusesAnotherIdentityWithItsOwnError) {
  // A valid signature by another identity than the one known for the ID passes the signature check.
  const std::string otherSeed(64, '7');
  PublicKey shown{};
  PeerRun run = RunClientAgainst({"server", "ok", std::string(kContext), otherSeed},
                                 [&](std::string_view, const PublicKey& key) {
                                   shown = key;
                                   return key == TestHostPublic()
                                              ? Error{}
                                              : Error(ErrorCode::Refused, "la identidad del equipo remoto cambió");
                                 });
  // Only the verifier assigns shown, so a value other than the initial one proves that it ran.
  EXPECT_NE(shown, PublicKey{});
  EXPECT_NE(shown, TestHostPublic());
  EXPECT_EQ(run.handshake.conn, nullptr);
  EXPECT_EQ(run.handshake.error.code(), ErrorCode::Refused);
  // The verifier's error comes back unchanged, without the "e2e:" prefix of the handshake's own
  // errors.
  EXPECT_EQ(run.handshake.error.text(), "la identidad del equipo remoto cambió");
  EXPECT_NE(run.peer->Wait(), -1);
}

TEST(E2eHandshake, HostKeyWhoseHalvesDisagreeIsRefusedBeforeAnyByteMoves) {
  auto [ours, peer] = StreamPair();
  HostPrivateKey key = TestHostKey();
  // Byte 40 lies in the second half of the key, so the seed stays intact but no longer belongs to
  // the public key stored beside it.
  key[40] ^= 1;
  // No client is running here. The call returns quickly only because the key is checked before
  // anything is read; otherwise it would end in a time-out.
  Handshake h = Server(std::move(ours), kContext, key, {kTestBound});
  EXPECT_EQ(h.error.code(), ErrorCode::Crypto);
  EXPECT_EQ(h.error.text(), "e2e: la llave de identidad del equipo no es válida");
  peer->SetDeadline(Clock::now() + kTestBound);
  std::uint8_t byte[1];
  // End of stream on the very first read shows that the server sent nothing and closed its end.
  EXPECT_EQ(peer->Read(byte).error.code(), ErrorCode::EndOfStream);
}

TEST(E2eHandshake, SilentPeerTimesOutOnEitherSide) {
  EXPECT_EQ(HandshakeOptions{}.timeout, 15s);
  // Long enough that the key generation before the first write never uses it up on a loaded machine.
  const HandshakeOptions shortWait{1s};
  {
    // The silent end must stay in scope: if it were closed, the client would see end of stream
    // instead of a time-out.
    auto [ours, silent] = StreamPair();
    Handshake h = Client(std::move(ours), kContext, nullptr, shortWait);
    EXPECT_EQ(h.error.code(), ErrorCode::TimedOut);
    EXPECT_EQ(h.error.text(), "e2e: respuesta del equipo remoto: se agotó el tiempo de espera");
  }
  {
    auto [ours, silent] = StreamPair();
    Handshake h = Server(std::move(ours), kContext, TestHostKey(), shortWait);
    EXPECT_EQ(h.error.code(), ErrorCode::TimedOut);
    EXPECT_EQ(h.error.text(), "e2e: saludo del visor: se agotó el tiempo de espera");
  }
}

TEST(E2eHandshake, DeadlineIsClearedOnceTheHandshakeIsDone) {
  auto [viewerRaw, hostRaw] = StreamPair();
  // Each side waits for the other's message, so the host runs in its own task. The lambda is
  // mutable because it moves the captured stream on into Server.
  auto host = std::async(std::launch::async, [raw = std::move(hostRaw)]() mutable {
    return Server(std::move(raw), kContext, TestHostKey(), {300ms});
  });
  Handshake viewer = Client(std::move(viewerRaw), kContext, nullptr, {300ms});
  Handshake served = host.get();
  ASSERT_FALSE(viewer.error) << viewer.error.text();
  ASSERT_FALSE(served.error) << served.error.text();
  // Still waiting well after the handshake's time-out would have passed.
  std::thread late([&] {
    // Twice the 300 ms time-out, so a deadline left over from the handshake would end the read
    // below with TimedOut before the text arrives.
    std::this_thread::sleep_for(600ms);
    served.conn->Write(ToBytes("tarde"));
  });
  std::uint8_t buffer[16];
  IoResult r = viewer.conn->Read(buffer);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  late.join();
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(std::string(buffer, buffer + r.count), "tarde");
}

}  // namespace
}  // namespace e2e::test
