// Adapters between the gateway's streams and the encrypted channel's: calls pass straight through,
// errors change family but keep what callers test (end of stream, time-out, closed).
#include "gateway/internal/agent/e2e_streams.h"

namespace agent {

// Translates reads, writes, closes and errors between two stream interfaces, so that the encrypted
// channel can run on a gateway stream and then be used as one. RawOverWire sits below the channel:
// its calls go down to the gateway stream it owns, and errors come back up through ToE2E.
// ChannelAsWire sits above the channel and converts its results with FromE2E. Byte counts travel
// beside the error, so a partial transfer stays visible to the caller.
wire::Error FromE2E(const e2e::Error& e) {
  switch (e.code()) {
    case e2e::ErrorCode::None:
      return {};
    case e2e::ErrorCode::EndOfStream:
      return wire::Error::Eof();
    case e2e::ErrorCode::UnexpectedEnd:
      return wire::Error::Of(wire::ErrorKind::UnexpectedEof, e.text());
    case e2e::ErrorCode::TimedOut:
      return wire::Error::Of(wire::ErrorKind::Timeout, e.text());
    case e2e::ErrorCode::Closed:
      return wire::Error::Of(wire::ErrorKind::Closed, e.text());
    default:
      // Codes without a case here, such as Refused or System, keep only their text; callers can't
      // tell them apart by kind.
      return wire::Error::New(e.text());
  }
}

e2e::Error ToE2E(const wire::Error& e) {
  switch (e.Kind()) {
    case wire::ErrorKind::None:
      return {};
    case wire::ErrorKind::Eof:
      return e2e::Error::EndOfStream();
    case wire::ErrorKind::UnexpectedEof:
      return e2e::Error(e2e::ErrorCode::UnexpectedEnd, e.Message());
    case wire::ErrorKind::Timeout:
      return e2e::Error(e2e::ErrorCode::TimedOut, e.Message());
    case wire::ErrorKind::Closed:
      return e2e::Error(e2e::ErrorCode::Closed, e.Message());
    case wire::ErrorKind::Other:
      break;
  }
  return e2e::Error(e2e::ErrorCode::System, e.Message());
}

e2e::IoResult RawOverWire::Read(std::span<std::uint8_t> buffer) {
  // An empty buffer gives zero bytes and no error without touching the stream, so such a read
  // can't block.
  if (buffer.empty()) return {};
  const wire::IoResult r = s_->Read(buffer);
  return {r.n, ToE2E(r.err)};
}

e2e::IoResult RawOverWire::Write(std::span<const std::uint8_t> data) {
  const wire::IoResult r = s_->Write(data);
  return {r.n, ToE2E(r.err)};
}

e2e::Error RawOverWire::Close() { return ToE2E(s_->Close()); }

// An unset deadline is passed on as kNoDeadline rather than skipped, so clearing a limit reaches
// the stream.
void RawOverWire::SetDeadline(e2e::Deadline d) { s_->SetDeadline(d ? *d : wire::kNoDeadline); }

wire::IoResult ChannelAsWire::Read(std::span<std::uint8_t> buf) {
  const e2e::IoResult r = c_->Read(buf);
  return {r.count, FromE2E(r.error)};
}

wire::IoResult ChannelAsWire::Write(std::span<const std::uint8_t> data) {
  const e2e::IoResult r = c_->Write(data);
  return {r.count, FromE2E(r.error)};
}

wire::Error ChannelAsWire::Close() { return FromE2E(c_->Close()); }

wire::Error ChannelAsWire::CloseWrite() { return FromE2E(c_->CloseWrite()); }

}  // namespace agent
