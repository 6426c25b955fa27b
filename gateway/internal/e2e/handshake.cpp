// Hello and reply, the signed transcript and the keys of the two directions.
#include "gateway/internal/e2e/handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gateway/internal/e2e/crypto.h"

namespace e2e {

namespace {

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Bytes = std::vector<std::uint8_t>;

// Sets the handshake's deadline and clears it on every way out.
class DeadlineScope {
 public:
  DeadlineScope(Stream& stream, std::chrono::milliseconds timeout) : stream_(stream) {
    // The deadline is one absolute moment, so all reads and writes share it: with 15000 ms, a
    // hello that takes 10 seconds leaves 5 for the rest.
    stream_.SetDeadline(Clock::now() + timeout);
  }
  // After success the same stream lives on inside the Conn, where a deadline left set would make
  // later channel traffic time out. The returned Handshake is built before this runs, so the
  // stream still exists.
  ~DeadlineScope() { stream_.SetDeadline(std::nullopt); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Stream& stream_;
};

// Taking a fixed-extent span keeps fields of variable length out of here; those need a separator
// in the transcript.
template <std::size_t N>
void Append(Bytes& out, std::span<const std::uint8_t, N> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Both sides must build identical bytes, so the order follows the roles and not who is calling:
// client values first, then the server's, then the host key. Client passes its own key first,
// Server the one it received.
Bytes Transcript(std::string_view context, const PublicKey& clientKey, const Nonce& clientNonce,
                 const PublicKey& serverKey, const Nonce& serverNonce, const PublicKey& hostKey) {
  Bytes t;
  t.reserve(kTranscriptLabel.size() + context.size() + 2 + 4 * kKeySize + 2 * kNonceSize);
  t.insert(t.end(), kTranscriptLabel.begin(), kTranscriptLabel.end());
  t.push_back(0);
  t.insert(t.end(), context.begin(), context.end());
  // The context is the only part whose length varies, and 128 bytes of fixed-size fields follow
  // it, so two different contexts cannot give the same transcript. A context of 3 bytes gives 13 +
  // 1 + 3 + 1 + 128 = 146 bytes.
  t.push_back(0);
  Append(t, std::span(clientKey));
  Append(t, std::span(clientNonce));
  Append(t, std::span(serverKey));
  Append(t, std::span(serverNonce));
  Append(t, std::span(hostKey));
  return t;
}

Error CryptoFailure() { return {ErrorCode::Crypto, "e2e: falló la biblioteca criptográfica"}; }

Error WeakKey() { return {ErrorCode::WeakKey, "e2e: la clave efímera del otro extremo no es válida"}; }

// Agrees on the shared secret and makes the ciphers: the viewer seals "v2h" and opens "h2v". The raw
// stream moves into the Conn only on success, so that the caller's deadline scope outlives it otherwise.
Handshake Finish(std::unique_ptr<Stream>& raw, const crypto::X25519Key& own, const PublicKey& peer,
                 const Bytes& transcript, bool viewer) {
  SymmetricKey shared{};
  // Agree leaves no secret behind in shared when it gives false, so this return needs no wipe.
  if (!own.Agree(peer, shared)) return {nullptr, WeakKey()};
  std::array<std::uint8_t, 32> salt{};
  SymmetricKey v2h{}, h2v{};
  // Salting with the transcript's hash ties the keys to the context, both ephemeral keys, both
  // nonces and the host key. If the two sides saw a single byte differently, their keys would
  // differ and the first record would not open.
  const bool derived = crypto::Sha256(transcript, salt) &&
                       crypto::HkdfSha256(salt, shared, kLabelViewerToHost, v2h) &&
                       crypto::HkdfSha256(salt, shared, kLabelHostToViewer, h2v);
  OPENSSL_cleanse(shared.data(), shared.size());
  std::unique_ptr<RecordCipher> sealer, opener;
  if (derived) {
    // The choice is crossed so that one side's sealer matches the other side's opener. Each
    // direction needs its own key because both sequence counters start at 0, and a shared key
    // would use the same nonce twice.
    sealer = RecordCipher::Make(viewer ? v2h : h2v, RecordCipher::Mode::Seal);
    opener = RecordCipher::Make(viewer ? h2v : v2h, RecordCipher::Mode::Open);
  }
  // Wiped before the error check, so the keys are cleared from the stack on failure as well.
  OPENSSL_cleanse(v2h.data(), v2h.size());
  OPENSSL_cleanse(h2v.data(), h2v.size());
  // A failed derivation leaves both pointers null, so this one test covers it along with a failed
  // Make.
  if (!sealer || !opener) return {nullptr, CryptoFailure()};
  return {std::make_unique<Conn>(std::move(raw), std::move(sealer), std::move(opener)), {}};
}

template <std::size_t N>
bool HasMagic(const std::array<std::uint8_t, N>& message) {
  return std::equal(kMagic.begin(), kMagic.end(), message.begin());
}

}  // namespace

// Sends the 52-byte hello, reads the 148-byte reply, checks magic, signature and host key in that
// order, and only then derives keys. Each failure returns at once with a null conn.
Handshake Client(std::unique_ptr<Stream> raw, std::string_view context, const Verifier& verifier,
                 HandshakeOptions options) {
  if (!raw) return {nullptr, Error::Closed()};
  // The scope is a local and raw a parameter, so on failure the deadline is cleared before the
  // stream is destroyed.
  DeadlineScope deadline(*raw, options.timeout);

  auto ephemeral = crypto::X25519Key::Generate();
  Nonce nonce{};
  if (!ephemeral || !crypto::RandomBytes(nonce)) return {nullptr, CryptoFailure()};

  std::array<std::uint8_t, kHelloSize> hello{};
  // The iterator walks through the message: magic ends at 4, the ephemeral key at 36, the nonce at
  // 52.
  auto at = std::copy(kMagic.begin(), kMagic.end(), hello.begin());
  at = std::copy(ephemeral->Public().begin(), ephemeral->Public().end(), at);
  std::copy(nonce.begin(), nonce.end(), at);
  if (IoResult w = raw->Write(hello); w.error) return {nullptr, w.error};

  std::array<std::uint8_t, kReplySize> reply{};
  if (IoResult r = ReadFull(*raw, reply); r.error)
    return {nullptr, r.error.Wrap("e2e: respuesta del equipo remoto")};
  if (!HasMagic(reply))
    return {nullptr, {ErrorCode::BadMagic, "e2e: el equipo remoto no respondió con el protocolo esperado"}};

  PublicKey serverKey{}, hostKey{};
  Nonce serverNonce{};
  // The fields sit at fixed offsets: server key from 4, nonce from 36, host key from 52 and
  // signature from 84 to 148.
  const std::uint8_t* in = reply.data() + kMagic.size();
  std::copy_n(in, kKeySize, serverKey.begin());
  in += kKeySize;
  std::copy_n(in, kNonceSize, serverNonce.begin());
  in += kNonceSize;
  std::copy_n(in, kKeySize, hostKey.begin());
  in += kKeySize;
  const std::span<const std::uint8_t, kSignatureSize> signature(in, kSignatureSize);

  const Bytes transcript = Transcript(context, ephemeral->Public(), nonce, serverKey, serverNonce, hostKey);
  // The key used here comes from the reply itself, so a good signature shows only that its holder
  // signed this very exchange. Whether that key belongs to the expected host is the verifier's
  // question, asked next.
  if (!crypto::Ed25519Verify(hostKey, transcript, signature))
    return {nullptr, {ErrorCode::BadSignature, "e2e: la firma del equipo remoto no es válida"}};
  if (verifier) {
    if (Error e = verifier(context, hostKey)) return {nullptr, e};
  }
  return Finish(raw, *ephemeral, serverKey, transcript, true);
}

// Mirrors Client: reads the hello, signs the transcript with the host's seed and sends the reply
// before deriving keys.
Handshake Server(std::unique_ptr<Stream> raw, std::string_view context, const HostPrivateKey& hostKey,
                 HandshakeOptions options) {
  if (!raw) return {nullptr, Error::Closed()};
  DeadlineScope deadline(*raw, options.timeout);

  // A key whose halves disagree would sign for another identity than the one it announces.
  const std::span<const std::uint8_t, kKeySize> seed(hostKey.data(), kKeySize);
  PublicKey hostPublic{}, derived{};
  std::copy(hostKey.begin() + kKeySize, hostKey.end(), hostPublic.begin());
  // CRYPTO_memcmp gives nonzero when the halves differ. The test comes before the first read, so
  // an unusable key ends the handshake without waiting for a hello.
  if (!crypto::Ed25519PublicFromSeed(seed, derived) || CRYPTO_memcmp(derived.data(), hostPublic.data(), kKeySize))
    return {nullptr, {ErrorCode::Crypto, "e2e: la llave de identidad del equipo no es válida"}};

  std::array<std::uint8_t, kHelloSize> hello{};
  if (IoResult r = ReadFull(*raw, hello); r.error) return {nullptr, r.error.Wrap("e2e: saludo del visor")};
  if (!HasMagic(hello))
    return {nullptr, {ErrorCode::BadMagic, "e2e: el visor no inició el protocolo esperado"}};
  PublicKey clientKey{};
  Nonce clientNonce{};
  std::copy_n(hello.begin() + kMagic.size(), kKeySize, clientKey.begin());
  std::copy_n(hello.begin() + kMagic.size() + kKeySize, kNonceSize, clientNonce.begin());

  auto ephemeral = crypto::X25519Key::Generate();
  Nonce nonce{};
  if (!ephemeral || !crypto::RandomBytes(nonce)) return {nullptr, CryptoFailure()};

  const Bytes transcript = Transcript(context, clientKey, clientNonce, ephemeral->Public(), nonce, hostPublic);
  std::array<std::uint8_t, kReplySize> reply{};
  auto at = std::copy(kMagic.begin(), kMagic.end(), reply.begin());
  at = std::copy(ephemeral->Public().begin(), ephemeral->Public().end(), at);
  at = std::copy(nonce.begin(), nonce.end(), at);
  at = std::copy(hostPublic.begin(), hostPublic.end(), at);
  // After the four copies the iterator stands at 84, which leaves exactly the 64 bytes into which
  // the signature is written in place.
  if (!crypto::Ed25519Sign(seed, transcript, std::span<std::uint8_t, kSignatureSize>(at, kSignatureSize)))
    return {nullptr, CryptoFailure()};
  if (IoResult w = raw->Write(reply); w.error) return {nullptr, w.error};
  return Finish(raw, *ephemeral, clientKey, transcript, false);
}

}  // namespace e2e
