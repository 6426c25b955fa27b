// The viewer's half of files through the clipboard against a scripted served side over loopback:
// hostile clipboard lists and file data that must not make the viewer write outside its folder or
// take more than was announced, and the paste limits (10000 items, 2 GiB for Ctrl+V, 512 MiB in
// the background) with the bytes that go on the wire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rfb/ClipboardFilesMsg.h"
#include "rfb/fileTransferConstants.h"
#include "tests/peers/support/TempDir.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/OpenedSession.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/CopyFilesReceiver.h"
#include "vncviewer/support/PasteFilesSender.h"
#include "win/sys/FolderTree.h"
#include "win/ui/Clipboard.h"

namespace {

namespace cf = rfb::clipfiles;
namespace fs = std::filesystem;
using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr int kW = 40, kH = 30;

bool WaitFor(const std::function<bool()>& done, int rounds = 500) {
  for (int i = 0; i < rounds && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

struct Ft {
  bool ok = false;
  std::uint8_t content = 0, param[2] = {};
  std::int32_t size = 0;
  std::string data;
  Bytes trailing;
};

Bytes Msg(std::uint8_t content, std::uint16_t param, std::int32_t size, const std::string& data, bool high = false) {
  Bytes m = cf::Message(content, param, size, data);
  if (high) m.insert(m.end(), {0, 0, 0, 0});
  return m;
}

class ClipSession {
 public:
  ClipSession() : session_(236, kW, kH, "clip") {
    ok_ = session_.ok();
    if (ok_) session_.conn().StartReadingThread();
  }
  ~ClipSession() {
    if (session_.ok()) session_.conn().StopReadingThread();
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return session_.conn(); }
  void Write(const Bytes& b) { session_.server().Write(b); }

  // The viewer's next message 7, past its update requests, key and pointer events and values.
  Ft Next() {
    for (int i = 0; i < 100; ++i) {
      const Bytes type = session_.server().Read(1);
      if (type.size() != 1) return {};
      if (type[0] == 4) {
        session_.server().Read(7);
        continue;
      }
      if (type[0] != 7) {
        if (!SkipOther(type[0])) return {};
        continue;
      }
      const Bytes h = session_.server().Read(11);
      if (h.size() != 11) return {};
      Ft f;
      f.content = h[0];
      f.param[0] = h[1];
      f.param[1] = h[2];
      f.size = std::int32_t(std::uint32_t(h[3]) << 24 | std::uint32_t(h[4]) << 16 | std::uint32_t(h[5]) << 8 | h[6]);
      const std::size_t length = std::size_t(h[7]) << 24 | std::size_t(h[8]) << 16 | std::size_t(h[9]) << 8 | h[10];
      const Bytes data = session_.server().Read(length);
      f.data.assign(data.begin(), data.end());
      if (f.content == rfb::FtUploadOffer) f.trailing = session_.server().Read(4);
      f.ok = data.size() == length;
      return f;
    }
    return {};
  }
  // Nothing else was sent: a marker key event is the very next message.
  bool NothingElseSent() {
    session_.conn().SendKeyEvent(0x55AA, true);
    for (int i = 0; i < 20; ++i) {
      const Bytes type = session_.server().Read(1);
      if (type.size() != 1) return false;
      if (type[0] != 4 && SkipOther(type[0])) continue;  // update requests and values come and go
      if (type[0] == 4 && session_.server().Read(7) == Bytes({1, 0, 0, 0, 0, 0x55, 0xAA})) return true;
      ADD_FAILURE() << "message " << int(type[0]) << " came first";
      return false;
    }
    return false;
  }

 private:
  // The rest of an update request, pointer event, server-input switch or session values.
  bool SkipOther(std::uint8_t type) {
    switch (type) {
      case 3: return session_.server().Read(9).size() == 9;
      case 5: return session_.server().Read(5).size() == 5;
      case 9: return session_.server().Read(3).size() == 3;
      case 144: {
        const Bytes h = session_.server().Read(7);
        if (h.size() != 7) return false;
        session_.server().Read(std::size_t(h[3]) << 24 | std::size_t(h[4]) << 16 | std::size_t(h[5]) << 8 | h[6]);
        return true;
      }
      default:
        return false;
    }
  }

  viewertest::OpenedSession session_;
  bool ok_ = false;
};

class ClipboardFilesViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    win::ResetClipboard();
  }
  void TearDown() override {
    win::ResetClipboard();
    unsetenv("XDG_CACHE_HOME");
  }
  static void PutFiles(const std::vector<std::string>& files) {
    ASSERT_TRUE(win::OpenClipboard(nullptr));
    win::EmptyClipboard();
    win::SetClipboardData(win::CF_HDROP, win::EncodeDropFiles(files));
    win::CloseClipboard();
  }
  static void Sparse(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  // The working folder of this instance, without its last '/'.
  static std::string Work() {
    const std::string path = win::GetTempPath();
    return path.substr(0, path.size() - 1);
  }
  // Every file under the working folder except the log.
  std::vector<std::string> Written() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Work()))
      if (e.is_regular_file() && e.path().filename() != "halvek-copiar.log")
        out.push_back(fs::relative(e.path(), Work()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  peers::TempDir temp_, cache_;
};

// True once the viewer has taken every byte sent so far and a thread of this process waits in a
// receive on its socket: the reading thread is then inside the message, waiting for the rest.
bool ReaderWaitsInside(int fd) {
  int unread = -1;
  if (::ioctl(fd, FIONREAD, &unread) != 0 || unread != 0) return false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string first;
    constexpr long kRecvfrom = 45;  // x86-64
    if (in >> number >> first && number == kRecvfrom && std::stoul(first, nullptr, 16) == unsigned(fd)) return true;
  }
  return false;
}

// Whether `call` returns (on a thread standing for the window thread) while the reading thread
// waits for the rest of a message; the rest is sent in any case, and the thread joined.
bool ReturnsWhileAPayloadIsAwaited(ClipSession& s, const Bytes& message, std::size_t sentFirst,
                                   const std::function<void()>& call) {
  s.Write(Bytes(message.begin(), message.begin() + std::ptrdiff_t(sentFirst)));
  const int fd = s.conn().Socket();
  if (!WaitFor([&] { return ReaderWaitsInside(fd); }) || !WaitFor([&] { return ReaderWaitsInside(fd); })) {
    ADD_FAILURE() << "the reading thread never waited inside the message";
    return false;
  }
  std::atomic<bool> returned{false};
  std::thread window([&] {
    call();
    returned = true;
  });
  const bool early = WaitFor([&] { return returned.load(); });
  s.Write(Bytes(message.begin() + std::ptrdiff_t(sentFirst), message.end()));
  window.join();
  return early;
}

// The window thread takes the clipboard-file objects' locks at every mouse button: neither object
// holds its lock while the reading thread waits for a message's data on a slow link.
TEST_F(ClipboardFilesViewer, TheWindowThreadIsNotHeldWhileAMessagesDataArrives) {
  ClipSession s;
  ASSERT_TRUE(s.ok());
  CopyFilesReceiver& receiver = s.conn().CopyReceiver();
  receiver.Query();
  ASSERT_EQ(s.Next().content, rfb::FtClipboardFilesQuery);
  const Bytes list = Msg(rfb::FtClipboardFilesList, 0, 0, "F\t5\tf.txt\tC:\\srv\\f.txt\n");
  EXPECT_TRUE(ReturnsWhileAPayloadIsAwaited(s, list, rfb::sz_FileTransferMsg + 3, [&] {
    receiver.OnLeftButtonUp();
    receiver.Active();
  }));
  const Ft get = s.Next();
  ASSERT_EQ(get.content, rfb::FtFileRequest);
  EXPECT_EQ(get.data, "C:\\srv\\f.txt") << "the list was read whole and acted on";
  s.Write(Msg(rfb::FtFileHeader, 0, rfb::FtRefused, "C:\\srv\\f.txt"));
  ASSERT_TRUE(WaitFor([&] { return !receiver.Active(); }));

  PasteFilesSender& sender = s.conn().PasteSender();
  const std::string small = temp_.File("small.txt");
  std::ofstream(small) << "abc";
  PutFiles({small});
  ASSERT_TRUE(sender.OnCtrlV(true));
  ASSERT_EQ(s.Next().content, rfb::FtPasteFolderRequest);
  const Bytes folder = Msg(rfb::FtPasteFolderReply, 0, 0, "C:\\Users\\ana\\Desktop");
  EXPECT_TRUE(ReturnsWhileAPayloadIsAwaited(s, folder, rfb::sz_FileTransferMsg + 4, [&] {
    sender.OnMouseButton(5, 5, win::WM_LBUTTONDOWN);
    sender.Active();
  }));
  const Ft offer = s.Next();
  ASSERT_EQ(offer.content, rfb::FtUploadOffer);
  EXPECT_EQ(offer.data.substr(0, offer.data.find(',')), "C:\\Users\\ana\\Desktop\\small.txt");
}

TEST_F(ClipboardFilesViewer, HostileListsStayInsideTheTargetFolder) {
  ClipSession s;
  ASSERT_TRUE(s.ok());
  s.conn().CopyReceiver().Query();
  Ft query = s.Next();
  ASSERT_TRUE(query.ok);
  ASSERT_EQ(query.content, rfb::FtClipboardFilesQuery);
  const std::string list =
      "F\t4\t..\\..\\evil.txt\tC:\\x\\evil.txt\n"
      "F\t4\t\\rooted\tC:\\x\\r\n"
      "F\t4\ta/b\tC:\\x\\ab\n"
      "F\t4\tC:\\drive\tC:\\x\\d\n"
      "D\tok\n"
      "F\t99999999999999999999\tok\\big\tC:\\x\\big\n"
      "F\t5\tok\\f.txt\tC:\\srv\\f.txt\n"
      "F\t5\tok\\f.txt\tC:\\srv\\again.txt\n"   // the same name twice: never over the first
      "F\t3\tok\\more.bin\tC:\\srv\\more.bin\n"
      "garbage line\n";
  s.Write(Msg(rfb::FtClipboardFilesList, 0, 0, list));

  Ft get = s.Next();
  ASSERT_TRUE(get.ok);
  ASSERT_EQ(get.content, rfb::FtFileRequest);
  EXPECT_EQ(get.data, "C:\\srv\\f.txt");
  EXPECT_EQ(get.size, 0) << "plain blocks";
  s.Write(Msg(rfb::FtFileHeader, 0, 5, "C:\\srv\\f.txt,01/02/2026 03:04", true));
  Ft accept = s.Next();
  ASSERT_EQ(accept.content, rfb::FtFileHeader);
  EXPECT_EQ(accept.size, 5);
  s.Write(Msg(rfb::FtFilePacket, 0, 0, "hel"));
  s.Write(Msg(rfb::FtFilePacket, 2, 0, std::string()));  // unchanged: nothing of ours
  s.Write(Msg(rfb::FtFilePacket, 0, 0, "lo"));
  s.Write(Msg(rfb::FtEndOfFile, 0, 0, ""));

  Ft second = s.Next();
  ASSERT_EQ(second.content, rfb::FtFileRequest);
  EXPECT_EQ(second.data, "C:\\srv\\again.txt");
  s.Write(Msg(rfb::FtFileHeader, 0, 5, "C:\\srv\\again.txt", true));
  Ft refused = s.Next();
  ASSERT_EQ(refused.content, rfb::FtFileHeader);
  EXPECT_EQ(refused.size, rfb::FtRefused) << "the file of that name exists already";

  // More data than announced ends the copy.
  Ft third = s.Next();
  ASSERT_EQ(third.content, rfb::FtFileRequest);
  s.Write(Msg(rfb::FtFileHeader, 0, 3, "C:\\srv\\more.bin", true));
  ASSERT_EQ(s.Next().size, 3);
  s.Write(Msg(rfb::FtFilePacket, 0, 0, "too much data"));
  ASSERT_TRUE(WaitFor([&] { return !s.conn().CopyReceiver().Active(); }));
  EXPECT_TRUE(s.NothingElseSent());

  const std::vector<std::string> written = Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(fs::path(written[0]).filename(), "f.txt");
  EXPECT_EQ(fs::path(written[1]).filename(), "more.bin");
  EXPECT_EQ(fs::path(written[0]).parent_path().parent_path().parent_path(), "HalvekCopiar");
  std::ifstream in(Work() + "/" + written[0]);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(fs::file_size(Work() + "/" + written[1]), 0u) << "nothing past the announced size was kept";
  EXPECT_TRUE(win::GetClipboardOwner() == nullptr) << "a cut copy is not put on the clipboard";
}

TEST_F(ClipboardFilesViewer, ListsOfNothingUsableOrTooLongEndQuietly) {
  ClipSession s;
  ASSERT_TRUE(s.ok());
  struct Case { const char* name; Bytes reply; };
  const Case cases[] = {
      {"only climbing names", Msg(rfb::FtClipboardFilesList, 0, 0, "F\t1\t..\tC:\\a\nD\ta\\..\nD\t..\\up\n")},
      {"refused", Msg(rfb::FtClipboardFilesList, 0, rfb::FtRefused, "")},
      {"too much", Msg(rfb::FtClipboardFilesList, cf::kReasonTooMuch, rfb::FtRefused, "")},
      {"longer than a list may be", Msg(rfb::FtClipboardFilesList, 0, 0, std::string(cf::kMaxListLength + 1, 'D'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.conn().CopyReceiver().Query();
    ASSERT_EQ(s.Next().content, rfb::FtClipboardFilesQuery);
    s.Write(c.reply);
    ASSERT_TRUE(WaitFor([&] { return !s.conn().CopyReceiver().Active(); }));
    EXPECT_TRUE(s.NothingElseSent());
  }
  EXPECT_TRUE(Written().empty());
}

TEST_F(ClipboardFilesViewer, PasteLimitsAndTheResentList) {
  ClipSession s;
  ASSERT_TRUE(s.ok());
  const std::string big = temp_.File("big.bin"), second = temp_.File("second.bin");
  Sparse(big, 600ll << 20);
  Sparse(second, (2048ll << 20) - (600ll << 20) + 1);
  PasteFilesSender& sender = s.conn().PasteSender();

  // 600 MiB: too much for a background paste, which goes without a word.
  PutFiles({big});
  sender.PrepareFileList();
  EXPECT_FALSE(sender.Active());
  EXPECT_TRUE(s.NothingElseSent());
  // The same with Ctrl+V goes.
  EXPECT_TRUE(sender.OnCtrlV(true));
  EXPECT_TRUE(sender.OnCtrlV(false)) << "its release is swallowed too";
  Ft folderAsk = s.Next();
  ASSERT_EQ(folderAsk.content, rfb::FtPasteFolderRequest);
  s.Write(Msg(rfb::FtPasteFolderReply, 0, rfb::FtRefused, ""));  // the served side allows none
  ASSERT_TRUE(WaitFor([&] { return !sender.Active(); }));

  // One byte over 2 GiB, and 10001 items, are too much even for Ctrl+V.
  PutFiles({big, second});
  EXPECT_TRUE(sender.OnCtrlV(true)) << "the key is used up by the refusal";
  EXPECT_FALSE(sender.Active());
  const std::string many = temp_.File("many");
  fs::create_directory(many);
  for (int i = 0; i < 10000; ++i) std::ofstream(many + "/f" + std::to_string(i));
  PutFiles({many});
  EXPECT_TRUE(sender.OnCtrlV(true));
  EXPECT_FALSE(sender.Active());
  EXPECT_TRUE(s.NothingElseSent());

  // A small paste, then Ctrl+V again on the unchanged clipboard: the list alone goes again.
  const std::string small = temp_.File("small.txt");
  std::ofstream(small) << "abc";
  PutFiles({small});
  ASSERT_TRUE(sender.OnCtrlV(true));
  ASSERT_EQ(s.Next().content, rfb::FtPasteFolderRequest);
  s.Write(Msg(rfb::FtPasteFolderReply, 0, 0, "C:\\tmp\\HalvekPegar\\20260101-000000-000"));
  Ft offer = s.Next();
  ASSERT_EQ(offer.content, rfb::FtUploadOffer);
  EXPECT_EQ(offer.size, 3);
  EXPECT_EQ(offer.data.substr(0, offer.data.find(',')), "C:\\tmp\\HalvekPegar\\20260101-000000-000\\small.txt");
  EXPECT_EQ(offer.trailing, Bytes({0, 0, 0, 0}));
  s.Write(Msg(rfb::FtAcceptHeader, 0, 0, ""));
  // The data phase waits for the window thread's posted step; this test stands in for it.
  ASSERT_TRUE(WaitFor([&] { return sender.SendingData(); }));
  sender.SendFileData();
  Ft block = s.Next();
  ASSERT_EQ(block.content, rfb::FtFilePacket);
  EXPECT_EQ(block.data, "abc");
  ASSERT_EQ(s.Next().content, rfb::FtEndOfFile);
  Ft list = s.Next();
  ASSERT_EQ(list.content, rfb::FtPasteList);
  EXPECT_EQ(list.data, "small.txt");
  EXPECT_EQ(list.param[0], 1);
  EXPECT_EQ(list.param[1], 0);
  EXPECT_FALSE(sender.Active());
  EXPECT_TRUE(sender.OnCtrlV(true));
  Ft again = s.Next();
  ASSERT_EQ(again.content, rfb::FtPasteList);
  EXPECT_EQ(again.data, "small.txt");
  EXPECT_TRUE(s.NothingElseSent());
}

// The served side giving up (content 7) or its user saying No (content 14) ends a paste or a copy
// as failed: no paste list and no Ctrl+V, nothing on the local clipboard, no 20 s wait. A copy
// whose file ends short of its announced size is failed too.
TEST_F(ClipboardFilesViewer, FailuresOfTheServedSideAreNeverDone) {
  ClipSession s;
  ASSERT_TRUE(s.ok());
  PasteFilesSender& sender = s.conn().PasteSender();
  const std::string small = temp_.File("small.txt");
  std::ofstream(small) << "abc";
  struct PasteCase { const char* name; bool inData; Bytes failure; };
  const PasteCase pastes[] = {
      {"served side aborts the upload", true, Msg(rfb::FtAbort, 0, 0, "")},
      {"served user refuses the upload", false, Msg(rfb::FtAccess, 0, rfb::FtRefused, "")},
  };
  for (const PasteCase& c : pastes) {
    SCOPED_TRACE(c.name);
    PutFiles({small});
    ASSERT_TRUE(sender.OnCtrlV(true));
    ASSERT_EQ(s.Next().content, rfb::FtPasteFolderRequest);
    s.Write(Msg(rfb::FtPasteFolderReply, 0, 0, "C:\\tmp\\HalvekPegar\\20260101-000000-000"));
    ASSERT_EQ(s.Next().content, rfb::FtUploadOffer);
    if (c.inData) {
      s.Write(Msg(rfb::FtAcceptHeader, 0, 0, ""));
      ASSERT_TRUE(WaitFor([&] { return sender.SendingData(); }));
    }
    s.Write(c.failure);
    ASSERT_TRUE(WaitFor([&] { return !sender.Active(); }, 200));
    sender.SendFileData();  // a step posted before the failure sends nothing
    EXPECT_TRUE(s.NothingElseSent()) << "no paste list, no abort back";
  }

  CopyFilesReceiver& receiver = s.conn().CopyReceiver();
  struct CopyCase { const char* name; std::vector<Bytes> replies; };
  const CopyCase copies[] = {
      {"served user refuses the read", {Msg(rfb::FtAccess, 0, rfb::FtRefused, "")}},
      {"file ends short", {Msg(rfb::FtFilePacket, 0, 0, "hel"), Msg(rfb::FtEndOfFile, 0, 0, "")}},
      {"served side aborts", {Msg(rfb::FtFilePacket, 0, 0, "hel"), Msg(rfb::FtAbort, 0, 0, "")}},
  };
  for (const CopyCase& c : copies) {
    SCOPED_TRACE(c.name);
    receiver.Query();
    ASSERT_EQ(s.Next().content, rfb::FtClipboardFilesQuery);
    s.Write(Msg(rfb::FtClipboardFilesList, 0, 0, "F\t5\tf.txt\tC:\\srv\\f.txt\n"));
    ASSERT_EQ(s.Next().content, rfb::FtFileRequest);
    if (c.replies.size() > 1) {
      s.Write(Msg(rfb::FtFileHeader, 0, 5, "C:\\srv\\f.txt", true));
      ASSERT_EQ(s.Next().size, 5);
    }
    for (const Bytes& r : c.replies) s.Write(r);
    ASSERT_TRUE(WaitFor([&] { return !receiver.Active(); }, 200));
    EXPECT_TRUE(s.NothingElseSent());
    EXPECT_TRUE(win::GetClipboardOwner() == nullptr) << "nothing put on the clipboard";
  }
}

}  // namespace
