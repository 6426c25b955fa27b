// Headless message boxes: the buttons of each type, the default button, and the test script.
#include "win/ui/MessageBox.h"

#include <algorithm>

#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace win {

namespace {

// The newest script; guarded by ScriptLock. A script's own mutex is taken after it.
MessageBoxScript*& CurrentScript() {
  static MessageBoxScript* current = nullptr;
  return current;
}

std::mutex& ScriptLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The buttons of a box type, left to right; empty for an unknown type.
std::vector<int> Buttons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OK: return {IDOK};
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {};
  }
}

}  // namespace

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  const std::vector<int> buttons = Buttons(type);
  if (buttons.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (owner != nullptr && !IsWindow(owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A default button beyond the box's buttons falls back to the first, as on the platform.
  const std::size_t defaultIndex = (type & MB_DEFMASK) >> 8;
  const int defaultAnswer = defaultIndex < buttons.size() ? buttons[defaultIndex] : buttons.front();
  MessageBoxRecord record{owner, text != nullptr ? text : "", caption != nullptr ? caption : "Error", type,
                          GetCurrentThreadId(), defaultAnswer};

  MessageBoxScript* script = nullptr;
  MessageBoxScript::Answerer answerer;
  {
    std::lock_guard<std::mutex> scriptGuard(ScriptLock());
    script = CurrentScript();
    if (script == nullptr) return defaultAnswer;
    std::lock_guard<std::mutex> guard(script->mutex_);
    ++script->active_;  // the script stays alive until this box is recorded
    if (!script->answers_.empty()) {
      record.answer = script->answers_.front();
      script->answers_.pop_front();
    } else {
      answerer = script->answerer_;
    }
  }
  // Runs without locks: an answerer may block, send messages or show boxes itself.
  if (answerer) record.answer = answerer(record);
  if (std::find(buttons.begin(), buttons.end(), record.answer) == buttons.end()) record.answer = 0;
  {
    std::lock_guard<std::mutex> guard(script->mutex_);
    script->records_.push_back(record);
    --script->active_;
    script->shown_.notify_all();
  }
  if (record.answer == 0) SetLastError(ERROR_INVALID_PARAMETER);
  return record.answer;
}

MessageBoxScript::MessageBoxScript() {
  std::lock_guard<std::mutex> guard(ScriptLock());
  previous_ = CurrentScript();
  CurrentScript() = this;
}

MessageBoxScript::~MessageBoxScript() {
  {
    std::lock_guard<std::mutex> guard(ScriptLock());
    CurrentScript() = previous_;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  shown_.wait(lock, [this] { return active_ == 0; });
}

void MessageBoxScript::Push(int answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answers_.push_back(answer);
}

void MessageBoxScript::SetAnswerer(Answerer answerer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answerer_ = std::move(answerer);
}

std::vector<MessageBoxRecord> MessageBoxScript::Records() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return records_;
}

bool MessageBoxScript::WaitForBoxes(std::size_t n, std::chrono::milliseconds realLimit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return shown_.wait_for(lock, realLimit, [&] { return records_.size() >= n; });
}

}  // namespace win
