// File lists on the X CLIPBOARD selection, with xclip as an independent writer and reader of
// text/uri-list: the layer's clipboard under the presenter (the viewer's side) and the X screen's
// clipboard (the served side), both ways, and the URI form of unusual names.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/display/Screen.h"
#include "win/display/X11Presenter.h"
#include "win/display/X11Screen.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageQueue.h"

namespace {

using peers::Millis;

const std::vector<std::string> kNames = {"/tmp/plain.txt", "/tmp/with space/ä€.bin", "/tmp/100%#?.x"};

std::string Paste(const std::string& display, const char* target) {
  const peers::RunResult r =
      peers::Run({"xclip", "-selection", "clipboard", "-o", "-t", target}, {"DISPLAY=" + display}, Millis(10000));
  return r.exitCode == 0 ? r.out : "<xclip failed: " + r.err + ">";
}

// xclip owning the selection with this content as one target until another program takes it.
std::unique_ptr<peers::Process> Copy(const peers::TempDir& dir, const std::string& display, const char* target,
                                     const std::string& content) {
  static int count = 0;
  const std::string file = dir.File("copy" + std::to_string(++count));
  std::ofstream(file, std::ios::binary) << content;
  return std::make_unique<peers::Process>(
      std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file},
      std::vector<std::string>{"DISPLAY=" + display});
}

template <class F>
bool Eventually(F done, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(Millis(25));
  }
  return done();
}

std::vector<std::string> LayerFiles() {
  std::string drop;
  return win::GetClipboardData(win::CF_HDROP, drop) ? win::DecodeDropFiles(drop) : std::vector<std::string>{};
}

}  // namespace

TEST(ClipboardUriList, NamesRoundTripAndForeignEntriesAreSkipped) {
  const std::string list = win::FilesToUriList(kNames);
  EXPECT_EQ(list.substr(0, 24), "file:///tmp/plain.txt\r\nf");
  EXPECT_NE(list.find("with%20space/%C3%A4%E2%82%AC.bin"), std::string::npos);
  EXPECT_NE(list.find("100%25%23%3F.x"), std::string::npos);
  EXPECT_EQ(win::UriListToFiles(list), kNames);
  EXPECT_EQ(win::UriListToFiles("# comment\r\nhttp://example.org/a\r\nfile://otherhost/etc/passwd\r\n"
                                "FILE://localhost/srv/a%2Fb\nfile:///bad%2\nfile:///nul%00x\nfile:relative\n"
                                "file:///last"),
            (std::vector<std::string>{"/srv/a/b", "/last"}));
}

class ClipboardFilesX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("xclip").empty() || peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "no xclip or Xvfb";
    xvfb_ = std::make_unique<peers::XvfbServer>(320, 240);
  }
  const std::string& Display() const { return xvfb_->display(); }
  peers::TempDir dir_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
};

TEST_F(ClipboardFilesX, LayerClipboardFilesReachFileManagersAndBack) {
  win::ResetClipboard();
  unsetenv("HALVEK_HEADLESS");
  ASSERT_TRUE(win::StartPresenter(Display()));

  // Ours to X: a file list set on the layer's clipboard is offered as text/uri-list.
  ASSERT_TRUE(win::OpenClipboard(nullptr));
  win::EmptyClipboard();
  win::SetClipboardData(win::CF_HDROP, win::EncodeDropFiles(kNames));
  win::CloseClipboard();
  const std::string uris = win::FilesToUriList(kNames);
  EXPECT_TRUE(Eventually([&] { return Paste(Display(), "text/uri-list") == uris; })) << Paste(Display(), "text/uri-list");
  std::string gnome = Paste(Display(), "x-special/gnome-copied-files");
  EXPECT_EQ(gnome.substr(0, 12), "copy\nfile://");
  EXPECT_EQ(gnome.find('\r'), std::string::npos);
  EXPECT_EQ(Paste(Display(), "UTF8_STRING"), "/tmp/plain.txt\n/tmp/with space/ä€.bin\n/tmp/100%#?.x");
  const std::string targets = Paste(Display(), "TARGETS");
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets;

  // X to ours: another program's uri-list becomes the layer's file list, with a new sequence.
  const win::DWORD before = win::GetClipboardSequenceNumber();
  auto copy = Copy(dir_, Display(), "text/uri-list", "file:///srv/a.txt\r\nfile:///srv/dir%20b\r\n");
  EXPECT_TRUE(Eventually([] { return LayerFiles() == std::vector<std::string>{"/srv/a.txt", "/srv/dir b"}; }));
  EXPECT_NE(win::GetClipboardSequenceNumber(), before);
  EXPECT_EQ(win::GetClipboardOwner(), nullptr);
  EXPECT_FALSE(win::IsClipboardFormatAvailable(win::CF_TEXT));

  // Text of an ordinary copy is still text, and carries no file list.
  auto text = Copy(dir_, Display(), "UTF8_STRING", "just text");
  std::string got;
  EXPECT_TRUE(Eventually([&] { return win::GetClipboardData(win::CF_TEXT, got) && got == "just text"; }));
  EXPECT_TRUE(LayerFiles().empty());

  // Links that are no local files give no file list: what xclip answers as text is the text.
  auto web = Copy(dir_, Display(), "text/uri-list", "https://example.org/\r\n");
  EXPECT_TRUE(Eventually([&] { return win::GetClipboardData(win::CF_TEXT, got) && got.find("https://") == 0; }));
  EXPECT_TRUE(LayerFiles().empty());
  win::StopPresenter();
  win::ResetClipboard();
}

TEST_F(ClipboardFilesX, ServedScreenWatchesAndOffersFileLists) {
  std::shared_ptr<win::Screen> screen = win::OpenX11Screen(Display(), {});
  ASSERT_TRUE(screen);
  std::mutex lock;
  std::vector<std::string> copied;
  std::string copiedText;
  screen->WatchClipboardFiles([&](std::vector<std::string> files) {
    std::lock_guard<std::mutex> g(lock);
    copied = std::move(files);
  });
  ASSERT_TRUE(screen->StartClipboard([&](std::string text) {
    std::lock_guard<std::mutex> g(lock);
    copiedText = std::move(text);
  }));
  // The screen's clipboard thread is watching once it serves a text of ours.
  screen->SetClipboardText("ready");
  ASSERT_TRUE(Eventually([&] { return Paste(Display(), "UTF8_STRING") == "ready"; }));
  auto copy = Copy(dir_, Display(), "text/uri-list", "file:///home/u/report.pdf\n");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return copied == std::vector<std::string>{"/home/u/report.pdf"};
  }));
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(copiedText.empty()) << "a file list is not reported as text";
  }
  screen->SetClipboardFiles({"/var/paste/x y.txt"});
  EXPECT_TRUE(Eventually([&] { return Paste(Display(), "text/uri-list") == "file:///var/paste/x%20y.txt\r\n"; }));
  EXPECT_TRUE(Eventually([&] { return copy->Wait(Millis(0)).has_value(); })) << "xclip lost the selection to us";
  screen->StopClipboard();
}
