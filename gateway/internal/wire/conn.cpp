// Line framing over a buffered reader.
#include "gateway/internal/wire/conn.h"

#include <algorithm>
#include <cstring>

namespace wire {

Conn::Conn(std::unique_ptr<Stream> stream) : stream_(std::move(stream)), buf_(new std::uint8_t[kReadBufferSize]) {}

Error Conn::Send(const Msg& m) {
  std::string line = EncodeMsg(m);
  line += '\n';
  std::lock_guard lock(writeMu_);
  return stream_->WriteText(line).err;
}

Result<Msg> Conn::Recv(std::chrono::milliseconds limit) {
  const bool bounded = limit > std::chrono::milliseconds::zero();
  if (bounded) {
    if (Error e = stream_->SetReadDeadline(Clock::now() + limit)) return e;
  }
  Result<std::string> line = ReadLine();
  if (bounded) stream_->SetReadDeadline(kNoDeadline);
  if (!line) return line.error();
  Result<Msg> m = DecodeMsg(*line);
  if (!m) return m.error().Wrap("mensaje inválido");
  return m;
}

Error Conn::Fill() {
  start_ = end_ = 0;
  IoResult r = stream_->Read(std::span<std::uint8_t>(buf_.get(), kReadBufferSize));
  end_ = r.n;
  return r.n > 0 ? Error() : r.err;
}

Result<std::string> Conn::ReadLine() {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (Error e = Fill()) return e;  // a partial line is dropped
    }
    const auto* first = buf_.get() + start_;
    const auto* last = buf_.get() + end_;
    const auto* lf = std::find(first, last, std::uint8_t{'\n'});
    const bool complete = lf != last;
    const std::size_t piece = static_cast<std::size_t>((complete ? lf + 1 : last) - first);
    // Checked before taking the piece, so the line never grows past the limit; once it holds
    // the limit without a line feed, the line feed can only come too late.
    if (line.size() + piece > kMaxLine || (!complete && line.size() + piece == kMaxLine)) {
      return Error::New("mensaje demasiado largo");
    }
    line.append(reinterpret_cast<const char*>(first), piece);
    start_ += piece;
    if (complete) return line;
  }
}

IoResult Conn::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  if (start_ == end_) {
    // Large reads bypass the buffer once it is empty.
    if (buf.size() >= kReadBufferSize) return stream_->Read(buf);
    if (Error e = Fill()) return {0, e};
  }
  const std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.get() + start_, n);
  start_ += n;
  return {n, {}};
}

}  // namespace wire
