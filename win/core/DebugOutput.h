// The debugger output: diagnostic strings of the process, written to standard error.
#pragma once

#include <string>
#include <vector>

namespace win {

// Writes text to the debugger output (standard error) with one write, so strings of
// different threads do not mix. A null text is ignored.
void OutputDebugString(const char* text);

// Tests only: while an object lives, debugger strings of every thread are collected by it
// instead of reaching standard error. Objects nest; the newest one collects.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // The strings collected so far, in the order they were written.
  std::vector<std::string> Strings() const;
  void Clear();

 private:
  friend void OutputDebugString(const char* text);
  DebugOutputCapture* previous_;
  std::vector<std::string> strings_;
};

}  // namespace win
