// Files through the clipboard between Orvane's viewer and Orvane's served side in one process,
// over loopback: a copy on the served machine brought to the local clipboard (notice, query, list,
// downloads), and a paste by Ctrl+V (paste folder, folder and file uploads, paste list with the
// press flag) that lands on the served clipboard; with the layer's clipboard, and with each side on
// an Xvfb display of its own where xclip copies and pastes text/uri-list as a file manager would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncClipFiles.h"
#include "morvex/vncFileTransfer.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_frame_session.h"
#include "tests/peers/viewer_orvane.h"
#include "vncviewer/ClientConnection.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/X11Presenter.h"
#include "win/display/X11Screen.h"
#include "win/sys/FolderTree.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageQueue.h"

namespace {

namespace fs = std::filesystem;

// The served side's file transfer as the application wires it, with a served user who agrees.
class FileTransferHooks : public vncServerOnlyHooks {
 public:
  int AskFileTransfer(vncClient& c) override { return transfers_.AskFileTransfer(c); }
  bool HandleFileTransfer(vncClient& c, const vncFileTransferHeader& h, vncPayload& p, bool permitted) override {
    return transfers_.HandleFileTransfer(c, h, p, permitted);
  }
  void FinishFileTransfers(vncClient& c) override { transfers_.FinishFileTransfers(c); }

 private:
  // user_ has to stay declared ahead of transfers_, which takes it in its initializer: members are
  // built in declaration order.
  struct AgreeingUser : vncFileTransferUi {
    int AskAccess(vncClient&, int, bool) override { return 1; }
    Answer AskOperation(vncClient&, const std::string&) override { return Answer::Yes; }
  } user_;
  vncFileTransfers transfers_{user_};
};

vncClientHooks& Hooks() {
  static auto* hooks = new FileTransferHooks;  // protocol threads may outlive a test
  return *hooks;
}

// A file that cannot be opened gives an empty string, so a test can poll the log before it exists.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The bytes depend on position, so lost or swapped blocks show up in a comparison. i * 131 alone
// repeats every 256 bytes; i >> 9 adds one more every 512. With seed 1, byte 0 is 7, byte 1 is
// 138, byte 512 is 8 and byte 8192 is 23.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

void PutFiles(const std::vector<std::string>& files) {  // copied by another program
  // Opened with no window, so the view is not the owner of this copy; the tests tell the two
  // sides' copies apart by that.
  ASSERT_TRUE(win::OpenClipboard(nullptr));
  win::EmptyClipboard();
  win::SetClipboardData(win::CF_HDROP, win::EncodeDropFiles(files));
  win::CloseClipboard();
}

// No file list on the clipboard gives an empty vector, so callers check the size before they
// index.
std::vector<std::string> ClipboardFiles() {
  std::string drop;
  return win::GetClipboardData(win::CF_HDROP, drop) ? win::DecodeDropFiles(drop) : std::vector<std::string>{};
}

template <class F>
bool Eventually(F done, int tries = 1000) {
  for (int i = 0; i < tries && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

class ClipboardFilesOrvane : public viewertest::OrvaneFixture<> {
 protected:
  void SetUp() override {
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    setenv("HALVEK_HEADLESS", "1", 1);
    // The layer's clipboard is shared by the whole process, so what an earlier test left there is
    // dropped first.
    win::ResetClipboard();
    // Counts the presses of the paste keys instead of sending them, so a test can check that
    // exactly one was asked for.
    vncClipFiles::SetPasteKeys([this] { ++presses_; });
  }
  void TearDown() override {
    // The base ends first, while the paste hook is still set. The hook captures this fixture, so
    // it must be removed before presses_ is destroyed.
    viewertest::OrvaneFixture<>::TearDown();
    vncClipFiles::SetPasteKeys(nullptr);
    win::ResetClipboard();
    unsetenv("XDG_CACHE_HOME");
  }
  VNCOptions Options() {
    VNCOptions opts;
    opts.password = server_.SessionPassword();
    opts.showToolbar = false;
    return opts;
  }

  // The working folder of this instance, without its last '/'.
  static std::string Work() {
    const std::string path = win::GetTempPath();
    return path.substr(0, path.size() - 1);
  }

  peers::TempDir temp_, cache_;
  std::atomic<int> presses_{0};
};

TEST_F(ClipboardFilesOrvane, CopiedOnTheServedMachineArriveOnTheLocalClipboard) {
  const std::string served = temp_.File("served");
  fs::create_directories(served + "/tree/sub");
  Write(served + "/report.txt", "hola");
  Write(served + "/tree/sub/x.bin", Pattern(20000, 1));  // three blocks
  // An empty file has no data to carry, yet it must still be created on the other side.
  Write(served + "/tree/empty", "");
  // Each test has a port base of its own, ten apart; the viewer then asks the server which port it
  // listens on.
  ServeDesktop(64, 64, 32, true, 47970, Hooks());
  viewertest::FrameSession s(Options(), server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  // A click in the view: input the served side's notice is measured against, and a query.
  win::PostMessage(s.view(), win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(5, 5));
  win::PostMessage(s.view(), win::WM_LBUTTONUP, 0, win::MAKELPARAM(5, 5));
  PutFiles({served + "/report.txt", served + "/tree/"});

  // Both sides share one clipboard here, so the list set by PutFiles is visible at once and proves
  // nothing. Only the change of owner to the view shows that the downloaded copies have replaced
  // it.
  ASSERT_TRUE(Eventually([&] { return win::GetClipboardOwner() == s.view(); })) << "the copy reached the clipboard";
  const std::vector<std::string> got = ClipboardFiles();
  ASSERT_EQ(got.size(), 2u);
  // Each copy sits in a folder of its own below HalvekCopiar, so the folder is taken from the
  // first path and its parent is checked.
  const fs::path target = fs::path(got[0]).parent_path();
  EXPECT_EQ(target.parent_path(), fs::path(Work()) / "HalvekCopiar");
  EXPECT_EQ(got[0], (target / "report.txt").string());
  EXPECT_EQ(got[1], (target / "tree").string());
  EXPECT_EQ(Content(got[0]), "hola");
  EXPECT_EQ(Content(got[1] + "/sub/x.bin"), Pattern(20000, 1));
  // Content gives an empty string for a missing file too, so existence is checked instead.
  EXPECT_TRUE(fs::is_regular_file(got[1] + "/empty"));
  std::string effect;
  EXPECT_TRUE(win::GetClipboardData(win::RegisterClipboardFormat("Preferred DropEffect"), effect));
  // The length 4 is given because the text constructor would stop at the first zero byte. The
  // value is a little-endian 1, the Windows code for a copy rather than a move.
  EXPECT_EQ(effect, std::string("\x01\x00\x00\x00", 4));

  // Ctrl+V in the view with these files, which came from this remote: the key goes there as it is
  // and nothing is uploaded back.
  win::keybd_event(win::VK_CONTROL, 0, 0, 0);
  win::PostMessage(s.view(), win::WM_KEYDOWN, 'V', 1);
  // The key-up bits: repeat count 1, with bits 30 and 31 set for a key that was down and is being
  // released.
  win::PostMessage(s.view(), win::WM_KEYUP, 'V', win::LPARAM(0xC0000001));
  // The log line shows that the view has dealt with the key. Without this wait, the check below
  // for a missing paste folder would pass simply by being early.
  EXPECT_TRUE(Eventually([&] {
    return Content(Work() + "/halvek-copiar.log").find("los archivos vienen de este remoto") != std::string::npos;
  }));
  // Ctrl stays down until the wait is over, because posted key messages are handled later than
  // they are posted.
  win::keybd_event(win::VK_CONTROL, 0, win::KEYEVENTF_KEYUP, 0);
  EXPECT_FALSE(fs::exists(Work() + "/HalvekPegar")) << "no paste folder was asked for";
}

TEST_F(ClipboardFilesOrvane, CtrlVPastesLocalFilesOnTheServedClipboard) {
  const std::string local = temp_.File("local");
  fs::create_directories(local + "/dir/deeper");
  Write(local + "/a.txt", "uno");
  Write(local + "/dir/deeper/b.bin", Pattern(30000, 2));
  ServeDesktop(64, 64, 32, true, 47980, Hooks());
  viewertest::FrameSession s(Options(), server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  PutFiles({local + "/a.txt", local + "/dir"});
  // Read after PutFiles, so that its own change does not count as the arrival of the paste.
  const win::DWORD before = win::GetClipboardSequenceNumber();

  // Ctrl held on this machine's keyboard, V pressed in the view.
  win::keybd_event(win::VK_CONTROL, 0, 0, 0);
  win::PostMessage(s.view(), win::WM_KEYDOWN, 'V', 1);
  win::PostMessage(s.view(), win::WM_KEYUP, 'V', win::LPARAM(0xC0000001));
  ASSERT_TRUE(Eventually([&] {
    // The local list also has two files on this same clipboard, so a new sequence number and the
    // HalvekPegar folder are needed as well. The size is tested before files[0] is read.
    const std::vector<std::string> files = ClipboardFiles();
    return win::GetClipboardSequenceNumber() != before && files.size() == 2 &&
           files[0].find("HalvekPegar") != std::string::npos;
  })) << "the pasted files reached the served clipboard; log:\n" << Content(Work() + "/halvek-copiar.log");
  win::keybd_event(win::VK_CONTROL, 0, win::KEYEVENTF_KEYUP, 0);
  const std::vector<std::string> pasted = ClipboardFiles();
  EXPECT_EQ(fs::path(pasted[0]).filename(), "a.txt");
  EXPECT_EQ(fs::path(pasted[1]).filename(), "dir");
  // The paste also gets a folder of its own: the file's parent is that folder, and the one above
  // it is HalvekPegar.
  EXPECT_EQ(fs::path(pasted[0]).parent_path().parent_path(), fs::path(Work()) / "HalvekPegar");
  EXPECT_EQ(Content(pasted[0]), "uno");
  EXPECT_EQ(Content(pasted[1] + "/deeper/b.bin"), Pattern(30000, 2));
  // Polled, since the key press may come after the files are on the clipboard.
  EXPECT_TRUE(Eventually([&] { return presses_ == 1; })) << "Ctrl+V pressed on the served side";
  EXPECT_NE(win::GetClipboardOwner(), s.view());
}

// xclip as the file manager of a display: what it pastes as text/uri-list, and a copy it owns.
std::string PasteUris(const std::string& display) {
  const peers::RunResult r = peers::Run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"},
                                        {"DISPLAY=" + display}, std::chrono::milliseconds(5000));
  // A failed xclip run counts as nothing to paste, which lets the callers go on polling.
  return r.exitCode == 0 ? r.out : std::string();
}

std::unique_ptr<peers::Process> CopyUris(const peers::TempDir& dir, const std::string& display,
                                         const std::vector<std::string>& files) {
  // The name comes from the number of files, so two copies of the same count in one folder would
  // share a file.
  const std::string file = dir.File("uris-" + std::to_string(files.size()));
  // The temporary stream closes at the end of this statement, so the list is complete on disk
  // before xclip starts.
  std::ofstream(file, std::ios::binary) << win::FilesToUriList(files);
  // With -quiet xclip stays in the foreground and serves the selection itself, so callers keep the
  // returned process for as long as the copy must be available.
  return std::make_unique<peers::Process>(
      std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-t", "text/uri-list", "-i", file},
      std::vector<std::string>{"DISPLAY=" + display});
}

class ClipboardFilesOrvaneX : public ClipboardFilesOrvane {
 protected:
  void SetUp() override {
    // The skip comes before the displays are made; TearDown still runs after it and relies on
    // viewerDisplay_ being null then.
    if (peers::FindProgram("xclip").empty() || peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "no xclip or Xvfb";
    ClipboardFilesOrvane::SetUp();
    // The base SetUp has just set this variable, so it can only be removed after that call.
    unsetenv("HALVEK_HEADLESS");
    viewerDisplay_ = std::make_unique<peers::XvfbServer>(320, 240);
    servedDisplay_ = std::make_unique<peers::XvfbServer>(320, 240);
    ASSERT_TRUE(win::StartPresenter(viewerDisplay_->display()));
  }
  void TearDown() override {
    if (!viewerDisplay_) return;
    // Serving must end before the wait below, since the running sessions use the served screen.
    peers::StopServing(server_);
    // The sessions' end has closed the served screen and its connections: nothing holds it now.
    EXPECT_TRUE(Eventually([&] { return servedScreen_.expired(); }, 500));
    win::StopPresenter();
    ClipboardFilesOrvane::TearDown();
  }
  void Serve(int portBase) {
    // The served display is chosen before serving starts, so that the server works on it and not
    // on the viewer's display.
    ASSERT_TRUE(win::UseX11Display(servedDisplay_->display()));
    servedScreen_ = win::CurrentScreen();
    ASSERT_TRUE(peers::StartServing(server_, portBase, Hooks()));
  }
  std::unique_ptr<peers::XvfbServer> viewerDisplay_, servedDisplay_;
  // A weak pointer, so the fixture does not itself keep the screen alive; with a shared one
  // TearDown would never see it expire.
  std::weak_ptr<win::Screen> servedScreen_;
};

TEST_F(ClipboardFilesOrvaneX, FileManagerCopyOnTheServedDisplayPastesOnTheViewersDisplay) {
  const std::string served = temp_.File("served");
  fs::create_directories(served + "/fotos");
  Write(served + "/fotos/one.jpg", Pattern(9000, 3));
  Write(served + "/notes.txt", "notas");
  Serve(47990);
  viewertest::FrameSession s(Options(), server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  // The served display's clipboard is watched once the viewer's text has reached it.
  const std::string ready = temp_.File("ready");
  Write(ready, "ready");
  peers::Process text({"xclip", "-selection", "clipboard", "-quiet", "-i", ready}, {"DISPLAY=" + viewerDisplay_->display()});
  ASSERT_TRUE(Eventually([&] {
    return peers::Run({"xclip", "-selection", "clipboard", "-o"}, {"DISPLAY=" + servedDisplay_->display()},
                      std::chrono::milliseconds(5000)).out == "ready";
  }, 500));
  win::PostMessage(s.view(), win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(5, 5));
  win::PostMessage(s.view(), win::WM_LBUTTONUP, 0, win::MAKELPARAM(5, 5));
  auto copy = CopyUris(temp_, servedDisplay_->display(), {served + "/notes.txt", served + "/fotos"});

  std::vector<std::string> got;
  ASSERT_TRUE(Eventually([&] {
    // Read through xclip on the viewer's display, so the files are seen as another program there
    // would get them.
    got = win::UriListToFiles(PasteUris(viewerDisplay_->display()));
    return got.size() == 2 && got[0].find("HalvekCopiar") != std::string::npos;
  }, 500)) << "a file manager on the viewer's display sees the copied files";
  EXPECT_EQ(fs::path(got[0]).filename(), "notes.txt");
  EXPECT_EQ(Content(got[0]), "notas");
  EXPECT_EQ(Content(got[1] + "/one.jpg"), Pattern(9000, 3));
}

TEST_F(ClipboardFilesOrvaneX, FileManagerCopyOnTheViewersDisplayPastesOnTheServedDisplay) {
  const std::string local = temp_.File("local");
  fs::create_directories(local + "/docs");
  Write(local + "/docs/big.bin", Pattern(50000, 4));
  Write(local + "/single.txt", "solo");
  Serve(48000);
  viewertest::FrameSession s(Options(), server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  auto copy = CopyUris(temp_, viewerDisplay_->display(), {local + "/single.txt", local + "/docs"});
  // Ctrl+V must wait for this: until the layer has taken over xclip's list, there are no files to
  // paste.
  ASSERT_TRUE(Eventually([&] { return ClipboardFiles().size() == 2; })) << "the layer took the file manager's copy";

  win::keybd_event(win::VK_CONTROL, 0, 0, 0);
  win::PostMessage(s.view(), win::WM_KEYDOWN, 'V', 1);
  win::PostMessage(s.view(), win::WM_KEYUP, 'V', win::LPARAM(0xC0000001));
  std::vector<std::string> pasted;
  // Kept in a variable instead of being asserted at once, so Ctrl is released below even when
  // nothing arrives.
  const bool arrived = Eventually([&] {
    pasted = win::UriListToFiles(PasteUris(servedDisplay_->display()));
    return pasted.size() == 2 && pasted[0].find("HalvekPegar") != std::string::npos;
  }, 500);
  win::keybd_event(win::VK_CONTROL, 0, win::KEYEVENTF_KEYUP, 0);
  ASSERT_TRUE(arrived) << "a file manager on the served display sees the pasted files; log:\n"
                       << Content(Work() + "/halvek-copiar.log");
  EXPECT_EQ(fs::path(pasted[0]).filename(), "single.txt");
  EXPECT_EQ(Content(pasted[0]), "solo");
  EXPECT_EQ(Content(pasted[1] + "/big.bin"), Pattern(50000, 4));
  EXPECT_TRUE(Eventually([&] { return presses_ == 1; }));
}

}  // namespace
