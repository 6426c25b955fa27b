// Errors of the encrypted channel as values: a code that callers test and the Spanish text that is logged.
// Wrapping puts a context prefix in front and keeps the cause's code, so a wrapped time-out is still one.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

enum class ErrorCode {
  None,
  EndOfStream,    // the stream ended before any byte of what was asked for
  UnexpectedEnd,  // the stream ended inside what was asked for
  TimedOut,
  Closed,         // the stream was closed on this side
  System,         // a failed system call; systemCode() holds errno
  Crypto,         // the crypto library failed, or a local key is unusable
  BadMagic,
  BadSignature,
  WeakKey,        // the peer's ephemeral key gives an all-zero shared secret
  BadRecordSize,
  Tampered,
  Refused,        // a verifier refused the host's identity
};

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string text, int systemCode = 0);

  static Error EndOfStream();
  static Error UnexpectedEnd();
  static Error TimedOut();
  static Error Closed();
  // "call: system text (errno)".
  static Error System(std::string_view call, int err);

  // "prefix: text", with this error's code.
  Error Wrap(std::string_view prefix) const;

  explicit operator bool() const { return code_ != ErrorCode::None; }
  ErrorCode code() const { return code_; }
  const std::string& text() const { return text_; }
  int systemCode() const { return systemCode_; }

 private:
  ErrorCode code_ = ErrorCode::None;
  std::string text_;
  int systemCode_ = 0;
};

}  // namespace e2e
