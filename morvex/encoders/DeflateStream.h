// A deflate stream kept for an encoder's life, each piece ending in a sync flush, that knows
// whether a failure has left it ahead of the viewer's inflate stream.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

class DeflateStream {
 public:
  // Calls deflate on the stream; tests put a failing one in its place.
  using DeflateFn = std::function<int(z_stream&, int)>;
  enum class Outcome {
    kDone,        // produced bytes of output
    kInitFailed,  // the stream could not be started; the viewer's stream is untouched
    kFailedInStep,  // deflate failed before taking input or giving output
    kOutOfStep,   // deflate failed after it advanced: the viewer can no longer follow
  };
  struct Result {
    Outcome outcome = Outcome::kDone;
    std::size_t produced = 0;
    int code = Z_OK;
    const char* message = "";
  };

  DeflateStream() = default;
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  bool Started() const { return started_; }
  bool OutOfStep() const { return outOfStep_; }
  // Starts the stream on first use (level, window bits 15, memory level 9 unless given, default
  // strategy).
  Result Start(int level, int memLevel = 9);
  // Deflates all of in with a sync flush into out. Once out of step every call says so again.
  Result Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const DeflateFn& deflateFn) {
    return Compress(in, out, deflateFn, Z_SYNC_FLUSH);
  }
  // The same with another flush: Z_NO_FLUSH lets deflate keep back output, so a piece built of
  // several calls ends with a sync-flushed one.
  Result Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const DeflateFn& deflateFn,
                  int flush);

  // Room that the sync-flushed output of n input bytes always fits in.
  static std::size_t SyncFlushBound(std::size_t n);
  static int DefaultDeflate(z_stream& stream, int flush) { return ::deflate(&stream, flush); }

 private:
  z_stream stream_{};
  std::uint8_t header_[2] = {};  // the zlib header, sent before the first piece's data
  bool headerPending_ = false;
  bool started_ = false;
  bool outOfStep_ = false;
};
