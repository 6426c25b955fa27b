// The viewer's file-transfer window against a scripted served side over loopback: the window
// driven through the automation socket, the bytes on the wire, and a hostile served side (bad
// names, over-long lengths, more data than announced, aborts) that must not make the viewer write
// outside the folder it receives into, nor report a failed file as sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScopedEnv.h"
#include "rfb/FileTransferMsg.h"
#include "tests/support/OwnAutomation.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/OpenedSession.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/CopyFilesReceiver.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/sys/UserFolders.h"
#include "win/ui/MessageBox.h"
// Last: it brings Xlib and its macros.
#include "tests/unit/win/ui/DisplayFixture.h"

namespace {

namespace ft = rfb::ft;
namespace fs = std::filesystem;
using nlohmann::json;
using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;
using namespace ftid;

constexpr int kW = 40, kH = 30;

bool WaitFor(const std::function<bool()>& done, int rounds = 500) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

Bytes FullRequest() { return {3, 0, 0, 0, 0, 0, 0, kW, 0, kH}; }

// One message 7 as the viewer sent it: the header fields, the data and the trailing high word.
struct Sent {
  ft::Header h;
  Bytes data;
  Bytes trailing;
  bool ok = false;
  std::string Text() const { return std::string(data.begin(), data.end()); }
};

Bytes Record(const std::string& name, std::uint32_t attributes, std::uint64_t size) {
  // Built by hand, so names the encoder would refuse can be sent too.
  Bytes data(ft::kDirRecordFixed, 0);
  data[0] = std::uint8_t(attributes);
  data[28] = std::uint8_t(size >> 32);
  data[32] = std::uint8_t(size);
  data[33] = std::uint8_t(size >> 8);
  data[34] = std::uint8_t(size >> 16);
  data[35] = std::uint8_t(size >> 24);
  data.insert(data.end(), name.begin(), name.end());
  data.push_back(0);
  data.push_back(0);
  return ft::Encode(rfb::FtDirPacket, ft::kDirData, 0, data);
}

class FtSession {
 public:
  explicit FtSession(const std::string& desktop = "files") : session_(236, kW, kH, desktop) {
    ok_ = session_.ok();
    if (!ok_) return;
    session_.conn().StartReadingThread();
    session_.server().Read(4 + 8 + 2 * 13);  // SetServerInput and the two values
    ok_ = session_.server().Read(10) == FullRequest();
  }
  ~FtSession() {
    if (session_.ok()) {
      ft().CloseDialog();
      if (window_.joinable()) window_.join();
      session_.conn().StopReadingThread();
    }
    if (window_.joinable()) window_.join();
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return session_.conn(); }
  FileTransfer& ft() { return *session_.conn().FileTransferObject(); }
  viewertest::RecordingUi& ui() { return session_.ui(); }
  void Write(const Bytes& b) { session_.server().Write(b); }
  Bytes Read(std::size_t n) { return session_.server().Read(n); }

  Sent ReadFt() {
    Sent s;
    const Bytes head = session_.server().Read(rfb::sz_FileTransferMsg);
    if (head.size() != rfb::sz_FileTransferMsg || head[0] != 7) return s;
    s.h = ft::Header::Parse(std::span<const std::uint8_t, rfb::sz_FileTransferMsg>(head.data(), head.size()));
    s.data = session_.server().Read(ft::DataBytes(s.h));
    s.trailing = session_.server().Read(ft::TrailingBytes(s.h, ft::Dir::ToServed));
    s.ok = s.data.size() == ft::DataBytes(s.h);
    return s;
  }

  // Opens the window on a thread standing for the window thread and answers the access question.
  // `first` goes to the viewer just before the answer.
  bool Open(bool grant = true, bool legacy = false, const Bytes& first = {}) {
    if (window_.joinable()) window_.join();
    window_ = std::thread([this] { ft().DoDialog(nullptr); });
    if (!WaitFor([this] { return ft().Window() != nullptr; })) return false;
    const Sent question = ReadFt();  // after the 1-second start timer
    if (!question.ok || question.h.contentType != rfb::FtAbort || question.h.OneByteParam() != ft::kAccessQuestion)
      return false;
    if (!first.empty()) Write(first);
    if (legacy) {
      Write(ft::EncodeAbort(0, grant ? 1 : -1));
    } else {
      Write(ft::EncodeAccess(grant));
    }
    if (!grant) return true;
    const Sent drives = ReadFt();
    if (drives.h.contentType != rfb::FtDirRequest || drives.h.OneByteParam() != ft::kDirDrives) return false;
    Write(ft::EncodeDriveList(std::vector<ft::Drive>{{'C', 'l'}}));
    return true;
  }
  void Close() {
    ft().CloseDialog();
    if (window_.joinable()) window_.join();
  }
  win::HWND Window() { return ft().Window(); }

 private:
  viewertest::OpenedSession session_;
  std::thread window_;
  bool ok_ = false;
};

class ViewerFileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
    char pattern[] = "/tmp/halvek-ft-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    auto_.reset();
    win::StopAutomation();  // its folder is the session's: a later test may run on another display
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  json Ask(const json& request) { return auto_->Request(request); }
  static std::uint64_t Handle(win::HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
  json Control(win::HWND dialog, int id) {
    const json reply = Ask({{"op", "get"}, {"hwnd", Handle(dialog)}, {"id", id}});
    return reply.value("ok", false) ? reply["window"] : json::object();
  }
  std::vector<std::string> Names(win::HWND dialog, int list) {
    std::vector<std::string> names;
    const json c = Control(dialog, list);
    if (c.contains("rows"))
      for (const json& row : c["rows"]) names.push_back(row.empty() ? "" : row[0].get<std::string>());
    return names;
  }
  std::vector<std::string> HistoryLines(win::HWND dialog) {
    std::vector<std::string> lines;
    const json c = Control(dialog, kHistory);
    if (c.contains("items"))
      for (const json& item : c["items"]) lines.push_back(item.get<std::string>());
    return lines;
  }
  bool HistoryHas(win::HWND dialog, const std::string& part) {
    for (const std::string& line : HistoryLines(dialog))
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  void Click(win::HWND dialog, int id) {
    ASSERT_TRUE(Ask({{"op", "click"}, {"hwnd", Handle(dialog)}, {"id", id}}).value("ok", false)) << id;
  }
  void Select(win::HWND dialog, int id, int index) {
    ASSERT_TRUE(Ask({{"op", "select"}, {"hwnd", Handle(dialog)}, {"id", id}, {"index", index}}).value("ok", false));
  }
  void SetText(win::HWND dialog, int id, const std::string& text) {
    ASSERT_TRUE(Ask({{"op", "set_text"}, {"hwnd", Handle(dialog)}, {"id", id}, {"text", text}}).value("ok", false));
  }
  int IndexOf(win::HWND dialog, int list, const std::string& shown) {
    const std::vector<std::string> names = Names(dialog, list);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == shown) return int(i);
    return -1;
  }
  // The mouse messages of a double click on a row of a list (few rows: all in view).
  void DoubleClickRow(win::HWND dialog, int list, int index) {
    const win::HWND control = win::GetDlgItem(dialog, list);
    const int y = win::detail::kBoxInset + (index + 1) * win::detail::kRowHeight + win::detail::kRowHeight / 2;
    for (win::UINT m : {win::WM_LBUTTONDOWN, win::WM_LBUTTONUP, win::WM_LBUTTONDBLCLK, win::WM_LBUTTONUP})
      win::PostMessage(control, m, m == win::WM_LBUTTONUP ? 0 : win::MK_LBUTTON, win::MAKELPARAM(20, y));
  }
  // The local folder typed into its path field and listed (Enter).
  void ListLocal(win::HWND dialog, const std::string& folder) {
    SetText(dialog, kLocalPath, *ftpaths::ShownLocalPath(folder) + "\\");
    Click(dialog, win::IDOK);
    ASSERT_TRUE(WaitFor([&] { return IndexOf(dialog, kLocalList, "[ .. ]") >= 0; }));
  }
  // The remote folder typed into its path field: the viewer asks for it.
  Sent ListRemote(FtSession& s, win::HWND dialog, const std::string& folder) {
    SetText(dialog, kRemotePath, folder);
    Click(dialog, win::IDOK);
    return s.ReadFt();
  }
  // Both sides listed: the test's folder here, C:\srv\ asked of the served side.
  void ListBoth(FtSession& s, win::HWND dialog) {
    ASSERT_NO_FATAL_FAILURE(ListLocal(dialog, dir_));
    ASSERT_EQ(ListRemote(s, dialog, "C:\\srv\\").Text(), "C:\\srv\\");
  }
  // The served side's listing of C:\srv\ with these records; waits until the row is shown and
  // the window is idle.
  void AnswerSrv(FtSession& s, win::HWND dialog, const std::vector<Bytes>& records, const std::string& row) {
    s.Write(ft::EncodeDirPath("C:\\srv\\"));
    for (const Bytes& r : records) s.Write(r);
    s.Write(ft::EncodeDirEnd());
    ASSERT_TRUE(WaitFor([&] { return IndexOf(dialog, kRemoteList, row) >= 0 && !s.ft().Busy(); }));
  }
  // Everything below the test's folder, relative.
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) out.push_back(fs::relative(e.path(), dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  win::MessageBoxScript boxes_;
  std::unique_ptr<win::AutomationClient> auto_;
  std::string dir_;
};

TEST_F(ViewerFileTransfer, AccessDrivesAndAListingWithoutBadNames) {
  FtSession s("partner");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  char title[256] = {};
  win::GetWindowText(dialog, title, sizeof title);
  EXPECT_STREQ(title, " File Transfer with <partner>  -  Halvek Remote");
  ASSERT_TRUE(WaitFor([&] { return Names(dialog, kRemoteList).size() == 4; }));
  EXPECT_EQ(Names(dialog, kRemoteList),
            (std::vector<std::string>{"[ C: ]", "[ My Documents ]", "[ Desktop ]", "[ Network Favorites ]"}));
  EXPECT_EQ(Names(dialog, kLocalList)[0], "[ C: ]");
  EXPECT_TRUE(HistoryHas(dialog, " Connected..."));

  // The drive chosen in the list asks for its root.
  Click(dialog, kRemoteRoot);
  const Sent request = s.ReadFt();
  EXPECT_EQ(request.h.contentType, rfb::FtDirRequest);
  EXPECT_EQ(request.Text(), "C:\\");
  s.Write(ft::EncodeDirPath("C:\\"));
  s.Write(Record("..", 0x10, 0));
  for (const char* bad : {"..", "a\\b", "a/b", "C:x", "bell\x07", "."}) {
    if (std::string(bad) == "..") continue;
    s.Write(Record(bad, 0x20, 1));
  }
  s.Write(Record(std::string(400, 'x'), 0x20, 1));  // longer than any record: dropped
  s.Write(Record("good.txt", 0x20, 1536));
  s.Write(Record("sub", 0x10, 0));
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return Control(dialog, kRemoteStatus).value("text", "") == " > 2 File(s)/Folder(s)"; }));
  EXPECT_EQ(Names(dialog, kRemoteList), (std::vector<std::string>{"[ .. ]", "[ sub ]", "good.txt"}));
  EXPECT_EQ(Control(dialog, kRemotePath).value("text", ""), "C:\\");
  const json rows = Control(dialog, kRemoteList)["rows"];
  EXPECT_EQ(rows[2][1], "1.50 Kb");
  EXPECT_EQ(rows[1][1], "Folder");

  // The session goes on.
  const Sent next = ListRemote(s, dialog, "C:\\sub\\");
  EXPECT_EQ(next.Text(), "C:\\sub\\");
}

TEST_F(ViewerFileTransfer, ReceivedFolderStaysInsideItsTarget) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  s.Write(ft::EncodeDirPath("C:\\srv\\"));
  s.Write(Record("box", 0x10, 0));
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return IndexOf(dialog, kRemoteList, "[ box ]") >= 0; }));
  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "[ box ]"));
  Click(dialog, kReceive);

  // The folder is listed first; names that are not one path element are never asked for.
  const Sent listing = s.ReadFt();
  EXPECT_EQ(listing.Text(), "C:\\srv\\box\\");
  s.Write(ft::EncodeDirPath("C:\\srv\\box\\"));
  s.Write(Record("..", 0x10, 0));
  for (const char* bad : {"..\\escape.txt", "../escape.txt", "/tmp/escape.txt", "C:escape.txt", "a\\b"})
    s.Write(Record(bad, 0x20, 3));
  s.Write(Record("ok.txt", 0x20, 3));
  s.Write(Record("long.bin", 0x20, 9000));
  s.Write(Record("more.bin", 0x20, 4));
  s.Write(ft::EncodeDirEnd());

  for (int round = 0; round < 3; ++round) {
    const Sent req = s.ReadFt();
    ASSERT_EQ(req.h.contentType, rfb::FtFileRequest);
    const std::string name = req.Text().substr(req.Text().rfind('\\') + 1);
    ASSERT_TRUE(name == "ok.txt" || name == "long.bin" || name == "more.bin") << req.Text();
    if (name == "ok.txt") {
      s.Write(*ft::EncodeFileHeader(req.Text() + ",03/07/2024 14:05", 3));
      const Sent answer = s.ReadFt();
      EXPECT_EQ(answer.h.contentType, rfb::FtFileHeader);
      EXPECT_EQ(answer.h.size, 3);
      const Bytes abc = {'a', 'b', 'c'};
      s.Write(*ft::EncodeBlock(abc, false, std::nullopt));
      s.Write(ft::EncodeEndOfFile());
    } else if (name == "long.bin") {
      // A block longer than any block: the file fails, the session goes on.
      s.Write(*ft::EncodeFileHeader(req.Text(), 9000));
      EXPECT_EQ(s.ReadFt().h.size, 9000);
      s.Write(ft::Encode(rfb::FtFilePacket, 0, 0, Bytes(9000, 'L')));
      const Sent abort = s.ReadFt();
      EXPECT_EQ(abort.h.contentType, rfb::FtAbort);
      s.Write(ft::EncodeAbort());
    } else {
      // More data than announced.
      s.Write(*ft::EncodeFileHeader(req.Text(), 4));
      EXPECT_EQ(s.ReadFt().h.size, 4);
      s.Write(*ft::EncodeBlock(Bytes(4, 'm'), false, std::nullopt));
      s.Write(*ft::EncodeBlock(Bytes(4, 'm'), false, std::nullopt));
      EXPECT_EQ(s.ReadFt().h.contentType, rfb::FtAbort);
      s.Write(ft::EncodeEndOfFile());
    }
  }
  ASSERT_TRUE(WaitFor([&] { return HistoryHas(dialog, "Transfer ended: 2 file(s) failed"); }));
  EXPECT_FALSE(HistoryHas(dialog, "Transfer completed"));
  // Only the good file is in place, under the folder received into; the failed ones left
  // partial files of their own, never the target names.
  std::ifstream in(dir_ + "/box/ok.txt");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "abc");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/box/ok.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, ft::UnixFromDate({2024, 3, 7, 14, 5}));
  EXPECT_FALSE(fs::exists(dir_ + "/box/long.bin"));
  EXPECT_FALSE(fs::exists(dir_ + "/box/more.bin"));
  for (const std::string& entry : Tree()) {
    EXPECT_TRUE(entry == "box" || entry.rfind("box/", 0) == 0) << entry;
    EXPECT_EQ(entry.find("escape"), std::string::npos) << entry;
  }
  EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
  EXPECT_TRUE(HistoryHas(dialog, "< " + *ftpaths::ShownLocalPath(dir_) + "\\box\\long.bin > failed on Remote Machine"));
}

TEST_F(ViewerFileTransfer, AnUploadTheServedSideAbortsIsFailedNotSent) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  for (const char* name : {"kept.bin", "lost.bin"}) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << std::string(3 * 8192 + 5, name[0]);
  }
  ListLocal(dialog, dir_);
  ASSERT_EQ(ListRemote(s, dialog, "C:\\up\\").Text(), "C:\\up\\");
  s.Write(ft::EncodeDirPath("C:\\up\\"));
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy(); }));

  // The served side keeps the first file; it gives the second up after its end (the new copy
  // could not be put in place): only its abort tells, and it comes after the viewer's content 6.
  for (const std::string name : {"kept.bin", "lost.bin"}) {
    Select(dialog, kLocalList, IndexOf(dialog, kLocalList, name));
    Click(dialog, kSend);
    const Sent offer = s.ReadFt();
    ASSERT_EQ(offer.h.contentType, rfb::FtUploadOffer);
    EXPECT_EQ(offer.Text().substr(0, offer.Text().rfind(',')), "C:\\up\\" + name);
    EXPECT_EQ(offer.h.size, 3 * 8192 + 5);
    EXPECT_EQ(offer.trailing, (Bytes{0, 0, 0, 0}));
    s.Write(ft::EncodeAcceptHeader(true, "C:\\up\\" + name));
    int blocks = 0;
    for (Sent m = s.ReadFt(); m.ok && m.h.contentType == rfb::FtFilePacket && blocks < 10; m = s.ReadFt()) {
      ++blocks;
      if (blocks == 4) {
        EXPECT_EQ(s.ReadFt().h.contentType, rfb::FtEndOfFile);
        break;
      }
    }
    EXPECT_EQ(blocks, 4);
    if (name == "lost.bin") s.Write(ft::EncodeAbort(0, rfb::FtRefused));
    const Sent relist = s.ReadFt();
    ASSERT_EQ(relist.h.contentType, rfb::FtDirRequest);
    s.Write(ft::EncodeDirPath("C:\\up\\"));
    s.Write(ft::EncodeDirEnd());
    ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy() && HistoryHas(dialog, name); }));
  }
  ASSERT_TRUE(WaitFor([&] { return HistoryHas(dialog, "lost.bin > failed on Remote Machine. Canceled."); }));
  EXPECT_TRUE(HistoryHas(dialog, "kept.bin > successfully SENT..."));
  EXPECT_FALSE(HistoryHas(dialog, "lost.bin > successfully SENT"));
  // The file's line comes before the end of the transfer.
  const std::vector<std::string> lines = HistoryLines(dialog);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("lost.bin > failed"), std::string::npos);
  EXPECT_NE(lines.back().find("Transfer ended: 1 file(s) failed"), std::string::npos);
}

// An upload sends blocks while the socket takes them: a tick of the window's thread carries many
// blocks, not one (which capped a transfer at a block a millisecond).
TEST_F(ViewerFileTransfer, AnUploadSendsManyBlocksATickWhileTheSocketTakesThem) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  constexpr std::size_t kBlocks = 512;
  {
    std::ofstream out(dir_ + "/big.bin", std::ios::binary);
    for (std::size_t i = 0; i < kBlocks; ++i) out << std::string(8192, char('a' + i % 26));
  }
  ListLocal(dialog, dir_);
  ASSERT_EQ(ListRemote(s, dialog, "C:\\up\\").Text(), "C:\\up\\");
  s.Write(ft::EncodeDirPath("C:\\up\\"));
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy(); }));
  Select(dialog, kLocalList, IndexOf(dialog, kLocalList, "big.bin"));
  Click(dialog, kSend);
  const Sent offer = s.ReadFt();
  ASSERT_EQ(offer.h.contentType, rfb::FtUploadOffer);
  s.Write(ft::EncodeAcceptHeader(true, "C:\\up\\big.bin"));
  std::size_t blocks = 0;
  Sent m = s.ReadFt();
  for (; m.ok && m.h.contentType == rfb::FtFilePacket && blocks <= kBlocks; m = s.ReadFt()) ++blocks;
  EXPECT_EQ(m.h.contentType, rfb::FtEndOfFile);
  EXPECT_EQ(blocks, kBlocks);
  const std::uint64_t ticks = s.ft().UploadTicks();
  EXPECT_GE(ticks, 1u);
  EXPECT_LE(ticks, kBlocks / 8) << "blocks a tick: " << double(blocks) / double(ticks);
}

// A FIFO on this machine is refused at once, never opened to wait for a writer: sent, it fails
// before any offer; as the partial file of a download, the download is refused.
TEST_F(ViewerFileTransfer, AFifoOnTheViewersSideIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.bin").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/.x.bin.halvek-part").c_str(), 0600), 0);
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("x.bin", 0x20, 3)}, "x.bin"));

  Select(dialog, kLocalList, IndexOf(dialog, kLocalList, "pipe.bin"));
  Click(dialog, kSend);
  const Sent afterSend = s.ReadFt();
  EXPECT_EQ(afterSend.h.contentType, rfb::FtDirRequest) << "no offer: the transfer ended and lists again";
  s.Write(ft::EncodeDirPath("C:\\srv\\"));
  s.Write(Record("x.bin", 0x20, 3));
  s.Write(ft::EncodeDirEnd());
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& line : HistoryLines(dialog))
      if (line.find("ERROR: Access problem with file < ") != std::string::npos && line.find("pipe.bin >") != std::string::npos)
        return true;
    return false;
  }));
  ASSERT_TRUE(WaitFor([&] { return IndexOf(dialog, kRemoteList, "x.bin") >= 0 && !s.ft().Busy(); }));

  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "x.bin"));
  Click(dialog, kReceive);
  ASSERT_EQ(s.ReadFt().h.contentType, rfb::FtFileRequest);
  s.Write(*ft::EncodeFileHeader("C:\\srv\\x.bin,03/07/2024 14:05", 3));
  const Sent answer = s.ReadFt();
  EXPECT_EQ(answer.h.contentType, rfb::FtFileHeader);
  EXPECT_EQ(answer.h.size, rfb::FtRefused);
  EXPECT_TRUE(WaitFor([&] { return HistoryHas(dialog, "cannot be created on Local Machine"); }));
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/.x.bin.halvek-part").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(dir_ + "/x.bin"));
}

TEST_F(ViewerFileTransfer, LegacyOnlyFromTheAccessAnswer) {
  // A peer that answers the access question with content 7 is a legacy peer: no Rename, no
  // special folders, 4096-byte blocks without the high size word.
  {
    FtSession s;
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.Open(true, true));
    const win::HWND dialog = s.Window();
    ASSERT_TRUE(WaitFor([&] { return Names(dialog, kRemoteList).size() == 1; }));
    EXPECT_TRUE(s.ft().LegacyPeer());
    EXPECT_FALSE(Control(dialog, kRename).value("visible", true));
  }
  // Later a stray content 7 changes nothing.
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_TRUE(WaitFor([&] { return Names(dialog, kRemoteList).size() == 4; }));
  s.Write(ft::EncodeAbort(0, -1));
  ASSERT_EQ(ListRemote(s, dialog, "C:\\").Text(), "C:\\");
  EXPECT_FALSE(s.ft().LegacyPeer());
  EXPECT_TRUE(Control(dialog, kRename).value("visible", false));
}

TEST_F(ViewerFileTransfer, RefusedAccessShowsTheWarningAndStopGoesBack) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open(false));
  const win::HWND dialog = s.Window();
  ASSERT_TRUE(WaitFor([&] { return HistoryHas(dialog, "File Transfer permission denied."); }));
  EXPECT_EQ(Control(dialog, kRemoteStatus).value("text", ""),
            " > WARNING: File Transfer is Disabled on the Remote Machine");
  EXPECT_FALSE(Control(dialog, kSend).value("visible", true));
  EXPECT_TRUE(Control(dialog, kStop).value("visible", false));
  EXPECT_FALSE(Control(dialog, kLocalList).value("enabled", true));
}

TEST_F(ViewerFileTransfer, AnOperationTheServedUserRefusesEndsTheTransfer) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("one.txt", 0x20, 3), Record("two.txt", 0x20, 3)}, "one.txt"));
  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "one.txt"));
  Click(dialog, kReceive);
  ASSERT_EQ(s.ReadFt().h.contentType, rfb::FtFileRequest);
  // The served user said no: the answer is content 14 with -1, and no file header ever comes.
  s.Write(ft::EncodeAccess(false));
  ASSERT_TRUE(WaitFor([&] { return HistoryHas(dialog, "File Transfer permission denied."); }));
  EXPECT_TRUE(Control(dialog, kStop).value("visible", false));
  // Stop brings the window back and lists the remote folder again.
  Click(dialog, kStop);
  const Sent relist = s.ReadFt();
  EXPECT_EQ(relist.h.contentType, rfb::FtDirRequest);
  EXPECT_EQ(relist.Text(), "C:\\srv\\");
  s.Write(ft::EncodeDirPath("C:\\srv\\"));
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy() && Control(dialog, kSend).value("visible", false); }));
  EXPECT_FALSE(Control(dialog, kStop).value("visible", true));
  EXPECT_FALSE(fs::exists(dir_ + "/one.txt"));
}

TEST_F(ViewerFileTransfer, ADownloadOverAFileReplacesItOnlyWhole) {
  const std::string old = std::string(8192, 'o') + "tail";
  {
    std::ofstream out(dir_ + "/doc.bin", std::ios::binary);
    out << old;
  }
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("doc.bin", 0x20, 8196)}, "doc.bin"));
  auto receive = [&] {
    Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "doc.bin"));
    Click(dialog, kReceive);
    // The same name on this machine: the question first.
    win::HWND question = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      question = win::FindWindow(nullptr, "File/Folder Deletion Warning");
      return question != nullptr;
    }));
    Click(question, kYes);
    const Sent request = s.ReadFt();
    ASSERT_EQ(request.h.contentType, rfb::FtFileRequest);
    s.Write(*ft::EncodeFileHeader("C:\\srv\\doc.bin", 8196));
  };

  // The checksums of the copy held here go out before the answer; the served side sends the
  // first block as unchanged, then gives up: the old file stays as it was.
  ASSERT_NO_FATAL_FAILURE(receive());
  const Sent sums = s.ReadFt();
  ASSERT_EQ(sums.h.contentType, rfb::FtChecksums);
  const auto words = ft::DecodeChecksums(sums.data);
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 2u);
  EXPECT_EQ((*words)[0], ft::BlockChecksum(Bytes(8192, 'o')));
  EXPECT_EQ(s.ReadFt().h.size, 8196);
  s.Write(*ft::EncodeBlock(Bytes(8192, 'o'), false, (*words)[0]));
  s.Write(ft::EncodeAbort());
  ASSERT_TRUE(WaitFor([&] { return HistoryHas(dialog, "doc.bin > failed on Remote Machine"); }));
  std::ifstream kept(dir_ + "/doc.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), old);

  // Whole, the new copy takes the old one's place: the unchanged block from the partial file.
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy(); }));
  ASSERT_NO_FATAL_FAILURE(receive());
  ASSERT_EQ(s.ReadFt().h.contentType, rfb::FtChecksums);
  EXPECT_EQ(s.ReadFt().h.size, 8196);
  s.Write(*ft::EncodeBlock(Bytes(8192, 'o'), false, ft::BlockChecksum(Bytes(8192, 'o'))));
  s.Write(*ft::EncodeBlock(Bytes{'n', 'e', 'w', '!'}, false, std::nullopt));
  s.Write(ft::EncodeEndOfFile());
  ASSERT_TRUE(WaitFor([&] { return HistoryHas(dialog, "doc.bin > successfully RECEIVED..."); }));
  std::ifstream fresh(dir_ + "/doc.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}), std::string(8192, 'o') + "new!");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"doc.bin"}));
}

TEST_F(ViewerFileTransfer, UpdatesPauseWhileTheWindowIsOpen) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  ASSERT_TRUE(WaitFor([&] { return Names(s.Window(), kRemoteList).size() == 4; }));
  // Neither the full update the served side asks for nor a key goes out while it is open.
  s.Write({143});
  s.conn().SendKeyEvent(0x41, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Close();
  EXPECT_FALSE(s.ui().FileTransferWindowOpen());
  s.conn().SendKeyEvent(0x55AA, true);
  EXPECT_EQ(s.Read(8), (Bytes{4, 1, 0, 0, 0, 0, 0x55, 0xAA}));
  s.Write({143});
  EXPECT_EQ(s.Read(10), FullRequest());
}

// Data over a limit is read and dropped in pieces whatever its length: the window goes on. A
// checksum list over what the file sent can use (an upload over a larger remote file) is dropped
// the same way, and the file then goes whole.
TEST_F(ViewerFileTransfer, MessagesOverTheirLimitsAreDroppedAndTheWindowGoesOn) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_TRUE(WaitFor([&] { return Names(dialog, kRemoteList).size() == 4; }));
  Bytes huge = ft::Encode(rfb::FtDirPacket, ft::kDirData, 0, {});
  huge[8] = 0x02;  // 32 MiB of data
  s.Write(huge);
  s.Write(Bytes(32u << 20, 'h'));
  std::ofstream(dir_ + "/small.bin", std::ios::binary) << std::string(100, 's');
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("other.txt", 0x20, 3)}, "other.txt"));
  EXPECT_TRUE(s.conn().Alive());

  Select(dialog, kLocalList, IndexOf(dialog, kLocalList, "small.bin"));
  Click(dialog, kSend);
  const Sent offer = s.ReadFt();
  ASSERT_EQ(offer.h.contentType, rfb::FtUploadOffer);
  // The checksums of a 136 GiB file there: 17 MiB of words for a file of one block.
  const std::uint32_t words = (17u << 20) / 4;
  Bytes sums = ft::Encode(rfb::FtChecksums, 0, std::int32_t(words * 4 + 1024), {});
  sums[8] = std::uint8_t((words * 4) >> 24);
  sums[9] = std::uint8_t((words * 4) >> 16);
  sums[10] = std::uint8_t((words * 4) >> 8);
  sums[11] = std::uint8_t(words * 4);
  s.Write(sums);
  Bytes list(std::size_t(words) * 4, 0);
  const std::uint32_t same = ft::BlockChecksum(Bytes(100, 's'));
  for (int k = 0; k < 4; ++k) list[std::size_t(k)] = std::uint8_t(same >> (8 * k));  // little-endian
  s.Write(list);
  s.Write(ft::EncodeAcceptHeader(true, "C:\\srv\\small.bin"));
  const Sent block = s.ReadFt();
  ASSERT_TRUE(block.ok);
  ASSERT_EQ(block.h.contentType, rfb::FtFilePacket);
  EXPECT_NE(block.h.size, ft::kBlockUnchanged) << "the dropped list was not used";
  EXPECT_EQ(s.ReadFt().h.contentType, rfb::FtEndOfFile);
  EXPECT_TRUE(s.conn().Alive());
}

// A deep tree reaches paths the served side drops unanswered (260 bytes for a listing or a new
// folder, 324 for a download): those items fail alone and are never sent. Stop ends a wait for
// an answer that does not come; the late answer is turned down.
TEST_F(ViewerFileTransfer, PathsOverTheServedLimitsFailAloneAndStopEndsAWait) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ListLocal(dialog, dir_);
  const std::string deep(248, 'd');
  ASSERT_EQ(ListRemote(s, dialog, "C:\\srv\\").Text(), "C:\\srv\\");
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record(deep, 0x10, 0)}, "[ " + deep + " ]"));
  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "[ " + deep + " ]"));
  Click(dialog, kReceive);
  const std::string folder = "C:\\srv\\" + deep + "\\";  // 256 bytes
  ASSERT_EQ(s.ReadFt().Text(), folder);
  const std::string longName(70, 'n');
  s.Write(ft::EncodeDirPath(folder));
  s.Write(Record("sub-folder", 0x10, 0));  // 267 bytes: cannot be listed there
  s.Write(Record(longName, 0x20, 3));      // 326 bytes: cannot be asked for
  s.Write(Record("ok.txt", 0x20, 3));
  s.Write(ft::EncodeDirEnd());
  const Sent request = s.ReadFt();
  ASSERT_EQ(request.h.contentType, rfb::FtFileRequest);
  EXPECT_EQ(request.Text(), folder + "ok.txt");
  EXPECT_TRUE(HistoryHas(dialog, "ERROR: The path is too long for the Remote Machine. < " + folder + "sub-folder\\ >"));
  EXPECT_TRUE(HistoryHas(dialog, "ERROR: The path is too long for the Remote Machine. < " + folder + longName + " >"));

  // No answer comes: Stop ends the transfer all the same.
  Click(dialog, kStop);
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy() && HistoryHas(dialog, "Transfer interrupted by user"); }));
  s.Write(*ft::EncodeFileHeader(request.Text() + ",03/07/2024 14:05", 3));
  const Sent refusal = s.ReadFt();
  EXPECT_EQ(refusal.h.contentType, rfb::FtFileHeader);
  EXPECT_EQ(refusal.h.size, rfb::FtRefused);
  EXPECT_TRUE(fs::is_directory(dir_ + "/" + deep));
  EXPECT_FALSE(fs::exists(dir_ + "/" + deep + "/ok.txt"));

  // An upload of a folder whose new remote path is over 260 bytes: no folder command goes, and
  // the files in it are offered on their own.
  fs::create_directory(dir_ + "/up-folder");
  std::ofstream(dir_ + "/up-folder/f.txt") << "x";
  ListLocal(dialog, dir_);
  const std::string remote = "C:\\" + deep + "\\";
  ASSERT_EQ(ListRemote(s, dialog, remote).Text(), remote);
  s.Write(ft::EncodeDirPath(remote));
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy() && IndexOf(dialog, kLocalList, "[ up-folder ]") >= 0; }));
  Select(dialog, kLocalList, IndexOf(dialog, kLocalList, "[ up-folder ]"));
  Click(dialog, kSend);
  const Sent offer = s.ReadFt();
  EXPECT_EQ(offer.h.contentType, rfb::FtUploadOffer);
  EXPECT_TRUE(HistoryHas(dialog, "ERROR: The path is too long for the Remote Machine. < " + remote + "up-folder >"));

  s.Write(ft::EncodeAcceptHeader(false, offer.Text().substr(0, offer.Text().rfind(','))));
  const Sent relist = s.ReadFt();
  ASSERT_EQ(relist.h.contentType, rfb::FtDirRequest);
  s.Write(ft::EncodeDirPath(remote));
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy(); }));

  // A folder the served side cannot be asked to list says so.
  const std::string tooDeep = remote + std::string(8, 'x') + "\\";  // 261 bytes
  SetText(dialog, kRemotePath, tooDeep);
  Click(dialog, win::IDOK);
  EXPECT_TRUE(WaitFor([&] {
    return Control(dialog, kRemoteStatus).value("text", "") == " > ERROR: The path is too long for the Remote Machine.";
  }));
}

// A double click on a folder row lists that folder, on either side; on a file it does nothing.
TEST_F(ViewerFileTransfer, DoubleClickOnAFolderRowListsIt) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  fs::create_directory(dir_ + "/inner");
  std::ofstream(dir_ + "/inner/f.txt") << "x";
  std::ofstream(dir_ + "/plain.txt") << "x";
  ListLocal(dialog, dir_);
  DoubleClickRow(dialog, kLocalList, IndexOf(dialog, kLocalList, "plain.txt"));
  DoubleClickRow(dialog, kLocalList, IndexOf(dialog, kLocalList, "[ inner ]"));
  EXPECT_TRUE(WaitFor([&] { return IndexOf(dialog, kLocalList, "f.txt") >= 0; }));
  EXPECT_EQ(Control(dialog, kLocalPath).value("text", ""), *ftpaths::ShownLocalPath(dir_ + "/inner") + "\\");

  ASSERT_EQ(ListRemote(s, dialog, "C:\\srv\\").Text(), "C:\\srv\\");
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("sub", 0x10, 0)}, "[ sub ]"));
  DoubleClickRow(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "[ sub ]"));
  const Sent request = s.ReadFt();
  EXPECT_EQ(request.h.contentType, rfb::FtDirRequest);
  EXPECT_EQ(request.Text(), "C:\\srv\\sub\\");
}

// Closing the window in the middle of a download stops the served side (content 7); the served
// side's abort that answers it, even when it comes while the window asks for access again, is no
// sign of a legacy peer. The window does not open while files go through the clipboard.
TEST_F(ViewerFileTransfer, ClosingMidTransferAbortsAndItsAnswerIsNoLegacySign) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("big.bin", 0x20, 5 * 8192)}, "big.bin"));
  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "big.bin"));
  Click(dialog, kReceive);
  const Sent request = s.ReadFt();
  ASSERT_EQ(request.h.contentType, rfb::FtFileRequest);
  s.Write(*ft::EncodeFileHeader(request.Text() + ",03/07/2024 14:05", 5 * 8192));
  ASSERT_EQ(s.ReadFt().h.size, 5 * 8192);
  s.Write(*ft::EncodeBlock(Bytes(8192, 'b'), false, std::nullopt));
  ASSERT_TRUE(WaitFor([&] { return HistoryHas(dialog, "Receiving File"); }));
  s.Close();
  const Sent abort = s.ReadFt();
  EXPECT_EQ(abort.h.contentType, rfb::FtAbort);
  EXPECT_EQ(abort.h.OneByteParam(), 0);

  // The served side's block in flight and its abort arrive while the window asks again.
  Bytes late = *ft::EncodeBlock(Bytes(8192, 'b'), false, std::nullopt);
  const Bytes end = ft::EncodeAbort();
  late.insert(late.end(), end.begin(), end.end());
  ASSERT_TRUE(s.Open(true, false, late));
  EXPECT_FALSE(s.ft().LegacyPeer());
  EXPECT_TRUE(WaitFor([&] { return Control(s.Window(), kRename).value("visible", false); }));
  s.Close();

  // A copy through the clipboard runs: the window stays shut.
  s.conn().CopyReceiver().Query();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    s.ft().DoDialog(nullptr);
    returned = true;
  });
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 200));
  EXPECT_FALSE(s.ft().WindowOpen());
  if (!returned) {
    WaitFor([&] { return s.ft().Window() != nullptr; });
    s.ft().CloseDialog();
  }
  t.join();
}

// A multi-select Delete takes its rows before the first question: the first delete's result
// lists the folder again while the second question is open, and the later deletes still name
// the rows chosen, never the ones that moved into their places.
TEST_F(ViewerFileTransfer, ADeleteOfSeveralRowsDeletesOnlyThoseChosenWhileTheListReloads) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  std::vector<Bytes> records;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) records.push_back(Record(name, 0x20, 1));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, records, "e.txt"));
  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "b.txt"));
  const win::HWND list = win::GetDlgItem(dialog, kRemoteList);
  for (const char* name : {"c.txt", "d.txt"}) {
    win::LVITEM item;
    item.stateMask = item.state = win::LVIS_SELECTED;
    win::SendMessage(list, win::LVM_SETITEMSTATE, win::WPARAM(IndexOf(dialog, kRemoteList, name)),
                     reinterpret_cast<win::LPARAM>(&item));
  }
  Click(dialog, kDelete);
  const auto question = [&] {
    win::HWND box = nullptr;
    WaitFor([&] {
      box = win::FindWindow(nullptr, "File/Folder Deletion Warning");
      return box != nullptr;
    });
    return box;
  };
  win::HWND box = question();
  ASSERT_NE(box, nullptr);
  Click(box, kYes);
  const Sent first = s.ReadFt();
  ASSERT_EQ(first.h.contentType, rfb::FtCommand);
  EXPECT_EQ(first.Text().substr(0, first.Text().find('\0')), "C:\\srv\\b.txt");
  // The result comes while the next question is open; the listing it asks for, too.
  ASSERT_TRUE(WaitFor([&] {
    const win::HWND next = win::FindWindow(nullptr, "File/Folder Deletion Warning");
    return next != nullptr && next != box;
  }));
  s.Write(ft::EncodeCommandResult(ft::ResultParamOf(ft::kCmdDelete), true, first.data));
  const Sent relist = s.ReadFt();
  ASSERT_EQ(relist.h.contentType, rfb::FtDirRequest);
  s.Write(ft::EncodeDirPath("C:\\srv\\"));
  for (std::size_t i = 0; i < records.size(); ++i)
    if (i != 1) s.Write(records[i]);
  s.Write(ft::EncodeDirEnd());
  ASSERT_TRUE(WaitFor([&] { return IndexOf(dialog, kRemoteList, "b.txt") < 0 && IndexOf(dialog, kRemoteList, "e.txt") >= 0; }));
  box = question();
  ASSERT_NE(box, nullptr);
  Click(box, kYesAll);
  std::vector<std::string> deleted;
  for (int i = 0; i < 2; ++i) {
    const Sent m = s.ReadFt();
    ASSERT_EQ(m.h.contentType, rfb::FtCommand);
    deleted.push_back(m.Text().substr(0, m.Text().find('\0')));
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"C:\\srv\\c.txt", "C:\\srv\\d.txt"}));
}

// Closed while the answer to a download request is awaited, the window tells the served side,
// which holds the announced file open for an answer otherwise.
TEST_F(ViewerFileTransfer, ClosingWhileADownloadIsAnnouncedSendsTheAbort) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("big.bin", 0x20, 3)}, "big.bin"));
  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "big.bin"));
  Click(dialog, kReceive);
  ASSERT_EQ(s.ReadFt().h.contentType, rfb::FtFileRequest);
  s.Close();
  const Sent abort = s.ReadFt();
  EXPECT_EQ(abort.h.contentType, rfb::FtAbort);
  EXPECT_EQ(abort.h.OneByteParam(), 0);
  // The abort's answer reaches the next window as nothing of its own, never a legacy sign.
  ASSERT_TRUE(s.Open(true, false, ft::EncodeAbort(0, rfb::FtRefused)));
  EXPECT_FALSE(s.ft().LegacyPeer());
}

// A file the served side cannot give (a FIFO there) fails under its remote name, and the
// transfer does not end as completed.
TEST_F(ViewerFileTransfer, ADownloadTheServedSideRefusesFailsUnderItsRemotePath) {
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  ASSERT_NO_FATAL_FAILURE(ListBoth(s, dialog));
  ASSERT_NO_FATAL_FAILURE(AnswerSrv(s, dialog, {Record("pipe", 0x20, 0)}, "pipe"));
  Select(dialog, kRemoteList, IndexOf(dialog, kRemoteList, "pipe"));
  Click(dialog, kReceive);
  const Sent request = s.ReadFt();
  ASSERT_EQ(request.h.contentType, rfb::FtFileRequest);
  s.Write(ft::EncodeFileHeaderRefused(request.Text()));
  ASSERT_TRUE(WaitFor([&] { return !s.ft().Busy() && HistoryHas(dialog, "Transfer ended"); }));
  EXPECT_TRUE(HistoryHas(dialog, "ERROR: File < C:\\srv\\pipe >  is not accessible on Remote Machine"));
  EXPECT_FALSE(HistoryHas(dialog, "< " + *ftpaths::ShownLocalPath(dir_) + "\\pipe >"));
  EXPECT_TRUE(HistoryHas(dialog, "Transfer ended: 1 file(s) failed"));
  EXPECT_FALSE(HistoryHas(dialog, "Transfer completed"));
  EXPECT_EQ(Control(dialog, kPercent).value("text", ""), "0%");
  EXPECT_FALSE(fs::exists(dir_ + "/pipe"));
}

using testsupport::ScopedEnv;

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

TEST_F(ViewerFileTransfer, SpecialFoldersAreTheDesktopsAndTypedLinuxPathsList) {
  // A Spanish desktop: its folders named in user-dirs.dirs, a share mounted through gvfs.
  const std::string home = dir_ + "/home", share = dir_ + "/run/gvfs/smb-share:server=nas,share=fotos";
  WriteFile(home + "/.config/user-dirs.dirs",
            "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n");
  WriteFile(home + "/Documentos/informe.txt", "x");
  WriteFile(home + "/Escritorio/nota.txt", "x");
  WriteFile(share + "/foto.jpg", "x");
  ScopedEnv env;
  env.Set("HOME", home.c_str());
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("XDG_RUNTIME_DIR", (dir_ + "/run").c_str());

  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  auto path = [&] { return Control(dialog, kLocalPath).value("text", ""); };
  auto shown = [](const std::string& folder) { return *ftpaths::ShownLocalPath(folder) + "\\"; };
  auto lists = [&](const std::string& folder, const std::string& name) {
    return WaitFor([&] { return path() == shown(folder) && IndexOf(dialog, kLocalList, name) >= 0; });
  };

  Select(dialog, kLocalDrives, 1);  // "[ My Documents ]"
  EXPECT_TRUE(lists(home + "/Documentos", "informe.txt")) << path();
  Select(dialog, kLocalDrives, 2);  // "[ Desktop ]"
  EXPECT_TRUE(lists(home + "/Escritorio", "nota.txt")) << path();

  // "Network Favorites": the mounted shares (this machine's own network mounts may come too).
  Select(dialog, kLocalDrives, 3);
  const std::string item = "[ smb-share:server=nas,share=fotos ]";
  ASSERT_TRUE(WaitFor([&] { return IndexOf(dialog, kLocalList, item) >= 0; }));
  const int at = IndexOf(dialog, kLocalList, item);
  EXPECT_EQ(Control(dialog, kLocalList)["rows"][at][1], "Network");
  EXPECT_EQ(path(), "");
  // Opened as the list's double-click tells it.
  Select(dialog, kLocalList, at);
  win::NMHDR nm{win::GetDlgItem(dialog, kLocalList), win::UINT_PTR(kLocalList), win::NM_DBLCLK};
  win::SendMessage(dialog, win::WM_NOTIFY, win::WPARAM(kLocalList), reinterpret_cast<win::LPARAM>(&nm));
  EXPECT_TRUE(lists(share, "foto.jpg")) << path();

  // Typed paths: in the home, Linux ones with "." and "..", and the drive form.
  const struct {
    std::string typed, folder, name;
  } typed[] = {
      {"~/Documentos", home + "/Documentos", "informe.txt"},
      {dir_ + "/home/Documentos/../Escritorio/", home + "/Escritorio", "nota.txt"},
      {"~", home, "[ Documentos ]"},
      {*ftpaths::ShownLocalPath(share), share, "foto.jpg"},
  };
  for (const auto& t : typed) {
    SetText(dialog, kLocalPath, t.typed);
    Click(dialog, win::IDOK);
    EXPECT_TRUE(lists(t.folder, t.name)) << t.typed << " gave " << path();
  }
  // A folder that is not there, or a path the window does not take: its own error line, and the
  // window goes on working.
  auto status = [&] { return Control(dialog, kLocalStatus).value("text", ""); };
  for (const std::string& bad : {dir_ + "/falta", std::string("~/falta"), std::string("~otro/x"),
                                std::string("relativa/x"), std::string("C:\\no\\hay\\")}) {
    SetText(dialog, kLocalPath, "~");
    Click(dialog, win::IDOK);
    ASSERT_TRUE(lists(home, "[ Documentos ]")) << status();
    SetText(dialog, kLocalPath, bad);
    Click(dialog, win::IDOK);
    EXPECT_TRUE(WaitFor([&] { return status() == " > ERROR: Media is not present in the Local Drive."; }))
        << bad << " gave " << status();
    EXPECT_EQ(Names(dialog, kLocalList), std::vector<std::string>{}) << bad;
  }
  EXPECT_TRUE(boxes_.Records().empty());
}

TEST_F(ViewerFileTransfer, NetworkFavoritesWithNoShareMountedIsAnEmptyList) {
  const std::string home = dir_ + "/home";
  fs::create_directories(dir_ + "/run");  // no gvfs folder in it
  fs::create_directories(home);
  ScopedEnv env;
  env.Set("HOME", home.c_str());
  env.Set("XDG_RUNTIME_DIR", (dir_ + "/run").c_str());
  // Only this machine's own network mounts, if it has any.
  std::vector<std::string> expected;
  for (const win::NetworkShare& share : win::ListNetworkShares("/proc/self/mounts", ""))
    expected.push_back("[ " + share.name + " ]");
  std::sort(expected.begin(), expected.end());

  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = s.Window();
  // Opened from its item in the list this time.
  const int at = IndexOf(dialog, kLocalList, "[ Network Favorites ]");
  ASSERT_GE(at, 0);
  Select(dialog, kLocalList, at);
  win::NMHDR nm{win::GetDlgItem(dialog, kLocalList), win::UINT_PTR(kLocalList), win::NM_DBLCLK};
  win::SendMessage(dialog, win::WM_NOTIFY, win::WPARAM(kLocalList), reinterpret_cast<win::LPARAM>(&nm));
  const std::string count = " > " + std::to_string(expected.size()) + " File(s)/Folder(s)";
  EXPECT_TRUE(WaitFor([&] { return Control(dialog, kLocalStatus).value("text", "") == count; }))
      << Control(dialog, kLocalStatus).value("text", "");
  std::vector<std::string> names = Names(dialog, kLocalList);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(Control(dialog, kLocalPath).value("text", ""), "");
  EXPECT_TRUE(boxes_.Records().empty());
}

// The window on a display of its own with openbox, driven by real X events.
class ViewerFileTransferOnX : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvek-ftx-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    automation_.reset();
    win::StopAutomation();  // the next test starts its own
    uitest::DisplayFixture::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The dialog's control `id` as the automation reports it; an empty object when it has none.
  json Get(win::HWND dialog, int id) {
    const json reply =
        automation_->Request({{"op", "get"}, {"hwnd", reinterpret_cast<std::uintptr_t>(dialog)}, {"id", id}});
    return reply.value("ok", false) ? reply["window"] : json::object();
  }
  // The first column of the local list's rows.
  std::vector<std::string> LocalNames(win::HWND dialog) {
    std::vector<std::string> out;
    const json c = Get(dialog, kLocalList);
    if (c.contains("rows"))
      for (const json& row : c["rows"]) out.push_back(row.empty() ? "" : row[0].get<std::string>());
    return out;
  }
  std::string dir_;
  std::unique_ptr<win::AutomationClient> automation_;
};

TEST_F(ViewerFileTransferOnX, AFolderTypedAsALinuxPathIsListed) {
  if (!Begin(true, 1024, 768)) {  // the window is larger than the default screen
    if (skipped_) GTEST_SKIP() << "Xvfb is not installed";
    FAIL() << "no display";
  }
  automation_ = testsupport::StartOwnAutomation();
  ASSERT_NE(automation_, nullptr);
  WriteFile(dir_ + "/sub/a.txt", "abc");
  fs::create_directory(dir_ + "/sub/inner");
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = Shown(" File Transfer with <files>  -  Halvek Remote");
  ASSERT_NE(dialog, nullptr);

  Click(CentreOf(win::GetDlgItem(dialog, kLocalPath)));
  Xdotool({"type", "--delay", "1", dir_ + "/sub"});
  ASSERT_TRUE(uitest::Eventually([&] { return Get(dialog, kLocalPath).value("text", "") == dir_ + "/sub"; }))
      << Get(dialog, kLocalPath).value("text", "");
  Xdotool({"key", "Return"});
  const std::string shown = *ftpaths::ShownLocalPath(dir_ + "/sub") + "\\";
  ASSERT_TRUE(uitest::Eventually([&] { return Get(dialog, kLocalPath).value("text", "") == shown; }))
      << Get(dialog, kLocalPath).value("text", "");
  EXPECT_EQ(LocalNames(dialog), (std::vector<std::string>{"[ .. ]", "[ inner ]", "a.txt"}));
  EXPECT_EQ(Get(dialog, kLocalStatus).value("text", ""), " > 2 File(s)/Folder(s)");
  EXPECT_TRUE(uitest::Eventually([&] { return ScreenMatchesPicture(dialog); })) << "the listing is on the screen";
}

// A real double-click (the X double-click of two presses) on a folder row lists that folder; the
// drive list, opened and chosen by keys, lists the drive's root.
TEST_F(ViewerFileTransferOnX, ADoubleClickOnAFolderRowListsItAndADriveIsChosenByKeys) {
  if (!Begin(true, 1024, 768)) {
    if (skipped_) GTEST_SKIP() << "Xvfb is not installed";
    FAIL() << "no display";
  }
  automation_ = testsupport::StartOwnAutomation();
  ASSERT_NE(automation_, nullptr);
  WriteFile(dir_ + "/sub/a.txt", "abc");
  WriteFile(dir_ + "/sub/inner/b.txt", "b");
  FtSession s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Open());
  const win::HWND dialog = Shown(" File Transfer with <files>  -  Halvek Remote");
  ASSERT_NE(dialog, nullptr);
  // Each row's icon: a drive, folders (the special ones too), files.
  const json opened = Get(dialog, kLocalList);
  ASSERT_EQ(opened.value("rows", json::array()).size(), 4u) << opened.dump();
  EXPECT_EQ(opened["images"], json::array({2, 0, 0, 0}));
  Click(CentreOf(win::GetDlgItem(dialog, kLocalPath)));
  Xdotool({"type", "--delay", "1", dir_ + "/sub"});
  Xdotool({"key", "Return"});
  ASSERT_TRUE(uitest::Eventually(
      [&] { return LocalNames(dialog) == std::vector<std::string>{"[ .. ]", "[ inner ]", "a.txt"}; }));
  EXPECT_EQ(Get(dialog, kLocalList)["images"], json::array({0, 0, 1}));

  // The second row's middle, below the headings.
  win::RECT r;
  win::GetLayerWindowRect(win::GetDlgItem(dialog, kLocalList), &r);
  const int y = r.top + win::detail::kBoxInset + win::detail::kRowHeight + win::detail::kRowHeight + win::detail::kRowHeight / 2;
  // The icons on the screen: the folder's yellow on the folder rows, none on the file's row.
  auto yellowIn = [&](int row) {
    const int top = r.top + win::detail::kBoxInset + (row + 1) * win::detail::kRowHeight;
    for (int py = top; py < top + win::detail::kRowHeight; ++py)
      for (int px = r.left; px < r.left + 24; ++px)
        if (PixelAt(win::POINT{px, py}) == 0xF2C14E) return true;
    return false;
  };
  EXPECT_TRUE(uitest::Eventually([&] { return yellowIn(0) && yellowIn(1); }));
  EXPECT_FALSE(yellowIn(2));
  Xdotool({"mousemove", std::to_string(r.left + 30), std::to_string(y)});
  Xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  const std::string inner = *ftpaths::ShownLocalPath(dir_ + "/sub/inner") + "\\";
  ASSERT_TRUE(uitest::Eventually([&] { return Get(dialog, kLocalPath).value("text", "") == inner; }))
      << Get(dialog, kLocalPath).value("text", "");
  EXPECT_EQ(LocalNames(dialog), (std::vector<std::string>{"[ .. ]", "b.txt"}));
  EXPECT_TRUE(uitest::Eventually([&] { return ScreenMatchesPicture(dialog); }));

  // The drive list: focused by a click that opens it, closed, then opened and chosen by keys.
  const win::HWND drives = win::GetDlgItem(dialog, kLocalDrives);
  Click(CentreOf(drives));
  ASSERT_TRUE(uitest::Eventually([&] { return Get(dialog, kLocalDrives).value("dropped", false); }));
  Xdotool({"key", "Escape"});
  ASSERT_TRUE(uitest::Eventually([&] { return !Get(dialog, kLocalDrives).value("dropped", true); }));
  EXPECT_EQ(Get(dialog, kLocalPath).value("text", ""), inner);  // nothing chosen
  Xdotool({"key", "--delay", "40", "alt+Down", "End", "Home", "Return"});
  ASSERT_TRUE(uitest::Eventually([&] { return Get(dialog, kLocalPath).value("text", "") == "C:\\"; }))
      << Get(dialog, kLocalPath).value("text", "");
  EXPECT_FALSE(Get(dialog, kLocalDrives).value("dropped", true));
  const std::vector<std::string> root = LocalNames(dialog);
  EXPECT_NE(std::find(root.begin(), root.end(), "[ tmp ]"), root.end());
}

}  // namespace
