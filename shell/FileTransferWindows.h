// The served user's windows of file transfer: the timed accept dialog (217), the operation
// question (1088) and each session's file-transfer log window (249, on a thread of its own).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "morvex/vncFileTransfer.h"
#include "win/types.h"
#include "win/ui/Messages.h"

// Counts down from its start each second; ends with 2 at zero when it accepts on time-out, else 0.
class vncAcceptDialog {
 public:
  vncAcceptDialog(int seconds, bool acceptOnTimeout) : start_(seconds), remaining_(seconds), accept_(acceptOnTimeout) {}
  vncAcceptDialog(const vncAcceptDialog&) = delete;
  vncAcceptDialog& operator=(const vncAcceptDialog&) = delete;

  int DoDialog();  // 0 rejected, 1 accepted, 2 accepted by the time-out
  win::HWND Window() const { return window_.load(); }

  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  void OnInit(win::HWND hwnd);
  void OnTimer(win::HWND hwnd);

  const int start_;
  int remaining_;
  const bool accept_;
  std::atomic<win::HWND> window_{nullptr};
};

// Dialog 1088 with the question; only Yes and Yes for All consent (Enter, Escape and closing refuse).
vncFileTransferUi::Answer AskFileOperationDialog(const std::string& text);
win::LONG_PTR FileOperationDialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

// The application's served-user side of every session's file transfer.
class FileTransferWindows : public vncFileTransferUi {
 public:
  FileTransferWindows() = default;
  ~FileTransferWindows() override;
  FileTransferWindows(const FileTransferWindows&) = delete;
  FileTransferWindows& operator=(const FileTransferWindows&) = delete;

  int AskAccess(vncClient& client, int seconds, bool acceptOnTimeout) override;
  Answer AskOperation(vncClient& client, const std::string& text) override;
  void Opened(vncClient& client, vncFileTransfer& transfer) override;
  void Closed(vncClient& client) override;
  // A line of the session's events (with its end of line), as the session panel hands it on;
  // dropped before the window's first Show and after Closed.
  void AddLine(vncClient& client, const std::string& line);
  // The session's log window opens, or shows again without taking the focus.
  void Show(vncClient& client);
  win::HWND LogWindow(vncClient& client);  // null while none is open

  struct Log;  // one session's window and its lines
  static win::LONG_PTR LogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  std::shared_ptr<Log> Entry(vncClient& client);

  std::mutex mutex_;  // leaf
  std::map<vncClient*, std::shared_ptr<Log>> logs_;
};
