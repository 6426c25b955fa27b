// Errors as values for the gateway: a message built from Spanish context prefixes around a
// cause, with a kind that survives wrapping so callers can still tell an end of stream or a time-out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace wire {

enum class ErrorKind { None, Eof, UnexpectedEof, Timeout, Closed, Other };

class Error {
public:
  Error() = default;  // no error

  static Error New(std::string message) { return Error(ErrorKind::Other, std::move(message)); }
  static Error Of(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }
  static Error Eof() { return Error(ErrorKind::Eof, "EOF"); }
  static Error UnexpectedEof() { return Error(ErrorKind::UnexpectedEof, "unexpected EOF"); }
  static Error Timeout() { return Error(ErrorKind::Timeout, "i/o timeout"); }
  static Error Closed() { return Error(ErrorKind::Closed, "use of closed network connection"); }
  // An errno value with the operation that failed: "read: Connection reset by peer".
  static Error Sys(std::string_view op, int errnum);

  // "prefix: cause", keeping the cause's kind (the "%w" of the message texts).
  Error Wrap(std::string_view prefix) const;

  explicit operator bool() const { return kind_ != ErrorKind::None; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  ErrorKind Kind() const { return kind_; }
  const std::string& Message() const { return message_; }

private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::None;
  std::string message_;
};

// A value or the error that prevented it.
template <class T>
class Result {
public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

private:
  std::variant<T, Error> v_;
};

// Outcome of a read or a write: the bytes moved and, when fewer than asked, why.
struct IoResult {
  std::size_t n = 0;
  Error err;
};

}  // namespace wire
