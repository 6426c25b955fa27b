// The served side's chat with one viewer: message 11 from the protocol thread, and the chat
// window that runs dialog 147 on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "morvex/ChatHistory.h"
#include "win/ui/Messages.h"

class vncClient;

class TextChat {
 public:
  explicit TextChat(vncClient& client);
  ~TextChat();  // Shutdown
  TextChat(const TextChat&) = delete;
  TextChat& operator=(const TextChat&) = delete;

  // A message 11 as the client's reader delivered it (a dropped over-long text never arrives).
  void ReceiveMessage(std::uint32_t lengthOrCode, const std::string& text);
  void SendControl(std::uint32_t code);
  void SendOpen() { SendControl(kChatCodeOpen); }
  // Clears the open flag and posts the close command to the window.
  void RequestClose();
  // Waits up to timeoutMs for the window thread to end; true when none runs any more.
  bool WaitWindowThread(unsigned timeoutMs);
  void StartWindowThread();
  // Closes an open window (close and finished reach the partner), waits for its thread, and
  // opens none afterwards.
  void Shutdown();

  bool IsOpen() const { return open_.load(); }
  win::HWND Window() const { return window_.load(); }
  std::string PartnerLabel() {
    std::lock_guard<std::mutex> g(labelMutex_);
    return partnerLabel_;
  }
  const std::string& OwnLabel() const { return ownLabel_; }

  // The window's work (window thread).
  void SendText(const std::string& text);
  void AppendHistory(const std::string& text, const std::string& label, win::COLORREF colour);
  void SetTextColour(win::COLORREF colour);
  void RestoreOrMinimize(bool restore);
  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  void WindowThread();
  win::LONG_PTR OnInitDialog(win::HWND hwnd);
  void OnCommand(win::HWND hwnd, int id, int code);
  bool SendBytes(const std::string& bytes);  // under the update lock
  static void BringToForeground(win::HWND hwnd);
  static void ChatBeep();

  vncClient& client_;
  std::atomic<win::HWND> window_{nullptr};
  std::atomic<win::HWND> history_{nullptr};
  std::atomic<bool> open_{false};
  std::atomic<bool> closeRequested_{false};  // a window being made closes at once
  std::atomic<bool> partnerClosed_{false};   // the partner closed while the window was being made
  bool ended_ = false;                        // window thread: the dialog was ended
  std::mutex labelMutex_;                     // leaf: the texts made for the next opening
  std::string partnerLabel_;
  std::string pendingPartnerLabel_;
  std::string title_;
  std::string ownLabel_;
  std::mutex threadMutex_;  // leaf: guards running_ and thread_
  std::condition_variable threadEnded_;
  bool running_ = false;
  bool shutDown_ = false;
  std::thread thread_;
};
