// Error construction helpers.
#include "gateway/internal/wire/errors.h"

#include <cstring>

namespace wire {

Error Error::Sys(std::string_view op, int errnum) {
  std::string text(op);
  text += ": ";
  char buf[256];
  text += strerror_r(errnum, buf, sizeof buf);  // GNU form: thread-safe, returns the text
  return Error(ErrorKind::Other, std::move(text));
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += message_;
  return Error(kind_ == ErrorKind::None ? ErrorKind::Other : kind_, std::move(text));
}

}  // namespace wire
