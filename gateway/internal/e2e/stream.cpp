// Reading a fixed amount from a raw stream.
#include "gateway/internal/e2e/stream.h"

namespace e2e {

IoResult ReadFull(Stream& stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    IoResult r = stream.Read(buffer.subspan(got));
    got += r.count;
    // A stream that breaks its contract by giving nothing without an error counts as ended.
    if (!r.error && r.count == 0) r.error = Error::EndOfStream();
    if (r.error) {
      if (r.error.code() == ErrorCode::EndOfStream && got > 0) return {got, Error::UnexpectedEnd()};
      return {got, r.error};
    }
  }
  return {got, {}};
}

}  // namespace e2e
