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
  std::size_t given = 0;
  for (;;) {
    if (plainStart_ < plainEnd_) {
      const std::size_t n = std::min(buffer.size() - given, plainEnd_ - plainStart_);
      std::memcpy(buffer.data() + given, receiveBuffer_.get() + plainStart_, n);
      plainStart_ += n;
      given += n;
    }
    if (given == buffer.size()) return {given, {}};
    if (readError_) {
      if (given > 0) return {given, {}};
      return {0, readError_};
    }
    const std::size_t have = rawEnd_ - rawStart_;
    if (have >= kLengthSize) {
      const std::uint32_t length = GetLength(receiveBuffer_.get() + rawStart_);
      if (length < kMinRecordLength || length > kMaxRecordLength) {
        readError_ = {ErrorCode::BadRecordSize, "e2e: registro de tamaño inválido"};
        continue;
      }
      if (have - kLengthSize >= length) {
        given += OpenRecord(length, buffer.subspan(given));
        continue;
      }
    }
    // Nothing whole is left: what was opened goes to the caller before any wait.
    if (given > 0) return {given, {}};
    readError_ = Receive();
  }
}

std::size_t Conn::OpenRecord(std::uint32_t length, std::span<std::uint8_t> out) {
  std::uint8_t* const record = receiveBuffer_.get() + rawStart_ + kLengthSize;
  const std::size_t size = length - kTagSize;
  // GCM opens in place as well: a record larger than the caller's room is served from the buffer.
  const bool direct = out.size() >= size;
  std::uint8_t* const plain = direct ? out.data() : record;
  if (!opener_->Open(receiveSequence_, std::span(record, length), std::span(plain, size))) {
    readError_ = {ErrorCode::Tampered, "e2e: datos alterados o llave incorrecta"};
    return 0;
  }
  ++receiveSequence_;
  rawStart_ += kLengthSize + length;
  if (size == 0) {
    readError_ = Error::EndOfStream();
    return 0;
  }
  if (direct) return size;
  plainStart_ = static_cast<std::size_t>(record - receiveBuffer_.get());
  plainEnd_ = plainStart_ + size;
  return 0;
}

Error Conn::Receive() {
  if (!receiveBuffer_) receiveBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBuffer);
  // Called with no whole record buffered, so what is kept is less than one record; it moves to the
  // front when the free end could not hold a whole record after it.
  const std::size_t have = rawEnd_ - rawStart_;
  if (have == 0) {
    rawStart_ = rawEnd_ = 0;
  } else if (kReceiveBuffer - rawEnd_ < kMaxRecordBytes) {
    std::memmove(receiveBuffer_.get(), receiveBuffer_.get() + rawStart_, have);
    rawStart_ = 0;
    rawEnd_ = have;
  }
  IoResult r = raw_->Read(std::span(receiveBuffer_.get() + rawEnd_, kReceiveBuffer - rawEnd_));
  rawEnd_ += r.count;
  // A stream that breaks its contract by giving nothing without an error counts as ended.
  if (!r.error && r.count == 0) r.error = Error::EndOfStream();
  return r.error ? RecordReadError(r.error) : Error{};
}

IoResult Conn::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(writeLock_);
  std::size_t sent = 0;
  while (sent < data.size()) {
    const std::size_t n = std::min(kRecordsPerWrite * kMaxPlaintext, data.size() - sent);
    std::size_t batch = 0;
    const Error e = SendRecords(data.subspan(sent, n), batch);
    sent += batch;
    if (e) return {sent, e};
  }
  return {sent, {}};
}

Error Conn::SendRecords(std::span<const std::uint8_t> plain, std::size_t& sent) {
  sent = 0;
  if (!sendBuffer_) sendBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRecordsPerWrite * kMaxRecordBytes);
  std::uint8_t* const out = sendBuffer_.get();
  std::size_t at = 0, sealed = 0;
  Error sealError;
  do {
    const std::size_t n = std::min(kMaxPlaintext, plain.size() - sealed);
    const std::size_t length = n + kTagSize;
    PutLength(out + at, static_cast<std::uint32_t>(length));
    if (!sealer_->Seal(sendSequence_, plain.subspan(sealed, n), std::span(out + at + kLengthSize, length))) {
      sealError = {ErrorCode::Crypto, "e2e: no se pudo cifrar el registro"};
      break;
    }
    ++sendSequence_;
    at += kLengthSize + length;
    sealed += n;
  } while (sealed < plain.size());
  if (at > 0) {
    const IoResult w = raw_->Write(std::span(out, at));
    if (w.error) {
      // Every record but the batch's last is a full one.
      sent = std::min(w.count / kMaxRecordBytes * kMaxPlaintext, sealed);
      return w.error;
    }
  }
  sent = sealed;
  return sealError;
}

Error Conn::CloseWrite() {
  std::lock_guard lock(writeLock_);
  std::size_t sent = 0;
  Error e = SendRecords({}, sent);
  if (raw_->CanCloseWrite()) raw_->CloseWrite();
  return e;
}

Error Conn::Close() { return raw_->Close(); }

}  // namespace e2e
