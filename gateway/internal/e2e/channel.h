// The encrypted stream that a finished handshake gives: AES-256-GCM records of at most 32768 plaintext
// bytes, each behind its 4-byte big-endian length; an empty record is the sender's end of stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "gateway/internal/e2e/record_cipher.h"
#include "gateway/internal/e2e/stream.h"

namespace e2e {

// One task reads and one writes (the two directions of a byte pump); writers and CloseWrite are
// serialised by the write lock; Close may come from any task.
class Conn final : public Stream {
 public:
  Conn(std::unique_ptr<Stream> raw, std::unique_ptr<RecordCipher> sealer, std::unique_ptr<RecordCipher> opener);

  // Buffered plaintext first, else one record. The peer's end record gives EndOfStream; the raw stream
  // ending, even between records, gives UnexpectedEnd. Any error is kept and given by every later call.
  IoResult Read(std::span<std::uint8_t> buffer) override;
  // One record per 32768 bytes, each in one raw write; on failure, the plaintext count already sent.
  IoResult Write(std::span<const std::uint8_t> data) override;
  // Sends the end record, then half-closes the raw stream when it can; gives the end record's error.
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error Close() override;

 private:
  Error SendRecord(std::span<const std::uint8_t> plain);
  Error ReceiveRecord();

  const std::unique_ptr<Stream> raw_;

  std::mutex writeLock_;
  std::unique_ptr<RecordCipher> sealer_;
  std::uint64_t sendSequence_ = 0;
  std::vector<std::uint8_t> sendRecord_;

  std::unique_ptr<RecordCipher> opener_;
  std::uint64_t receiveSequence_ = 0;
  std::vector<std::uint8_t> receiveRecord_;
  std::vector<std::uint8_t> plain_;
  std::size_t plainStart_ = 0;
  std::size_t plainEnd_ = 0;
  Error readError_;
};

}  // namespace e2e
