// The Update Required dialog (dialog 296): the partner runs a newer, incompatible version. "Update"
// ends the viewer sessions and asks the tray window for the self-update.
#pragma once

#include <atomic>
#include <functional>

#include "win/types.h"
#include "win/ui/Messages.h"

// Posted to the tray window: start the self-update.
constexpr win::UINT kMsgTraySelfUpdate = win::WM_USER + 9;

class UpdateRequiredDialog {
 public:
  // Cancels every viewer connection of the process.
  using CancelViewerConnections = std::function<void()>;

  explicit UpdateRequiredDialog(CancelViewerConnections cancel = {}) : cancel_(std::move(cancel)) {}
  UpdateRequiredDialog(const UpdateRequiredDialog&) = delete;
  UpdateRequiredDialog& operator=(const UpdateRequiredDialog&) = delete;

  // Runs the dialog modally without owner until it closes; trayWindow gets the self-update
  // request. Does nothing while it is open already.
  void Show(win::HWND trayWindow);
  bool IsShown() const { return shown_.load(); }
  // The open dialog, or null.
  win::HWND Window() const { return window_.load(); }
  // Tray window: the update could not be loaded (string 222 in place of the text).
  void SetFailed();
  // Tray window: closes the open dialog by sending it WM_DESTROY.
  void Close();

  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  void OnCommand(win::HWND hwnd, int id);

  CancelViewerConnections cancel_;
  std::atomic<bool> shown_{false};
  std::atomic<win::HWND> window_{nullptr};
  win::HWND tray_ = nullptr;  // the dialog's thread
  bool updating_ = false;      // the dialog's thread
};
