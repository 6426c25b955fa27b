// A viewer session without windows, for tests: no frame, no dialogs (the password dialog is
// cancelled), the next update request as soon as one has been drawn, the chat on a thread of its own.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "vncviewer/ClientConnection.h"
#include "vncviewer/ClientConnectionUi.h"
#include "vncviewer/TextChatViewer.h"

namespace testsupport {

class HeadlessUi : public ClientConnectionUi {
 public:
  void SetStatus(const std::string&) override {}
  void CreateWindows(ClientConnection&) override {}
  void SetFrameTitle(const std::string&) override {}
  void HideFrame() override {}
  void SizeWindows(ClientConnection&) override {}
  void LayOutSession(ClientConnection& conn) override { SizeWindows(conn); }
  std::optional<std::string> AskPassword() override { return std::nullopt; }
  bool CapsLockOn() override { return false; }
  void EndPasswordDialog() override {}
  bool StartSession(ClientConnection&) override { return true; }
  void PostFrameMessage(unsigned, unsigned long) override {}
  void UpdateProcessed(ClientConnection& conn) override { conn.RequestNextUpdate(); }
  void InvalidateFramebufferRect(int, int, int, int) override {}
  void SessionEnded(const std::string&, const std::tm&, const std::tm&) override {}
  void Bell() override {}
  void ServerClipboardText(const char*, std::size_t) override {}
  bool NoticeShown() override { return false; }
  void OpenChat(ClientConnection& conn) override {
    if (conn.Chat() != nullptr) conn.Chat()->OpenOnOwnThread();
  }
  void ChatAttention(win::HWND) override {}
  bool IsFullScreen() override { return false; }
};

}  // namespace testsupport
