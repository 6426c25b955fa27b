// Files copied on the served machine brought to the local clipboard: the clipboard query, the
// list, one download per file into a fresh local folder, then a file list on the local clipboard.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rfb/ClipboardFilesMsg.h"
#include "vncviewer/FrameTitleOverlay.h"
#include "win/sys/FileAccess.h"
#include "win/ui/Messages.h"

class ClientConnection;

class CopyFilesReceiver {
 public:
  static constexpr win::UINT_PTR kTimerId = 20057;
  static constexpr std::uint64_t kDelayedQueryMs = 900;
  static constexpr std::uint64_t kNoAnswerMs = 20000;
  static constexpr std::uint32_t kMaxBlock = 9216;

  explicit CopyFilesReceiver(ClientConnection& conn);
  ~CopyFilesReceiver();
  CopyFilesReceiver(const CopyFilesReceiver&) = delete;
  CopyFilesReceiver& operator=(const CopyFilesReceiver&) = delete;

  // The reading thread: true when the message was this object's (its data is then read whole).
  bool HandleMessage(const rfb::clipfiles::Header& h);
  // The window thread.
  void Query();
  void OnLeftButtonUp();  // also Ctrl+C and Ctrl+X: a query 900 ms later
  void NoteInput();
  void OnTimer();
  bool Active();
  // The folder the last copy went to (empty before one).
  std::string LastTarget();

 private:
  struct Item {
    bool folder = false;
    std::uint64_t size = 0;
    std::string relative, full;
  };
  // A message's data, read without the lock.
  struct Arrived {
    bool tooLong = false;  // read and dropped
    std::string text;
    std::uint8_t block[kMaxBlock];
    std::uint8_t high[4] = {};
  };
  bool Takes(const rfb::clipfiles::Header& h) const;
  void Act(const rfb::clipfiles::Header& h, const Arrived& in);
  void NextItem();
  void Finish();
  void Cancel(unsigned stringId);
  void Reset();
  void Title();
  void ShowTitle(const std::string& text);  // any thread: applied on the window thread
  void RestoreTitle();
  void ApplyTitle();
  void SendQueryLocked();
  void Drop(std::uint32_t n);
  void StartTimer(unsigned periodMs);

  ClientConnection& conn_;
  std::recursive_mutex lock_;
  int state_ = 0;  // 0 idle, 1 query sent, 2 waiting for a file header, 3 receiving a file
  std::vector<Item> items_;
  std::vector<std::string> topLevel_;
  int index_ = -1;
  std::string target_, lastTarget_;
  win::sys::File file_;
  std::uint64_t fileSize_ = 0, fileReceived_ = 0;
  std::uint64_t total_ = 0, received_ = 0;
  std::uint64_t lastActivity_ = 0, lastInput_ = 0, delayedQuery_ = 0, titleRestore_ = 0;
  FrameTitleOverlay title_;
  unsigned boxToShow_ = 0;
};
