// Byte pump: one task per direction; the calling task decides when both streams are closed.
#include "gateway/internal/wire/pipe.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace wire {
namespace {

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  bool firstClean = false;
};

// Copies until the source ends or either side fails; gives whether it ended cleanly, that is
// at the source's end of stream with the destination half-closed behind the last byte.
bool Copy(Stream& src, Stream& dst, std::atomic<std::int64_t>* counter) {
  std::vector<std::uint8_t> buf(kPipeChunk);
  for (;;) {
    IoResult r = src.Read(buf);
    if (r.n > 0) {
      IoResult w = dst.Write({buf.data(), r.n});
      if (counter && w.n > 0) counter->fetch_add(static_cast<std::int64_t>(w.n));
      if (w.err) return false;
    }
    if (r.err) {
      if (!r.err.Is(ErrorKind::Eof) || !dst.CanCloseWrite()) return false;
      return !dst.CloseWrite();
    }
  }
}

void Direction(Stream& src, Stream& dst, std::atomic<std::int64_t>* counter, Completion& c) {
  const bool clean = Copy(src, dst, counter);
  std::lock_guard lock(c.mu);
  if (++c.ended == 1) c.firstClean = clean;
  c.cv.notify_all();
}

}  // namespace

void PipeCounted(Stream& a, Stream& b, std::atomic<std::int64_t>* counter, std::chrono::milliseconds drain) {
  Completion c;
  {
    std::jthread ab([&] { Direction(a, b, counter, c); });
    std::jthread ba([&] { Direction(b, a, counter, c); });
    {
      std::unique_lock lock(c.mu);
      c.cv.wait(lock, [&] { return c.ended >= 1; });
      // After a clean end the peer has its end of stream and normally answers with its own;
      // the drain bounds a peer that never does. After an error nothing more is worth waiting for.
      if (c.firstClean) c.cv.wait_for(lock, drain, [&] { return c.ended == 2; });
    }
    a.Close();  // wakes the direction still running, if any
    b.Close();
  }  // both tasks joined
}

}  // namespace wire
