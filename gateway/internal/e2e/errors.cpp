// Texts of the stream errors that are not the channel's own.
#include "gateway/internal/e2e/errors.h"

#include <cstring>
#include <utility>

namespace e2e {

Error::Error(ErrorCode code, std::string text, int systemCode)
    : code_(code), text_(std::move(text)), systemCode_(systemCode) {}

Error Error::EndOfStream() { return {ErrorCode::EndOfStream, "fin de los datos"}; }

Error Error::UnexpectedEnd() { return {ErrorCode::UnexpectedEnd, "fin inesperado de los datos"}; }

Error Error::TimedOut() { return {ErrorCode::TimedOut, "se agotó el tiempo de espera"}; }

Error Error::Closed() { return {ErrorCode::Closed, "la conexión está cerrada"}; }

Error Error::System(std::string_view call, int err) {
  char buffer[256];
  // The GNU strerror_r gives a pointer that may or may not be the buffer.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  std::string text(call);
  text += ": ";
  text += message;
  text += " (" + std::to_string(err) + ")";
  return {ErrorCode::System, std::move(text), err};
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += text_;
  return {code_, std::move(text), systemCode_};
}

}  // namespace e2e
