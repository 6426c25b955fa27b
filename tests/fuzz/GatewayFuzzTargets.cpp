// The gateway's fuzz entry bodies over memory streams; see GatewayFuzzTargets.h.
#include "tests/fuzz/GatewayFuzzTargets.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "gateway/internal/e2e/channel.h"
#include "gateway/internal/e2e/record_cipher.h"
#include "gateway/internal/ipc/frame.h"
#include "gateway/internal/wire/conn.h"
#include "gateway/internal/wire/msg.h"
#include "tests/fuzz/FuzzCheck.h"

namespace fuzz {
namespace {

constexpr std::size_t kMaxUnits = 100000;
constexpr std::size_t kMaxLines = 8;
constexpr std::string_view kBadMessage = "mensaje inválido:";  // Recv's prefix for a line that does not decode

std::size_t ReadSize(std::span<const std::uint8_t> input) { return input.empty() ? 1 : std::size_t(input[0]) + 1; }
std::span<const std::uint8_t> StreamBytes(std::span<const std::uint8_t> input) {
  return input.empty() ? input : input.subspan(1);
}

// A wire stream over memory: reads of at most `piece` bytes, then a clean end; writes vanish.
class WireMemory : public wire::Stream {
 public:
  WireMemory(std::span<const std::uint8_t> data, std::size_t piece) : data_(data), piece_(piece) {}
  wire::IoResult Read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return {0, wire::Error::Eof()};
    const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  wire::IoResult Write(std::span<const std::uint8_t> d) override { return {d.size(), {}}; }
  wire::Error Close() override { return {}; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

class E2eMemory : public e2e::Stream {
 public:
  E2eMemory(std::span<const std::uint8_t> data, std::size_t piece) : data_(data), piece_(piece) {}
  e2e::IoResult Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return {};
    if (pos_ == data_.size()) return {0, e2e::Error::EndOfStream()};
    const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  e2e::IoResult Write(std::span<const std::uint8_t> d) override { return {d.size(), {}}; }
  e2e::Error Close() override { return {}; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

const e2e::SymmetricKey& FuzzKey() {
  static const e2e::SymmetricKey key = [] {
    e2e::SymmetricKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(0x5A ^ i);
    return k;
  }();
  return key;
}

}  // namespace

std::size_t FuzzWireLines(std::span<const std::uint8_t> input) {
  wire::Conn conn(std::make_unique<WireMemory>(StreamBytes(input), ReadSize(input)));
  std::size_t messages = 0;
  // A few lines cover the framing across reads; each line that is not JSON costs the parser an
  // exception, so more per input would only slow the fuzzer.
  for (std::size_t lines = 0; lines < kMaxLines; ++lines) {
    wire::Result<wire::Msg> m = conn.Recv(std::chrono::milliseconds::zero());
    if (!m) {
      const wire::Error e = m.error();
      // A line that is not a message is skipped; any other error (the end, a line too long) ends
      // the connection.
      if (e.Message().rfind(kBadMessage, 0) == 0) continue;
      break;
    }
    const std::string text = wire::EncodeMsg(*m);
    FUZZ_CHECK(text.find('\n') == std::string::npos);
    wire::Result<wire::Msg> again = wire::DecodeMsg(text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *m);
    FUZZ_CHECK(wire::EncodeMsg(*again) == text);
    ++messages;
  }
  return messages;
}

std::size_t FuzzIpcFrames(std::span<const std::uint8_t> input) {
  WireMemory stream(StreamBytes(input), ReadSize(input));
  std::size_t records = 0;
  while (records < kMaxUnits) {
    wire::Result<ipc::IpcFrame> f = ipc::Read(stream);
    if (!f) break;
    FUZZ_CHECK(f->payload.size() <= ipc::kMaxPayload);
    wire::Result<std::string> bytes = ipc::Encode(f->code, f->payload);
    FUZZ_CHECK(bytes.ok());
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    WireMemory back(raw, raw.size());
    wire::Result<ipc::IpcFrame> again = ipc::Read(back);
    FUZZ_CHECK(again.ok() && again->code == f->code && again->payload == f->payload);
    if (f->code == ipc::IpcVar) {
      const ipc::Var v = ipc::SplitVar(f->payload);
      const bool split = f->payload.find(':') != std::string::npos;
      FUZZ_CHECK((split ? v.name + ":" + v.value : v.name + v.value) == f->payload);
    }
    ++records;
  }
  return records;
}

std::size_t FuzzE2eRecords(std::span<const std::uint8_t> input) {
  std::span<const std::uint8_t> rest = StreamBytes(input);
  std::vector<std::uint8_t> raw, expected;
  std::unique_ptr<e2e::RecordCipher> sealer = e2e::RecordCipher::Make(FuzzKey(), e2e::RecordCipher::Mode::Seal);
  FUZZ_CHECK(sealer != nullptr);
  std::uint64_t sequence = 0;
  bool intact = true;       // every piece so far was a proper record
  bool ended = false;       // a proper end record came while intact
  std::size_t proper = 0;   // proper non-empty records while intact
  while (rest.size() >= 3) {
    const std::size_t length = std::size_t(rest[0]) << 8 | rest[1];
    const std::uint8_t flags = rest[2];
    rest = rest.subspan(3);
    const std::span<const std::uint8_t> bytes = rest.subspan(0, std::min(length, rest.size()));
    rest = rest.subspan(bytes.size());
    if (flags & 1) {
      raw.insert(raw.end(), bytes.begin(), bytes.end());
      if (!bytes.empty()) intact = false;
      continue;
    }
    if (flags & 4) ++sequence;
    std::vector<std::uint8_t> sealed(bytes.size() + e2e::kTagSize);
    // A plaintext over the limit cannot be sealed: its record goes out with the length it would
    // have and a body of zeros, which the reader must refuse by its length alone.
    if (bytes.size() <= e2e::kMaxPlaintext) FUZZ_CHECK(sealer->Seal(sequence, bytes, sealed));
    ++sequence;
    if (flags & 2) sealed[bytes.size() % sealed.size()] ^= 0x01;
    const std::uint32_t recordLength = std::uint32_t(sealed.size());
    for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(std::uint8_t(recordLength >> shift));
    raw.insert(raw.end(), sealed.begin(), sealed.end());
    const bool good = (flags & 6) == 0 && bytes.size() <= e2e::kMaxPlaintext;
    if (intact && !ended && good) {
      if (bytes.empty()) {
        ended = true;
      } else {
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        ++proper;
      }
    }
    if (!good) intact = false;
  }

  e2e::Conn conn(std::make_unique<E2eMemory>(raw, ReadSize(input)),
                 e2e::RecordCipher::Make(FuzzKey(), e2e::RecordCipher::Mode::Seal),
                 e2e::RecordCipher::Make(FuzzKey(), e2e::RecordCipher::Mode::Open));
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(std::size_t(input.empty() ? 1 : input[0] % 64 + 1) * 613);
  e2e::Error last;
  for (std::size_t reads = 0; reads < kMaxUnits * 4; ++reads) {
    const e2e::IoResult r = conn.Read(buffer);
    got.insert(got.end(), buffer.begin(), buffer.begin() + long(r.count));
    if (r.error) {
      FUZZ_CHECK(r.count == 0);
      last = r.error;
      break;
    }
    FUZZ_CHECK(r.count > 0);
  }
  FUZZ_CHECK(got == expected);
  if (ended) FUZZ_CHECK(last.code() == e2e::ErrorCode::EndOfStream);
  if (!ended && intact) FUZZ_CHECK(last.code() == e2e::ErrorCode::UnexpectedEnd);
  // An error once given is given again.
  const e2e::IoResult again = conn.Read(buffer);
  FUZZ_CHECK(again.count == 0 && again.error.code() == last.code());
  return proper;
}

std::vector<std::uint8_t> MakeE2eInput(std::uint8_t readSize, const std::vector<E2ePiece>& pieces) {
  std::vector<std::uint8_t> input = {readSize};
  for (const E2ePiece& p : pieces) {
    input.push_back(std::uint8_t(p.bytes.size() >> 8));
    input.push_back(std::uint8_t(p.bytes.size()));
    input.push_back(p.flags);
    input.insert(input.end(), p.bytes.begin(), p.bytes.end());
  }
  return input;
}

}  // namespace fuzz
