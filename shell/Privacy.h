// Privacy blanking and the local-input block: a thread of its own keeps the blank windows (one per
// monitor, kept out of the capture) and the block of the physical keyboard and pointer, and ends
// both when the input desktop changes. Requests come from any thread; the state word is lock-free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/ui/Messages.h"

class vncClient;

class Privacy {
 public:
  // The state word's bits; bits 2 and 3 describe the last change only. Bit 4: the screen is blanked
  // by darkening the monitors (no blank windows), so the person there sees no text; peers that do
  // not know it ignore it.
  static constexpr std::uint32_t kInputBlocked = 1, kBlanked = 2, kBlankFailed = 4, kDesktopChanged = 8;
  static constexpr std::uint32_t kDarkWithoutText = 16;
  // Thread message: wParam the wanted bits 0 and 1, and 0x100 when switching on is allowed; lParam
  // the request's number.
  static constexpr win::UINT kMsgApply = 34017;
  static constexpr int kApplyWaitMs = 5000;
  static constexpr std::size_t kMaxBlankWindows = 16;
  static constexpr win::UINT kCheckMs = 500;
  // Called on the privacy thread with each new state word.
  using ChangeCallback = std::function<void(std::uint32_t state)>;

  explicit Privacy(ChangeCallback changed);
  ~Privacy();  // switches everything off and ends the thread
  Privacy(const Privacy&) = delete;
  Privacy& operator=(const Privacy&) = delete;

  std::uint32_t GetPrivacyState() const { return state_.load(); }
  // flags bit 0 input block, bit 1 blanking. Any client may change the state; one that switches
  // something on becomes the owner, whose leaving ends it. allowed: the served user lets a partner
  // block the local input and blank the screen; without it nothing is switched on. Returns once the
  // privacy thread has applied it (at most kApplyWaitMs), so that the caller's next request starts
  // from the state this one made.
  void RequestPrivacy(int flags, const vncClient* client, bool allowed);
  // The client leaves: when it is the owner, everything goes off.
  void ReleasePrivacyOwner(const vncClient* client);
  const vncClient* Owner();
  win::DWORD ThreadId() const { return threadId_.load(); }
  std::vector<win::HWND> BlankWindows();

 private:
  bool StartPrivacyThread();
  void Post(int flags, bool allowed, bool wait);
  void Run();
  void Check();
  void ApplyPrivacy(int flags, bool desktopChanged, bool allowed);
  bool CreatePrivacyBlankWindows();
  void DestroyPrivacyBlankWindows();
  static win::LRESULT BlankProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

  ChangeCallback changed_;
  std::atomic<std::uint32_t> state_{0};
  std::mutex lock_;  // the owner and the thread's start
  const vncClient* owner_ = nullptr;
  std::thread thread_;
  std::atomic<win::DWORD> threadId_{0};
  std::condition_variable started_;
  bool ready_ = false;
  std::uint64_t posted_ = 0;   // under lock_
  std::uint64_t applied_ = 0;  // under lock_
  std::condition_variable appliedChanged_;
  // The privacy thread's own.
  std::string desktopName_;
  win::HWND timerWindow_ = nullptr;
  std::string text_;
  bool outputsDark_ = false;  // blanked by the monitors, not by windows
  std::mutex windowsLock_;  // the list, for readers on other threads
  std::vector<win::HWND> blank_;
};

// The input desktop's name, empty when it cannot be opened.
std::string GetInputDesktopName();

// The process-wide one: its changes are broadcast to every authorised client of the current server.
Privacy& ThePrivacy();
