// The List of Clients dialog (dialog 191): the names of the server's authorised clients, a chat
// with the chosen one.
#pragma once

#include <atomic>

#include "win/types.h"
#include "win/ui/Messages.h"

class vncServer;

class ClientListDialog {
 public:
  explicit ClientListDialog(vncServer& server) : server_(server) {}
  ClientListDialog(const ClientListDialog&) = delete;
  ClientListDialog& operator=(const ClientListDialog&) = delete;

  // Runs the dialog modally without owner until it closes; does nothing while it is open already.
  void Show();
  bool IsShown() const { return shown_.load(); }

  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  void OnInitDialog(win::HWND hwnd);
  void OnCommand(win::HWND hwnd, int id);

  vncServer& server_;
  std::atomic<bool> shown_{false};
};
