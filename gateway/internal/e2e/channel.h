// The encrypted stream that a finished handshake gives: AES-256-GCM records of at most 32768 plaintext
// bytes, each behind its 4-byte big-endian length; an empty record is the sender's end of stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "gateway/internal/e2e/record_cipher.h"
#include "gateway/internal/e2e/stream.h"

namespace e2e {

// Records travel in batches: a write seals up to kRecordsPerWrite records side by side in one buffer and
// hands them to the raw stream in one write; a read takes whatever the raw stream has, up to
// kReceiveBuffer bytes, and opens every whole record in it.
inline constexpr std::size_t kRecordsPerWrite = 8;
inline constexpr std::size_t kMaxRecordBytes = kLengthSize + kMaxRecordLength;
inline constexpr std::size_t kReceiveBuffer = 8 * kMaxRecordBytes;

// One task reads and one writes (the two directions of a byte pump); writers and CloseWrite are
// serialised by the write lock; Close may come from any task.
class Conn final : public Stream {
 public:
  Conn(std::unique_ptr<Stream> raw, std::unique_ptr<RecordCipher> sealer, std::unique_ptr<RecordCipher> opener);

  // Buffered plaintext first, then every whole record already received, as far as the buffer holds;
  // waits for the raw stream only while it has nothing to give. The peer's end record gives
  // EndOfStream; the raw stream ending, even between records, gives UnexpectedEnd. An error comes once
  // the plaintext before it was given, and is kept and given by every later call.
  IoResult Read(std::span<std::uint8_t> buffer) override;
  // One record per 32768 bytes, up to kRecordsPerWrite of them in one raw write; on failure, the
  // plaintext count of the records that went out whole.
  IoResult Write(std::span<const std::uint8_t> data) override;
  // Sends the end record, then half-closes the raw stream when it can; gives the end record's error.
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error Close() override;

 private:
  // Seals the plaintext (at most kRecordsPerWrite records' worth, an empty one as the end record) and
  // writes the records at once; sent gets the plaintext count of the records written whole.
  Error SendRecords(std::span<const std::uint8_t> plain, std::size_t& sent);
  // Opens the whole record at the front of the receive buffer into out, or into the buffer itself
  // when out is too small; gives the plaintext count put into out.
  std::size_t OpenRecord(std::uint32_t length, std::span<std::uint8_t> out);
  // One raw read into the free end of the receive buffer.
  Error Receive();

  const std::unique_ptr<Stream> raw_;

  std::mutex writeLock_;
  std::unique_ptr<RecordCipher> sealer_;
  std::uint64_t sendSequence_ = 0;
  std::unique_ptr<std::uint8_t[]> sendBuffer_;  // kRecordsPerWrite * kMaxRecordBytes, made at the first write

  std::unique_ptr<RecordCipher> opener_;
  std::uint64_t receiveSequence_ = 0;
  // kReceiveBuffer bytes, made at the first read: raw bytes not yet taken are [rawStart_, rawEnd_);
  // an opened record that did not fit the caller's buffer is served from [plainStart_, plainEnd_).
  std::unique_ptr<std::uint8_t[]> receiveBuffer_;
  std::size_t rawStart_ = 0;
  std::size_t rawEnd_ = 0;
  std::size_t plainStart_ = 0;
  std::size_t plainEnd_ = 0;
  Error readError_;
};

}  // namespace e2e
