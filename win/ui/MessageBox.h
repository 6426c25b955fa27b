// Message boxes: shown on the display as a modal window when one is there (the controls library
// provides it), else answered with the button that changes nothing and logged; a test's script
// answers each box and records it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "win/ui/Messages.h"

namespace win {

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
constexpr UINT MB_ICONERROR = 0x00000010;  // also MB_ICONHAND, MB_ICONSTOP
constexpr UINT MB_ICONHAND = MB_ICONERROR;
constexpr UINT MB_ICONSTOP = MB_ICONERROR;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;  // also MB_ICONEXCLAMATION
constexpr UINT MB_ICONEXCLAMATION = MB_ICONWARNING;
constexpr UINT MB_ICONINFORMATION = 0x00000040;  // also MB_ICONASTERISK
constexpr UINT MB_ICONASTERISK = MB_ICONINFORMATION;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_DEFAULT_DESKTOP_ONLY = 0x00020000;
constexpr UINT MB_TOPMOST = 0x00040000;
constexpr UINT MB_SERVICE_NOTIFICATION = 0x00200000;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFMASK = 0x00000F00;

// Any thread. Gives the pressed button (IDOK...), or 0 for an invalid owner or type. With no display
// (and no script) no one can answer: a question gives the answer that changes nothing
// (UnansweredBoxAnswer) and the box's text goes to the debugger output.
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);
inline int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  return MessageBox(owner, text, caption, type);
}

// The buttons of a box type, left to right; empty for an unknown type.
std::vector<int> MessageBoxButtons(UINT type);
// The answer of a box that no one can answer: Cancel where the box has it, No for Yes/No, Abort
// for Abort/Retry/Ignore, OK for an OK box.
int UnansweredBoxAnswer(UINT type);

struct MessageBoxRecord {
  HWND owner;
  std::string text;
  std::string caption;  // "Error" when none was given
  UINT type;
  DWORD threadId;
  int answer;  // what MessageBox gave
};

// Tests only: while it lives, every box of every thread is recorded and answered from the queued
// answers, then by the answerer, then by its default button. Scripts nest; the newest one answers.
// An answer that is not one of the box's buttons makes MessageBox fail (0).
class MessageBoxScript {
 public:
  using Answerer = std::function<int(const MessageBoxRecord&)>;

  MessageBoxScript();
  ~MessageBoxScript();
  MessageBoxScript(const MessageBoxScript&) = delete;
  MessageBoxScript& operator=(const MessageBoxScript&) = delete;

  void Push(int answer);
  // Boxes that a display can show go there (the person answers, or the answerer through the
  // window) instead of to the answerer; queued answers still come first. Automation's script.
  void YieldToDisplay();
  void SetAnswerer(Answerer answerer);
  std::vector<MessageBoxRecord> Records() const;
  // Blocks for at most realLimit until n boxes were shown; false on time-out.
  bool WaitForBoxes(std::size_t n, std::chrono::milliseconds realLimit) const;

 private:
  friend int MessageBox(HWND, const char*, const char*, UINT);
  MessageBoxScript* previous_;
  mutable std::mutex mutex_;
  mutable std::condition_variable shown_;
  std::deque<int> answers_;
  Answerer answerer_;
  std::vector<MessageBoxRecord> records_;
  int active_ = 0;  // boxes between their answer and their record
  bool yields_ = false;
};

namespace detail {
// Shows a box on the display and runs its modal loop: the answer, or -1 when no display shows it.
// The controls library sets it; null clears it.
using MessageBoxWindow = int (*)(const MessageBoxRecord& box, const std::vector<int>& buttons, int defaultAnswer);
void SetMessageBoxWindow(MessageBoxWindow show);
}  // namespace detail

}  // namespace win
