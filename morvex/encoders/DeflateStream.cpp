// The encoders' long-lived deflate stream and its in-step bookkeeping.
#include "morvex/encoders/DeflateStream.h"

#include <cstring>
#include <limits>

DeflateStream::~DeflateStream() {
  if (started_) deflateEnd(&stream_);
}

std::size_t DeflateStream::SyncFlushBound(std::size_t n) {
  // compressBound is deflate's bound at the default settings with the zlib header; a sync flush
  // adds its empty stored block (at most 5 bytes) and the bits left before it (1 byte).
  return std::size_t(compressBound(uLong(n))) + 6;
}

DeflateStream::Result DeflateStream::Start(int level, int memLevel) {
  Result r;
  if (outOfStep_) {
    r.outcome = Outcome::kOutOfStep;
    return r;
  }
  if (started_) return r;
  stream_ = z_stream{};
  // A raw stream behind a header of our own: the zlib trailer is never reached (every piece ends
  // with a flush, none with the stream's end), so its checksum would be computed for nothing.
  r.code = deflateInit2(&stream_, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY);
  if (r.code != Z_OK) {
    r.outcome = Outcome::kInitFailed;
    r.message = stream_.msg != nullptr ? stream_.msg : zError(r.code);
    stream_ = z_stream{};
    return r;
  }
  // The header zlib writes for window bits 15, the default strategy and this level.
  const int resolved = level == Z_DEFAULT_COMPRESSION ? 6 : level;
  const unsigned levelFlags = resolved < 2 ? 0 : resolved < 6 ? 1 : resolved == 6 ? 2 : 3;
  const unsigned header = 0x7800u | levelFlags << 6;
  header_[0] = std::uint8_t(header >> 8);
  header_[1] = std::uint8_t(header + 31 - header % 31);
  headerPending_ = true;
  started_ = true;
  return r;
}

DeflateStream::Result DeflateStream::Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                              const DeflateFn& deflateFn, int flush) {
  Result r;
  if (outOfStep_ || !started_) {
    r.outcome = outOfStep_ ? Outcome::kOutOfStep : Outcome::kInitFailed;
    r.code = Z_STREAM_ERROR;
    r.message = "stream not usable";
    return r;
  }
  if (in.size() > std::numeric_limits<uInt>::max() || out.size() > std::numeric_limits<uInt>::max()) {
    r.outcome = Outcome::kFailedInStep;
    r.code = Z_BUF_ERROR;
    r.message = "piece too large";
    return r;
  }
  const std::size_t head = headerPending_ ? sizeof header_ : 0;
  if (out.size() <= head) {
    r.outcome = Outcome::kFailedInStep;
    r.code = Z_BUF_ERROR;
    r.message = "no room";
    return r;
  }
  std::memcpy(out.data(), header_, head);
  const uLong inBefore = stream_.total_in, outBefore = stream_.total_out;
  stream_.next_in = const_cast<Bytef*>(in.data());  // zlib's interface; the input is only read
  stream_.avail_in = uInt(in.size());
  stream_.next_out = out.data() + head;
  stream_.avail_out = uInt(out.size() - head);
  r.code = deflateFn ? deflateFn(stream_, flush) : DefaultDeflate(stream_, flush);
  // With no room left the flush may not be complete (or, without a flush, output may be waiting):
  // the piece cannot be closed, so it counts as a failure even when deflate said Z_OK.
  const bool complete = r.code == Z_OK && stream_.avail_in == 0 && stream_.avail_out > 0;
  r.produced = out.size() - stream_.avail_out;
  const bool advanced = stream_.total_in != inBefore || stream_.total_out != outBefore;
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  stream_.next_out = nullptr;
  stream_.avail_out = 0;
  if (complete) headerPending_ = false;
  if (complete) return r;
  if (r.code == Z_OK) r.code = Z_BUF_ERROR;
  r.message = stream_.msg != nullptr ? stream_.msg : zError(r.code);
  r.produced = 0;
  if (advanced) {
    outOfStep_ = true;
    r.outcome = Outcome::kOutOfStep;
  } else {
    r.outcome = Outcome::kFailedInStep;
  }
  return r;
}
