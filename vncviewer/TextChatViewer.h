// The viewer's end of the text chat: message 11 from the reading thread, and the chat window
// (dialog 147) that runs modally on the connection's window thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "win/gdi/GdiTypes.h"
#include "win/res/ResourceModule.h"
#include "win/ui/Messages.h"

class ClientConnection;

class TextChatViewer {
 public:
  // application: the module whose dialog 147 the window is made from (null: the program's own).
  TextChatViewer(win::HINSTANCE application, ClientConnection& connection);
  // Ends a window still there with command 1 (one still starting ends itself at its start) and
  // waits for it (and for the stand-in window thread) before the object goes.
  ~TextChatViewer();
  TextChatViewer(const TextChatViewer&) = delete;
  TextChatViewer& operator=(const TextChatViewer&) = delete;

  // Runs dialog 147 modally on the calling thread until the window ends.
  void RunDialog();
  void DestroyChatWindow();
  void RestoreOrMinimize(bool restore);
  // The rest of a message 11 whose type byte the reading thread has read.
  void ReceiveMessage();
  // The frame's chat command: sets the open flag and runs the window on a thread that stands for
  // the window thread, or brings the open window forward; false when the chat was already open.
  bool OpenOnOwnThread();

  void SendControl(std::uint32_t code);
  void SendText();
  void AppendHistory(const std::string& text, const std::string& label, win::COLORREF colour);
  void SetTextColour(win::COLORREF colour);
  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

  // The open flag: set by the frame just before it runs the dialog, cleared by finished, by the
  // session's end and by the destructor.
  bool IsOpen() const { return m_fTextChatRunning.load(); }
  void SetOpen(bool open) { m_fTextChatRunning = open; }
  win::HWND Window() const { return m_hWnd.load(); }
  const std::string& OwnLabel() const { return m_ownLabel; }
  std::string PartnerLabel() const;

 private:
  win::LONG_PTR OnInitDialog(win::HWND hwnd);
  win::LONG_PTR OnCommand(win::HWND hwnd, int id, int code);
  void DropBytes(std::uint32_t n);
  void SendBytes(const std::string& bytes);
  win::HWND History() const;

  win::HINSTANCE m_application;
  ClientConnection& m_conn;
  std::atomic<win::HWND> m_hWnd{nullptr};
  std::atomic<bool> m_fTextChatRunning{false};
  std::unique_ptr<char[]> m_input;  // the window thread's typed text
  mutable std::mutex m_labelLock;
  std::string m_partnerLabel;
  std::string m_ownLabel;
  // Guards the window thread, the closing flag and the window handle's setting at the window's
  // start, so the destructor either finds the window or the window finds the flag.
  std::mutex m_threadLock;
  bool m_closing = false;
  bool m_windowEnded = false;  // the last window was destroyed (its thread is ending)
  std::thread m_windowThread;  // the stand-in window thread, when one was started
  std::atomic<bool> m_windowRunning{false};
};
