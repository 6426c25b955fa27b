// Records of the encrypted stream: sealing and framing on the way out, bounds and opening on the way in.
#include "gateway/internal/e2e/channel.h"

#include <algorithm>
#include <cstring>

namespace e2e {

namespace {

void PutLength(std::uint8_t* out, std::uint32_t length) {
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
}

std::uint32_t GetLength(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

// Inside the record stream no end of the raw stream is a normal one: only the end record is.
Error RecordReadError(const Error& e) {
  return e.code() == ErrorCode::EndOfStream ? Error::UnexpectedEnd() : e;
}

}  // namespace

Conn::Conn(std::unique_ptr<Stream> raw, std::unique_ptr<RecordCipher> sealer,
           std::unique_ptr<RecordCipher> opener)
    : raw_(std::move(raw)), sealer_(std::move(sealer)), opener_(std::move(opener)) {}

IoResult Conn::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  for (;;) {
    if (plainStart_ < plainEnd_) {
      const std::size_t n = std::min(buffer.size(), plainEnd_ - plainStart_);
      std::memcpy(buffer.data(), plain_.data() + plainStart_, n);
      plainStart_ += n;
      return {n, {}};
    }
    if (readError_) return {0, readError_};
    readError_ = ReceiveRecord();
  }
}

Error Conn::ReceiveRecord() {
  std::uint8_t header[kLengthSize];
  if (IoResult r = ReadFull(*raw_, header); r.error) return RecordReadError(r.error);
  const std::uint32_t length = GetLength(header);
  if (length < kMinRecordLength || length > kMaxRecordLength)
    return {ErrorCode::BadRecordSize, "e2e: registro de tamaño inválido"};

  if (receiveRecord_.empty()) {
    receiveRecord_.resize(kMaxRecordLength);
    plain_.resize(kMaxPlaintext);
  }
  const std::span<std::uint8_t> sealed(receiveRecord_.data(), length);
  if (IoResult r = ReadFull(*raw_, sealed); r.error) return RecordReadError(r.error);

  const std::size_t size = length - kTagSize;
  if (!opener_->Open(receiveSequence_, sealed, std::span(plain_.data(), size)))
    return {ErrorCode::Tampered, "e2e: datos alterados o llave incorrecta"};
  ++receiveSequence_;
  if (size == 0) return Error::EndOfStream();
  plainStart_ = 0;
  plainEnd_ = size;
  return {};
}

IoResult Conn::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(writeLock_);
  std::size_t sent = 0;
  while (sent < data.size()) {
    const std::size_t n = std::min(kMaxPlaintext, data.size() - sent);
    if (Error e = SendRecord(data.subspan(sent, n))) return {sent, e};
    sent += n;
  }
  return {sent, {}};
}

Error Conn::SendRecord(std::span<const std::uint8_t> plain) {
  if (sendRecord_.empty()) sendRecord_.resize(kLengthSize + kMaxRecordLength);
  const std::size_t length = plain.size() + kTagSize;
  PutLength(sendRecord_.data(), static_cast<std::uint32_t>(length));
  if (!sealer_->Seal(sendSequence_, plain, std::span(sendRecord_.data() + kLengthSize, length)))
    return {ErrorCode::Crypto, "e2e: no se pudo cifrar el registro"};
  ++sendSequence_;
  return raw_->Write(std::span(sendRecord_.data(), kLengthSize + length)).error;
}

Error Conn::CloseWrite() {
  std::lock_guard lock(writeLock_);
  Error e = SendRecord({});
  if (raw_->CanCloseWrite()) raw_->CloseWrite();
  return e;
}

Error Conn::Close() { return raw_->Close(); }

}  // namespace e2e
