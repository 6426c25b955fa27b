// The viewer's session failures: the class decides what the user sees when a catcher reports it.
#pragma once

#include <string>

class Exception {
 public:
  explicit Exception(const char* text);
  virtual ~Exception();

  // Shows or suppresses the message, by class.
  virtual void Report() const = 0;
  const char* Message() const { return m_message.c_str(); }

 private:
  std::string m_message;
};

// A user-visible failure that ends the session.
class WarningException : public Exception {
 public:
  explicit WarningException(const char* text, int errorNumber = 0);
  void Report() const override;
};

// Already reported, or needs no report (a cancelled dialog, a stream error while reading).
class QuietException : public Exception {
 public:
  explicit QuietException(const char* text);
  void Report() const override;
};

// An unexpected protocol value.
class ErrorException : public Exception {
 public:
  explicit ErrorException(const char* text);
  void Report() const override;
};

// The caption of every reported box (one leading blank).
constexpr char kExceptionCaption[] = " Halvek Remote Info";
