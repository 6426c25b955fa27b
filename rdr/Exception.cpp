// Texts of the stream exceptions, built piecewise into a fixed buffer.
#include "rdr/Exception.h"

#include <cstdio>
#include <cstring>

namespace rdr {

Exception::Exception(const char* message) : Exception(Verbatim{}, "rdr::Exception") {
  if (message) {
    Append(": ");
    Append(message);
  }
}

Exception::Exception(Verbatim, const char* prefix) {
  text_[0] = '\0';
  Append(prefix);
}

void Exception::Append(const char* s) {
  std::size_t len = std::strlen(text_);
  std::size_t room = kMaxText - len;
  std::size_t add = std::strlen(s);
  if (add > room) add = room;
  std::memcpy(text_ + len, s, add);
  text_[len + add] = '\0';
}

SystemException::SystemException(const char* call, int code)
    : Exception(Verbatim{}, "rdr::SystemException: "), code_(code) {
  Append(call ? call : "");
  Append(": ");
  // glibc's strerror is thread-safe for unknown codes too (thread-local buffer).
  Append(std::strerror(code));
  char number[32];
  std::snprintf(number, sizeof number, " (%d)", code);
  Append(number);
}

TimedOut::TimedOut() : Exception(Verbatim{}, "rdr::TimedOut") {}

EndOfStream::EndOfStream() : Exception(Verbatim{}, "rdr::EndOfStream") {}

}  // namespace rdr
