// Message boxes: the buttons of each type, the default button, the test script, the display's box
// window and the answer of a box that no one can answer.
#include "win/ui/MessageBox.h"

#include <algorithm>
#include <atomic>

#include "win/core/DebugOutput.h"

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

std::atomic<detail::MessageBoxWindow> boxWindow{nullptr};

// One line for the debugger output: the box that no one saw and what it gave.
void LogUnanswered(const MessageBoxRecord& record) {
  std::string line = "MessageBox (no display) \"" + record.caption + "\": " + record.text;
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += " -> " + std::to_string(record.answer) + "\n";
  OutputDebugString(line.c_str());
}

}  // namespace

std::vector<int> MessageBoxButtons(UINT type) {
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

int UnansweredBoxAnswer(UINT type) {
  const std::vector<int> buttons = MessageBoxButtons(type);
  if (std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end()) return IDCANCEL;
  if (std::find(buttons.begin(), buttons.end(), IDNO) != buttons.end()) return IDNO;
  return buttons.empty() ? 0 : buttons.front();  // OK alone; Abort of Abort/Retry/Ignore
}

namespace detail {
void SetMessageBoxWindow(MessageBoxWindow show) { boxWindow.store(show); }
}  // namespace detail

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  const std::vector<int> buttons = MessageBoxButtons(type);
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
  bool answered = false;
  bool toDisplay = true;
  {
    std::lock_guard<std::mutex> scriptGuard(ScriptLock());
    script = CurrentScript();
    if (script != nullptr) {
      std::lock_guard<std::mutex> guard(script->mutex_);
      ++script->active_;  // the script stays alive until this box is recorded
      if (!script->answers_.empty()) {
        record.answer = script->answers_.front();
        script->answers_.pop_front();
        answered = true;
      } else {
        answerer = script->answerer_;
      }
      toDisplay = !answered && script->yields_;
    }
  }
  // Runs without locks: the window's loop and an answerer may block, send messages or show boxes.
  const detail::MessageBoxWindow show = boxWindow.load();
  if (toDisplay && show != nullptr) {
    const int shown = show(record, buttons, defaultAnswer);
    if (shown >= 0) {
      record.answer = shown;
      answered = true;
    }
  }
  if (script == nullptr) {
    if (answered) return record.answer;
    record.answer = UnansweredBoxAnswer(type);
    LogUnanswered(record);
    return record.answer;
  }
  if (!answered && answerer) record.answer = answerer(record);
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

void MessageBoxScript::YieldToDisplay() {
  std::lock_guard<std::mutex> guard(mutex_);
  yields_ = true;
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
