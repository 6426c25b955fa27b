// Exceptions thrown by the byte streams: a fixed-size text and, for system failures, the error code.
#pragma once

#include <exception>

namespace rdr {

class Exception : public std::exception {
 public:
  // "rdr::Exception", then ": " and the message when one is given; cut to kMaxText characters.
  explicit Exception(const char* message = nullptr);

  const char* what() const noexcept override { return text_; }

  static constexpr int kMaxText = 255;

 protected:
  struct Verbatim {};
  // Starts the text with prefix as it is; subclasses append the rest.
  Exception(Verbatim, const char* prefix);
  // Appends as much of s as the text still has room for.
  void Append(const char* s);

 private:
  char text_[kMaxText + 1];
};

class SystemException : public Exception {
 public:
  // call is the name of the failed call; code the system's error number.
  SystemException(const char* call, int code);

  int Code() const { return code_; }

 private:
  int code_;
};

class TimedOut : public Exception {
 public:
  TimedOut();
};

class EndOfStream : public Exception {
 public:
  EndOfStream();
};

}  // namespace rdr
