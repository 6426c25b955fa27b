// The timed message box: its thread owns copies of the texts, the caller waits one second.
#include "morvex/vncTimedMsgBox.h"

#include <atomic>

#include "win/core/Clock.h"
#include "win/ui/MessageBox.h"

namespace {

constexpr win::DWORD kCallerWaitMs = 1000;
std::atomic<int> alive{0};

}  // namespace

vncTimedMsgBoxThread::vncTimedMsgBoxThread(std::string text, std::string caption, win::UINT type)
    : text_(std::move(text)), caption_(std::move(caption)), type_(type) {
  ++alive;
}

vncTimedMsgBoxThread::~vncTimedMsgBoxThread() { --alive; }

int vncTimedMsgBoxThread::Alive() { return alive.load(); }

void vncTimedMsgBoxThread::run(void*) {
  // Foreground and service notification: the box reaches the active desktop from a service too.
  win::MessageBoxA(nullptr, text_.c_str(), caption_.c_str(),
                   type_ | win::MB_SETFOREGROUND | win::MB_SERVICE_NOTIFICATION);
}

bool vncTimedMsgBoxThread::Start(const std::string& text, const std::string& caption, win::UINT type) {
  auto* thread = new vncTimedMsgBoxThread(text, caption, type);
  try {
    thread->start();  // from here the thread owns itself
  } catch (const omni_thread_fatal&) {
    delete thread;
    return false;
  }
  return true;
}

void ShowTimedMsgBox(const std::string& text, const std::string& caption) {
  if (vncTimedMsgBoxThread::Start(text, caption, win::MB_ICONINFORMATION)) win::Sleep(kCallerWaitMs);
}
