// Helpers of the window and message tests: a temporary root folder, a watchdog that ends a hung
// test, windows whose procedure is a test's function, and a thread that runs a message loop.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "win/ui/ComboList.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace uitest {

using namespace win;

// Makes a fresh HALVEK_ROOT for the test and removes it afterwards.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/halvek-ui-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "";
    const char* old = getenv("HALVEK_ROOT");
    if (old != nullptr) previous_ = old;
    hadPrevious_ = old != nullptr;
    setenv("HALVEK_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    if (hadPrevious_) {
      setenv("HALVEK_ROOT", previous_.c_str(), 1);
    } else {
      unsetenv("HALVEK_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Ends the process when the test has not finished in time, so that a deadlock fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(20))
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "watchdog: the test did not finish within its limit\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// A window's procedure as a test function; it must outlive the window.
using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

inline LRESULT HandlerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCT*>(lParam);
    SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* handler = reinterpret_cast<Handler*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (handler != nullptr && *handler) return (*handler)(hwnd, message, wParam, lParam);
  return DefWindowProc(hwnd, message, wParam, lParam);
}

constexpr const char* kHandlerClass = "HalvekTestHandlerWindow";

inline void RegisterHandlerClass() {
  static const ATOM atom = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = HandlerProc;
    wc.cbWndExtra = 2 * static_cast<int>(sizeof(LONG_PTR));
    wc.lpszClassName = kHandlerClass;
    return RegisterClass(wc);
  }();
  ASSERT_NE(atom, 0);
}

// The top-level windows of the class (only the shown ones, if asked), in the layer's order.
inline std::vector<HWND> WindowsOfClass(const std::string& cls, bool shownOnly) {
  struct Search {
    const std::string& cls;
    bool shownOnly;
    std::vector<HWND> found;
  } search{cls, shownOnly, {}};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(p);
        char name[64];
        GetClassName(h, name, sizeof name);
        if (name == s.cls && (!s.shownOnly || IsLayerWindowVisible(h))) s.found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The last top-level window of the class (only a shown one, if asked), null when there is none.
inline HWND TopWindowOfClass(const std::string& cls, bool shownOnly) {
  const std::vector<HWND> found = WindowsOfClass(cls, shownOnly);
  return found.empty() ? nullptr : found.back();
}

// The shown tooltip window, null when no tip is up.
inline HWND ShownTip() { return TopWindowOfClass(TOOLTIPS_CLASS, true); }

// The open list of a combo box (the one window of its class), null when none is open.
inline HWND OpenComboList() { return TopWindowOfClass(detail::kComboListClass, false); }

// What a control tells the automation about itself.
inline nlohmann::json Described(HWND control) {
  nlohmann::json out;
  SendMessage(control, detail::kAutoDescribe, 0, reinterpret_cast<LPARAM>(&out));
  return out;
}

inline HWND MakeWindow(Handler* handler, HWND parent = nullptr, DWORD style = 0, UINT_PTR id = 0,
                       const char* title = "") {
  RegisterHandlerClass();
  return CreateWindowEx(0, kHandlerClass, title, style, 0, 0, 100, 100, parent, id, handler);
}

// Runs a thread that makes a window with the handler and then runs body (by default a message loop
// until WM_QUIT). The destructor asks the thread to quit and joins it.
class LoopThread {
 public:
  using Body = std::function<void(HWND)>;

  static void RunUntilQuit(HWND) {
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }

  explicit LoopThread(Handler handler, Body body = RunUntilQuit) : handler_(std::move(handler)) {
    std::promise<std::pair<HWND, DWORD>> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, body, started = std::move(started)]() mutable {
      HWND hwnd = MakeWindow(&handler_);
      started.set_value({hwnd, GetCurrentThreadId()});
      body(hwnd);
    });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    std::tie(hwnd_, threadId_) = ready.get();
  }
  ~LoopThread() { Join(); }

  HWND hwnd() const { return hwnd_; }
  DWORD threadId() const { return threadId_; }

  // Posts WM_QUIT to the thread (ignored when it has ended) and waits for it.
  void Join() {
    if (!thread_.joinable()) return;
    PostThreadMessage(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  Handler handler_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  DWORD threadId_ = 0;
};

}  // namespace uitest
