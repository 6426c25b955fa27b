// Files on the local clipboard pasted on the served machine: a fresh paste folder there, one
// upload per file (folders made first), then the paste list that puts them on the served clipboard
// and, for Ctrl+V, presses Ctrl+V there. Started by Ctrl+V, or in the background when the frame
// gets the focus or a right click comes, so that the remote context menu's Paste finds them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rfb/ClipboardFilesMsg.h"
#include "vncviewer/FrameTitleOverlay.h"
#include "win/sys/FileAccess.h"
#include "win/ui/Messages.h"

class ClientConnection;

class PasteFilesSender {
 public:
  static constexpr win::UINT_PTR kTimerId = 20056;
  static constexpr std::uint64_t kNoProgressMs = 20000;
  static constexpr std::uint64_t kHeldClickMs = 4000;
  static constexpr std::size_t kMaxRemotePath = 240;
  static constexpr int kBlocksPerStep = 16;
  static constexpr std::size_t kBlock = 8192;

  explicit PasteFilesSender(ClientConnection& conn);
  ~PasteFilesSender();
  PasteFilesSender(const PasteFilesSender&) = delete;
  PasteFilesSender& operator=(const PasteFilesSender&) = delete;

  // The registered message that carries the data phase on the window thread.
  static win::UINT PasteFilesMessage();

  // The window thread.
  void PrepareFileList();
  bool OnCtrlV(bool down);                            // true: the key is swallowed
  bool OnMouseButton(int x, int y, win::UINT message);  // true: not sent to the served side
  void OnLeftButtonUp();
  void SendFileData();
  void OnTimer();
  // The reading thread: true when the message was this object's (its data is then read whole).
  bool HandleMessage(const rfb::clipfiles::Header& h);
  bool Active();
  bool SendingData();  // a file's data goes (its next step is posted to the window thread)

 private:
  struct Item {
    std::string local, relative;  // relative: '\\' between the levels
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since 1970, UTC
  };
  bool StartPaste(bool background);
  bool Walk(const std::string& local, const std::string& relative, std::uint64_t limit, bool top);
  void NextItem();
  void SendPasteList();
  void Cancel(unsigned stringId);
  void Reset();
  void Title();
  void ReplayHeldClick();
  void StartRefreshSeries();
  void Send(const std::vector<std::uint8_t>& message);
  void Post(win::UINT message, win::WPARAM wParam);
  bool LocalFiles(std::vector<std::string>& files, bool& ours);

  ClientConnection& conn_;
  std::recursive_mutex lock_;
  int state_ = 0;  // 0 idle, 1 folder asked, 2 folder made?, 3 upload offered, 4 sending data
  std::vector<Item> items_;
  std::vector<std::string> topLevel_;
  int index_ = -1;
  std::string pasteFolder_;
  std::shared_ptr<win::sys::File> file_;  // shared with a data step running without the lock
  std::uint64_t readAt_ = 0;
  std::uint64_t total_ = 0, sent_ = 0;
  bool background_ = false, pasteOnCompletion_ = false;
  win::DWORD preparedSequence_ = 0, withoutFilesSequence_ = 0;
  bool prepared_ = false, seenWithoutFiles_ = false;
  bool listSent_ = false;
  std::string lastList_;
  std::uint64_t lastActivity_ = 0;
  bool swallowKeyUp_ = false;
  int heldState_ = 0, heldX_ = 0, heldY_ = 0;
  std::uint64_t heldAt_ = 0, lastRightPress_ = 0;
  int refreshLeft_ = 0;
  std::uint64_t nextRefresh_ = 0;
  unsigned boxToShow_ = 0;
  FrameTitleOverlay title_;
};
