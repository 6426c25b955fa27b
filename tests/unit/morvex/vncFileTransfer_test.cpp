// The served side's file transfer end to end: a real server and protocol thread, a byte-exact
// viewer on loopback TCP speaking message 7 (also a hostile one), temporary trees, a scripted
// served user, and, as root, a test user whose identity the transfer takes.
#include "morvex/vncFileTransfer.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "desktop_test_support.h"
#include "morvex/ProcessMode.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "rfb/FileTransferMsg.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"
#include "server_test_support.h"
#include "socket_test_support.h"
#include "tests/unit/win/sys/TestUser.h"
#include "win/core/Clock.h"
#include "win/sys/Sessions.h"
#include "win/sys/UserFolders.h"

namespace {

namespace ft = rfb::ft;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using socktest::ReadRaw;
using socktest::WriteRaw;
using Answer = vncFileTransferUi::Answer;

Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }
std::uint32_t GetU32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
// The wire form of a local path: drive C: over "/".
std::string Wire(const std::string& native) {
  std::string out = "C:";
  for (char c : native) out.push_back(c == '/' ? '\\' : c);
  return out;
}

// The served user, scripted: answers in order (then No), and what was asked and logged.
class ScriptedUi : public vncFileTransferUi {
 public:
  int AskAccess(vncClient& client, int seconds, bool acceptOnTimeout) override {
    std::lock_guard<std::mutex> g(m_);
    asked_.push_back("access " + std::to_string(seconds) + (acceptOnTimeout ? " accept" : " reject"));
    lockHeldWhileAsking_ = lockHeldWhileAsking_ || client.RegionLock().HeldByMe();
    return access;
  }
  Answer AskOperation(vncClient& client, const std::string& text) override {
    std::lock_guard<std::mutex> g(m_);
    asked_.push_back(text);
    lockHeldWhileAsking_ = lockHeldWhileAsking_ || client.RegionLock().HeldByMe();
    if (answers_.empty()) return Answer::No;
    const Answer a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void Opened(vncClient&, vncFileTransfer& t) override {
    std::lock_guard<std::mutex> g(m_);
    transfer_ = &t;
  }
  // A session event as vncClient::LogSessionEvent hands it on ("hh:mm:ss: text\r\n").
  void AddEvent(const std::string& line) {
    std::string text = line.size() > 10 && line[2] == ':' && line[5] == ':' ? line.substr(10) : line;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(text);
  }
  void Closed(vncClient&) override {
    std::lock_guard<std::mutex> g(m_);
    transfer_ = nullptr;
  }

  void Reset(int accessAnswer, std::deque<Answer> answers) {
    std::lock_guard<std::mutex> g(m_);
    access = accessAnswer;
    answers_ = std::move(answers);
    asked_.clear();
    events_.clear();
    lockHeldWhileAsking_ = false;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> g(m_);
    return asked_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  bool LockHeldWhileAsking() {
    std::lock_guard<std::mutex> g(m_);
    return lockHeldWhileAsking_;
  }
  vncFileTransfer* Transfer() {
    std::lock_guard<std::mutex> g(m_);
    return transfer_;
  }

  std::atomic<int> access{1};

 private:
  std::mutex m_;
  std::deque<Answer> answers_;
  std::vector<std::string> asked_, events_;
  bool lockHeldWhileAsking_ = false;
  vncFileTransfer* transfer_ = nullptr;
};

class FtHooks : public vncServerOnlyHooks {
 public:
  std::string LocalAddressList() override { return "127.0.0.1"; }
  int AskFileTransfer(vncClient& c) override { return transfers.AskFileTransfer(c); }
  bool HandleFileTransfer(vncClient& c, const vncFileTransferHeader& h, vncPayload& p, bool permitted) override {
    return transfers.HandleFileTransfer(c, h, p, permitted);
  }
  void FinishFileTransfers(vncClient& c) override { transfers.FinishFileTransfers(c); }
  void ReleaseFileTransferUser(vncClient& c) override { transfers.ReleaseFileTransferUser(c); }
  void SessionEvent(vncClient&, const std::string& line) override { ui.AddEvent(line); }

  ScriptedUi ui;
  vncFileTransfers transfers{ui};
};

// Detached protocol threads may call the hooks after a test's objects are gone: these live on.
FtHooks& Hooks() {
  static FtHooks* hooks = new FtHooks;
  return *hooks;
}

// The layer's machine-wide state in a folder of the test's own.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/hvk-ftroot-XXXXXX";
    path_ = mkdtemp(tmpl);
    fs::permissions(path_, fs::perms(0755));
    setenv("HALVEK_ROOT", path_.c_str(), 1);
    unsetenv("HALVEK_SESSION");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    unsetenv("HALVEK_ROOT");
  }

 private:
  std::string path_;
};

// Threads of this process whose file-system identity is the account's.
int ThreadsActingAs(std::uint32_t uid) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      std::uint32_t real = 0, effective = 0, saved = 0, fsuid = 0;
      if (ids >> real >> effective >> saved >> fsuid && fsuid == uid) ++n;
    }
  }
  return n;
}

// The service's view of the console: a session table with the test user on it, service mode.
class ServiceWithUser {
 public:
  explicit ServiceWithUser(const systest::TestUser& user) {
    win::SessionTable table;
    table.console = 1;
    table.sessions = {{1, true, user.Uid(), user.Name()}};
    ok_ = win::WriteSessionTable(table) == 0u;
    SetServiceProcess(true);
  }
  ~ServiceWithUser() { SetServiceProcess(false); }
  bool Ok() const { return ok_; }

 private:
  TempRoot root_;
  bool ok_ = false;
};

// One message from the served side: its header, its data and any trailing high size word.
struct Msg {
  ft::Header h;
  Bytes data;
  Bytes trailing;
  bool ok = false;
};

class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    Hooks().ui.Reset(1, {});
    SetClientHooks(&Hooks());
    vncClientThread::Install(server);
    server.SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
    server.SetFileTransferMode(1);
    char tmpl[] = "/tmp/hvk-ft-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::permissions(dir, fs::perms(0755));
  }
  void TearDown() override {
    server.KillAuthClients();
    server.KillUnauthClients();
    EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() + server.UnauthClientCount() == 0; }));
    SetClientHooks(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Plays a viewer of this system up to the end of the opening values.
  void Open(std::uint8_t kind = 0x83) {
    peer = servertest::Connect(server);
    fd = peer.fd.Get();
    ASSERT_EQ(ReadRaw(fd, 12), Text("RFB 003.236\n"));
    ASSERT_TRUE(WriteRaw(fd, Text("RFB 003.236\n")));
    ASSERT_EQ(ReadRaw(fd, 4), (Bytes{0, 0, 0, rfb::SecTypeVncAuth}));
    Bytes challenge = ReadRaw(fd, 16);
    ASSERT_EQ(challenge.size(), 16u);
    rfb::EncryptChallenge(challenge.data(), server.SessionPassword().c_str());
    ASSERT_TRUE(WriteRaw(fd, challenge));
    ASSERT_EQ(ReadRaw(fd, 4), (Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(WriteRaw(fd, {1}));
    ASSERT_TRUE(WriteRaw(fd, {140, kind, 0, 0}));
    const Bytes init = ReadRaw(fd, 24);
    ASSERT_EQ(init.size(), 24u);
    ReadRaw(fd, GetU32(init, 20));
    const Bytes head = ReadRaw(fd, 8);
    ASSERT_EQ(head.size(), 8u);
    ASSERT_EQ(head[0], rfb::HalvekInfoMessage);
    ReadRaw(fd, GetU32(head, 4));
  }

  void Send(const Bytes& m) { ASSERT_TRUE(WriteRaw(fd, m)); }

  // The next file-transfer message (the support notices of other modules are passed over).
  Msg Read(int limitMs = 10000) {
    for (int skipped = 0; skipped < 16; ++skipped) {
      Msg m;
      const Bytes h = ReadRaw(fd, rfb::sz_FileTransferMsg, std::chrono::milliseconds(limitMs));
      if (h.size() != rfb::sz_FileTransferMsg || h[0] != rfb::FileTransferMsg) return m;
      m.h = ft::Header::Parse(std::span<const std::uint8_t, rfb::sz_FileTransferMsg>(h.data(), h.size()));
      m.data = ReadRaw(fd, ft::DataBytes(m.h));
      if (m.data.size() != ft::DataBytes(m.h)) return m;
      const std::size_t t = ft::TrailingBytes(m.h, ft::Dir::ToViewer);
      m.trailing = ReadRaw(fd, t);
      m.ok = m.trailing.size() == t;
      if (m.h.contentType < rfb::FtPasteFolderRequest) return m;
    }
    return {};
  }
  // Nothing arrives for a short while.
  bool Quiet() { return !socktest::Readable(fd, 300); }
  // The session still answers: the access question gets its answer.
  void ExpectAlive() {
    Send(ft::EncodeAbort(ft::kAccessQuestion));
    const Msg m = Read();
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.h.contentType, rfb::FtAccess);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A listing: its path packet's text and the names of its records, up to its end.
  std::pair<std::string, std::vector<std::string>> List(const std::string& request) {
    Send(ft::EncodeDirRequest(request));
    Msg m = Read();
    std::pair<std::string, std::vector<std::string>> out;
    if (!m.ok) return out;
    out.first.assign(m.data.begin(), m.data.end());
    for (int i = 0; i < 100; ++i) {
      m = Read();
      if (!m.ok || m.h.contentType != rfb::FtDirPacket || m.h.OneByteParam() == ft::kDirEnd) break;
      ft::DirEntry e;
      ft::DecodeDirRecord(m.data, e);
      out.second.push_back(e.name);
    }
    std::sort(out.second.begin(), out.second.end());
    return out;
  }

  // An upload of data to path; the answers up to content 9 (and any checksum list before it).
  struct Offer {
    Msg checksums, accept;
  };
  Offer OfferUpload(const std::string& path, std::uint64_t size) {
    Send(*ft::EncodeUploadOffer(path + ",03/07/2024 14:05", size));
    Offer o;
    Msg m = Read();
    if (m.ok && m.h.contentType == rfb::FtChecksums) {
      o.checksums = m;
      m = Read();
    }
    o.accept = m;
    return o;
  }
  void SendBlocks(const Bytes& data, bool zlib, const std::vector<std::uint32_t>& words = {}) {
    for (std::size_t at = 0, i = 0; at < data.size(); at += ft::kBlockSize, ++i) {
      const std::size_t n = std::min<std::size_t>(ft::kBlockSize, data.size() - at);
      std::optional<std::uint32_t> w;
      if (i < words.size()) w = words[i];
      Send(*ft::EncodeBlock({data.data() + at, n}, zlib, w));
    }
  }

  vncServer server;
  servertest::Peer peer;
  int fd = -1;
  std::string dir;
};

TEST_F(FileTransfer, AccessDrivesAndListings) {
  Open();
  ExpectAlive();
  Send(ft::EncodeDriveRequest());
  Msg m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.contentType, rfb::FtDirPacket);
  EXPECT_EQ(m.h.OneByteParam(), ft::kDirDriveList);
  EXPECT_EQ(m.data, (Bytes{'C', ':', 'l', 0}));

  fs::create_directory(dir + "/sub");
  WriteFile(dir + "/a.txt", Bytes(5000, 'a'));
  WriteFile(dir + "/bad\\name", {1});  // no single path element on the viewer's side
  Send(ft::EncodeDirRequest(Wire(dir) + "\\"));
  m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(std::string(m.data.begin(), m.data.end()), Wire(dir) + "\\");
  std::map<std::string, ft::DirEntry> seen;
  for (int i = 0; i < 10; ++i) {
    m = Read();
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.h.contentType, rfb::FtDirPacket);
    if (m.h.OneByteParam() == ft::kDirEnd) break;
    ft::DirEntry e;
    const ft::RecordStatus st = ft::DecodeDirRecord(m.data, e);
    EXPECT_TRUE(st == ft::RecordStatus::Ok || st == ft::RecordStatus::Parent) << e.name;
    seen[e.name] = e;
  }
  EXPECT_EQ(m.h.OneByteParam(), ft::kDirEnd);
  EXPECT_EQ(m.data.size(), 0u);
  ASSERT_EQ(seen.size(), 3u) << "'..', 'a.txt' and 'sub'; the name with '\\' left out";
  EXPECT_TRUE(seen[".."].IsDirectory());
  EXPECT_TRUE(seen["sub"].IsDirectory());
  EXPECT_EQ(seen["a.txt"].size, 5000u);
  EXPECT_FALSE(seen["a.txt"].IsDirectory());

  Send(ft::EncodeDirRequest(Wire(dir) + "\\missing\\"));
  m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.OneByteParam(), ft::kDirData);
  EXPECT_EQ(m.data.size(), 0u) << "a folder that cannot be listed: one empty packet";
  EXPECT_TRUE(Quiet());
  const auto events = Hooks().ui.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "display directory " + Wire(dir) + "\\"), 1) << events.size();
}

// "Network Favorites" lists the shares the user's desktop has mounted (a gvfs mount set up as the
// viewer's tests do), each a folder the viewer goes into; none mounted gives an empty listing.
TEST_F(FileTransfer, NetworkFavoritesListsTheDesktopsSharesAsFolders) {
  const std::string home = dir + "/home", run = dir + "/run";
  const std::string share = run + "/gvfs/smb-share:server=nas,share=fotos";
  fs::create_directories(share + "/2024");
  WriteFile(share + "/playa.jpg", Bytes(300, 'p'));
  fs::create_directories(home);
  const char* oldHome = std::getenv("HOME");
  const std::string keptHome = oldHome != nullptr ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  Open();
  ExpectAlive();
  // The listing's entries by name; its path in shown.
  auto list = [&](const std::string& request, std::string& shown) {
    std::map<std::string, ft::DirEntry> seen;
    Send(ft::EncodeDirRequest(request));
    Msg m = Read();
    if (!m.ok || m.data.empty()) return seen;
    shown.assign(m.data.begin(), m.data.end());
    for (int i = 0; i < 300; ++i) {
      m = Read();
      if (!m.ok || m.h.OneByteParam() == ft::kDirEnd) break;
      ft::DirEntry e;
      ft::DecodeDirRecord(m.data, e);
      seen[e.name] = e;
    }
    return seen;
  };
  std::string shown;
  auto places = list("Network Favorites", shown);
  ASSERT_EQ(places.count("smb-share_server=nas,share=fotos"), 1u) << shown;
  EXPECT_TRUE(places["smb-share_server=nas,share=fotos"].IsDirectory());
  // This machine's own network mounts may be there too; nothing else is.
  const std::size_t mounts = win::ListNetworkShares("/proc/self/mounts", "").size();
  EXPECT_EQ(places.size(), 2u + mounts) << "the share, '..' and the machine's network mounts";

  // Into the share through the path the listing gave.
  std::string inside;
  auto files = list(shown + "smb-share_server=nas,share=fotos\\", inside);
  EXPECT_EQ(files.count("2024"), 1u);
  ASSERT_EQ(files.count("playa.jpg"), 1u);
  EXPECT_EQ(files["playa.jpg"].size, 300u);

  // Unmounted: it goes from the listing.
  fs::remove_all(run + "/gvfs");
  places = list("Network Favorites", shown);
  EXPECT_EQ(places.count("smb-share_server=nas,share=fotos"), 0u);
  setenv("HOME", keptHome.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(FileTransfer, DownloadsInBlocksWithResumeByChecksums) {
  Open();
  const Bytes content = socktest::Pattern(2 * ft::kBlockSize + 100, 7);
  WriteFile(dir + "/f.bin", content);
  struct Case {
    const char* name;
    std::size_t size;
    bool zlib;
    bool resume;  // the viewer holds the first block already
  };
  const Case cases[] = {{"empty", 0, false, false},
                        {"exactly one block", ft::kBlockSize, false, false},
                        {"three blocks zlib", content.size(), true, false},
                        {"resume", content.size(), false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file(content.begin(), content.begin() + long(c.size));
    WriteFile(dir + "/f.bin", file);
    Send(ft::EncodeFileRequest(Wire(dir) + "\\f.bin", c.zlib));
    Msg m = Read();
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.h.contentType, rfb::FtFileHeader);
    ASSERT_EQ(m.h.size, std::int32_t(c.size));
    const auto a = ft::ParseAnnouncement(m.data);
    ASSERT_TRUE(a && a->date);
    EXPECT_EQ(a->path, Wire(dir) + "\\f.bin");
    EXPECT_EQ(m.trailing, (Bytes{0, 0, 0, 0}));
    if (c.resume) {
      const std::uint32_t words[] = {ft::BlockChecksum({file.data(), ft::kBlockSize}), 12345, 0};
      Send(ft::EncodeChecksums(words, 1036));
    }
    Send(ft::EncodeFileAnswer(true, c.size));
    Bytes got;
    int unchanged = 0;
    for (int i = 0; i < 10; ++i) {
      m = Read();
      ASSERT_TRUE(m.ok);
      if (m.h.contentType == rfb::FtEndOfFile) break;
      ASSERT_EQ(m.h.contentType, rfb::FtFilePacket);
      if (m.h.size == ft::kBlockUnchanged) {
        ++unchanged;
        got.insert(got.end(), file.begin() + long(got.size()), file.begin() + long(got.size() + m.h.length));
      } else if (m.h.size == ft::kBlockZlib) {
        auto plain = ft::InflateBlock(m.data, ft::kBlockSize);
        ASSERT_TRUE(plain);
        got.insert(got.end(), plain->begin(), plain->end());
      } else {
        got.insert(got.end(), m.data.begin(), m.data.end());
      }
    }
    EXPECT_EQ(m.h.contentType, rfb::FtEndOfFile);
    EXPECT_EQ(got, file);
    EXPECT_EQ(unchanged, c.resume ? 1 : 0);
  }
  // A file that cannot be opened: -1, the path without a date, no high size word.
  Send(ft::EncodeFileRequest(Wire(dir) + "\\nothing", false));
  Msg m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.size, rfb::FtRefused);
  EXPECT_EQ(std::string(m.data.begin(), m.data.end()), Wire(dir) + "\\nothing");
  EXPECT_TRUE(m.trailing.empty());
  EXPECT_TRUE(Quiet());
}

TEST_F(FileTransfer, ViewerAbortStopsADownloadWithContent7) {
  Open();
  WriteFile(dir + "/big.bin", socktest::Pattern(400 * ft::kBlockSize, 3));
  Send(ft::EncodeFileRequest(Wire(dir) + "\\big.bin", false));
  ASSERT_TRUE(Read().ok);
  Send(ft::EncodeFileAnswer(true, 400 * ft::kBlockSize));
  ASSERT_EQ(Read().h.contentType, rfb::FtFilePacket);
  Send(ft::EncodeAbort());
  Msg m;
  for (int i = 0; i < 500; ++i) {
    m = Read();
    if (!m.ok || m.h.contentType != rfb::FtFilePacket) break;
  }
  EXPECT_EQ(m.h.contentType, rfb::FtAbort);
  EXPECT_TRUE(Quiet());
  ExpectAlive();
}

// A viewer that reads no more leaves a block stuck in a send under the update lock; the session's
// end must not wait for it.
TEST_F(FileTransfer, SessionEndsWhileADownloadIsStuckInASend) {
  Open();
  WriteFile(dir + "/big.bin", {});
  fs::resize_file(dir + "/big.bin", 1ull << 30);  // sparse: quick to read, far more than the buffers hold
  Send(ft::EncodeFileRequest(Wire(dir) + "\\big.bin", false));
  ASSERT_TRUE(Read().ok);
  Send(ft::EncodeFileAnswer(true, 1ull << 30));
  ASSERT_EQ(Read().h.contentType, rfb::FtFilePacket);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the socket's buffers fill up
  Send({0xFF});  // no such message: the session ends
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
}

// A FIFO without a writer, a device and a folder are never opened in a way that blocks the
// session (it holds the update lock) nor streamed: each is refused at once.
TEST_F(FileTransfer, FifosDevicesAndFoldersAreRefusedAtOnce) {
  Open();
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
  fs::create_directory(dir + "/sub");
  for (const std::string& native : {dir + "/pipe", std::string("/dev/zero"), dir + "/sub"}) {
    SCOPED_TRACE(native);
    Send(ft::EncodeFileRequest(Wire(native), false));
    const Msg m = Read(3000);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.h.contentType, rfb::FtFileHeader);
    EXPECT_EQ(m.h.size, rfb::FtRefused);
  }
  const Offer o = OfferUpload(Wire(dir) + "\\pipe", 10);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_EQ(o.accept.h.contentType, rfb::FtAcceptHeader);
  EXPECT_EQ(o.accept.h.size, rfb::FtRefused);
  ExpectAlive();
  // Listed, the FIFO would pass for an empty file: it is left out.
  EXPECT_EQ(List(Wire(dir) + "\\").second, (std::vector<std::string>{"..", "sub"}));
}

TEST_F(FileTransfer, UploadsNewAndOverExistingFilesWithResume) {
  Open();
  const Bytes data = socktest::Pattern(3 * ft::kBlockSize + 17, 9);
  // A new file: no checksums, written in place, dated.
  Offer o = OfferUpload(Wire(dir) + "\\new.bin", data.size());
  ASSERT_TRUE(o.accept.ok);
  EXPECT_FALSE(o.checksums.ok);
  EXPECT_EQ(o.accept.h.contentType, rfb::FtAcceptHeader);
  EXPECT_EQ(o.accept.h.size, 0);
  EXPECT_EQ(std::string(o.accept.data.begin(), o.accept.data.end()), Wire(dir) + "\\new.bin");
  SendBlocks(data, true);
  Send(ft::EncodeEndOfFile());
  ExpectAlive();
  EXPECT_EQ(ReadFile(dir + "/new.bin"), data);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, ft::UnixFromDate({2024, 3, 7, 14, 5}));

  // Over the existing file: checksums of what is there first, unchanged blocks taken from it.
  Bytes changed = data;
  changed[ft::kBlockSize + 5] ^= 0xFF;
  o = OfferUpload(Wire(dir) + "\\new.bin", changed.size());
  ASSERT_TRUE(o.checksums.ok);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_EQ(o.accept.h.size, 0);
  const auto words = ft::DecodeChecksums(o.checksums.data);
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 4u);
  SendBlocks(changed, false, *words);
  Send(ft::EncodeEndOfFile());
  ExpectAlive();
  EXPECT_EQ(ReadFile(dir + "/new.bin"), changed);
  EXPECT_EQ(Names(), (std::vector<std::string>{"new.bin"})) << "no temporary file is left";

  // Stopped by the viewer half-way over the existing file: the old copy stays whole.
  o = OfferUpload(Wire(dir) + "\\new.bin", data.size());
  ASSERT_TRUE(o.accept.ok);
  Send(*ft::EncodeBlock({data.data(), ft::kBlockSize}, false, std::nullopt));
  Send(ft::EncodeAbort());
  ExpectAlive();
  EXPECT_EQ(ReadFile(dir + "/new.bin"), changed);
  EXPECT_EQ(Names(), (std::vector<std::string>{".new.bin.halvek-part", "new.bin"})) << "the part stays beside it";

  // Stopped half-way into a new file: the part stays for a resume, never under the file's name.
  o = OfferUpload(Wire(dir) + "\\part.bin", data.size());
  ASSERT_TRUE(o.accept.ok);
  Send(*ft::EncodeBlock({data.data(), ft::kBlockSize}, false, std::nullopt));
  Send(ft::EncodeAbort());
  ExpectAlive();
  EXPECT_EQ(ReadFile(dir + "/.part.bin.halvek-part"), Bytes(data.begin(), data.begin() + ft::kBlockSize));
  EXPECT_FALSE(fs::exists(dir + "/part.bin"));
}

// An upload cut by the session's end leaves a partial file that never passes for the finished
// one: not under the target's name, nor with its date. Sent again, it resumes from that part.
TEST_F(FileTransfer, AnUploadCutByTheSessionsEndIsResumedFromItsPartialFile) {
  Open();
  const Bytes data = socktest::Pattern(4 * ft::kBlockSize + 100, 5);
  const std::int64_t date = ft::UnixFromDate({2024, 3, 7, 14, 5});
  Offer o = OfferUpload(Wire(dir) + "\\new.bin", data.size());
  ASSERT_TRUE(o.accept.ok);
  EXPECT_FALSE(o.checksums.ok);
  EXPECT_EQ(o.accept.h.size, 0);
  SendBlocks(Bytes(data.begin(), data.begin() + 2 * ft::kBlockSize), false);
  const std::string part = dir + "/.new.bin.halvek-part";
  ASSERT_TRUE(servertest::WaitUntil([&] { return ReadFile(part).size() == 2 * ft::kBlockSize; }));
  server.KillAuthClients();
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  EXPECT_FALSE(fs::exists(dir + "/new.bin")) << "nothing under the target's name";
  EXPECT_EQ(ReadFile(part), Bytes(data.begin(), data.begin() + 2 * ft::kBlockSize));
  struct stat st {};
  ASSERT_EQ(stat(part.c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, date) << "a part never carries the finished file's date";

  Open();
  o = OfferUpload(Wire(dir) + "\\new.bin", data.size());
  ASSERT_TRUE(o.checksums.ok) << "the part's checksums";
  const auto words = ft::DecodeChecksums(o.checksums.data);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->size(), 2u);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_EQ(o.accept.h.size, 0);
  SendBlocks(data, false, *words);
  Send(ft::EncodeEndOfFile());
  ExpectAlive();
  EXPECT_EQ(ReadFile(dir + "/new.bin"), data);
  ASSERT_EQ(stat((dir + "/new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, date);
  EXPECT_EQ(Names(), (std::vector<std::string>{"new.bin"}));

  // A link planted under a partial file's name is not followed: that upload is refused.
  WriteFile(dir + "/outside.txt", Text("keep"));
  fs::create_symlink(dir + "/outside.txt", dir + "/.linked.bin.halvek-part");
  o = OfferUpload(Wire(dir) + "\\linked.bin", 3);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_EQ(o.accept.h.size, rfb::FtRefused);
  EXPECT_FALSE(o.checksums.ok);
  EXPECT_EQ(ReadFile(dir + "/outside.txt"), Text("keep"));
}

// A download whose announcement the viewer never answered (its window closed) is given up by the
// next message, which is answered as when nothing runs: the reopened window's access question,
// or the abort the closing window sent.
TEST_F(FileTransfer, AnAnnouncedDownloadGivenUpLeavesTheNextMessageAnswered) {
  Open();
  WriteFile(dir + "/a.bin", Bytes(100, 'a'));
  Send(ft::EncodeFileRequest(Wire(dir) + "\\a.bin", false));
  Msg m = Read();
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.h.contentType, rfb::FtFileHeader);
  EXPECT_EQ(m.h.size, 100);
  ExpectAlive();
  Send(ft::EncodeFileRequest(Wire(dir) + "\\a.bin", false));
  ASSERT_EQ(Read().h.contentType, rfb::FtFileHeader);
  Send(ft::EncodeAbort());
  m = Read(3000);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.contentType, rfb::FtAbort);
  EXPECT_EQ(m.h.size, rfb::FtRefused);
  Send(ft::EncodeFileAnswer(true, 100));  // too late: the file is no longer held
  EXPECT_TRUE(Quiet());
  ExpectAlive();
}

// Folders are listed by the path the viewer typed, as this machine writes it too, up to the
// longest path a listing request may carry; uploads take the same paths.
TEST_F(FileTransfer, PathsAsThisMachineWritesThemAndUpToTheRequestLimit) {
  Open();
  std::string deep = dir;
  while (Wire(deep).size() + 31 <= ft::kMaxDirPath) deep += "/" + std::string(29, 'n');
  fs::create_directories(deep);
  WriteFile(deep + "/x.txt", {1});
  ASSERT_LE(Wire(deep).size() + 1, ft::kMaxDirPath);
  ASSERT_GT(Wire(deep).size() + 1, ft::kMaxDirPath - 31);
  for (const std::string& request : {Wire(deep) + "\\", deep + "/", deep, deep + "/\\"}) {
    SCOPED_TRACE(request);
    const auto listing = List(request);
    EXPECT_EQ(listing.first, Wire(deep) + "\\");
    EXPECT_EQ(listing.second, (std::vector<std::string>{"..", "x.txt"}));
  }
  const Offer o = OfferUpload(dir + "/up.txt", 3);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_EQ(o.accept.h.size, 0);
  SendBlocks(Bytes{'u', 'p', '!'}, false);
  Send(ft::EncodeEndOfFile());
  ExpectAlive();
  EXPECT_EQ(ReadFile(dir + "/up.txt"), (Bytes{'u', 'p', '!'}));
}

TEST_F(FileTransfer, AnUploadTheServedSideAbortsIsReportedAsFailed) {
  Open();
  const Bytes old = socktest::Pattern(2 * ft::kBlockSize, 4);
  WriteFile(dir + "/keep.bin", old);
  struct Case {
    const char* name;
    Bytes block;
  };
  Bytes notZlib = ft::Encode(rfb::FtFilePacket, 0, ft::kBlockZlib, Text("not a zlib stream"));
  Bytes overLong = ft::Encode(rfb::FtFilePacket, 0, ft::kBlockPlain, Bytes(ft::kBlockSize + 1, 'x'));
  Bytes unchangedBeyond = ft::Encode(rfb::FtFilePacket, 0, ft::kBlockUnchanged, {});
  unchangedBeyond[11] = 0;
  unchangedBeyond[10] = 0x40;  // 16384: more than a block
  Bytes unchangedNotThere = ft::Encode(rfb::FtFilePacket, 0, ft::kBlockUnchanged, {});
  unchangedNotThere[10] = 0x20;  // 8192, but the old copy has no third block
  const Case cases[] = {{"broken zlib", notZlib},
                        {"block over 8192 bytes", overLong},
                        {"unchanged count over a block", unchangedBeyond},
                        {"unchanged block the old copy does not hold", unchangedNotThere}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool third = c.block == unchangedNotThere;
    Offer o = OfferUpload(Wire(dir) + "\\keep.bin", 3 * ft::kBlockSize);
    ASSERT_TRUE(o.accept.ok);
    ASSERT_EQ(o.accept.h.size, 0);
    if (third) SendBlocks(Bytes(2 * ft::kBlockSize, 'n'), false);
    Send(c.block);
    const Msg m = Read();
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.h.contentType, rfb::FtAbort);
    EXPECT_EQ(m.h.size, rfb::FtRefused) << "failed, never sent";
    Send(ft::EncodeEndOfFile());  // the viewer's end that crossed the abort changes nothing
    ExpectAlive();
    EXPECT_EQ(ReadFile(dir + "/keep.bin"), old);
    // What arrived before the failure stays beside it for a resume; nothing else is left.
    EXPECT_EQ(Names(), third ? (std::vector<std::string>{".keep.bin.halvek-part", "keep.bin"})
                             : (std::vector<std::string>{"keep.bin"}));
  }
}

// A small file system of its own, filled up by an upload that announced less than it sends.
TEST_F(FileTransfer, DiskFullIsReportedAsFailed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string small = dir + "/small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  Open();
  // More than the file system holds is refused before any data moves.
  Offer o = OfferUpload(Wire(small) + "\\huge.bin", 10ull << 20);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_EQ(o.accept.h.size, rfb::FtRefused);
  EXPECT_FALSE(fs::exists(small + "/huge.bin"));
  // An announcement that fits, then more bytes than there is room for.
  o = OfferUpload(Wire(small) + "\\full.bin", 16 * 1024);
  ASSERT_TRUE(o.accept.ok);
  ASSERT_EQ(o.accept.h.size, 0);
  Msg m;
  for (int i = 0; i < 64 && Quiet(); ++i) Send(*ft::EncodeBlock(socktest::Pattern(ft::kBlockSize, i + 1), false, {}));
  m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.contentType, rfb::FtAbort);
  EXPECT_EQ(m.h.size, rfb::FtRefused);
  ExpectAlive();
}

TEST_F(FileTransfer, HostileViewerWritesNothingOutsideItsTarget) {
  Open();
  const std::string outside = dir + "/outside";
  const std::string target = dir + "/target";
  fs::create_directory(target);
  const std::string longName(ft::kMaxFilePath - (Wire(target).size() + 1), 'n');
  struct Case {
    const char* name;
    Bytes message;
    bool answered;  // content 9 with -1; else no answer at all
  };
  const Case cases[] = {
      // The first 324 bytes would name a file: not acted on rather than cut.
      {"offer over 324 bytes", Bytes(), false},
      {"offer with a zero byte", *ft::EncodeUploadOffer(Wire(target) + "\\x" + std::string(1, '\0') + "\\..\\..\\outside", 1), true},
      {"offer with '/'", *ft::EncodeUploadOffer(Wire(target) + "\\a/../../outside", 1), true},
      {"offer off drive C:", *ft::EncodeUploadOffer("D:\\outside", 1), true},
      {"offer of a folder", *ft::EncodeUploadOffer(Wire(target) + "\\", 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = c.message;
    if (m.empty()) m = *ft::EncodeUploadOffer(Wire(target) + "\\" + longName + "x", 1);
    Send(m);
    if (c.answered) {
      const Msg a = Read();
      ASSERT_TRUE(a.ok);
      EXPECT_EQ(a.h.contentType, rfb::FtAcceptHeader);
      EXPECT_EQ(a.h.size, rfb::FtRefused);
    } else {
      EXPECT_TRUE(Quiet());
    }
    ExpectAlive();
  }
  // Over-long paths of every request are not acted on; the session goes on.
  const std::string path261(261, 'p');
  for (const Bytes& m : {ft::EncodeDirRequest("C:\\" + path261), ft::EncodeFileRequest("C:\\" + std::string(330, 'p'), false),
                         ft::EncodeText(rfb::FtCommand, ft::kCmdMkdir, 0, Wire(target) + "\\" + path261),
                         ft::EncodeText(rfb::FtCommand, ft::kCmdRename, 0, Wire(target) + "\\a"),  // no '*'
                         ft::EncodeText(rfb::FtCommand, 3, 0, Wire(target) + "\\a"),               // no such command
                         ft::EncodeChecksums(std::vector<std::uint32_t>(8), 0),  // nothing to resume
                         ft::EncodeFileAnswer(true, 10)}) {                      // nothing announced
    Send(m);
    EXPECT_TRUE(Quiet());
    ExpectAlive();
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"target"}));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(outside));
  // A length the viewer never sends: the session waits for it and ends with the socket.
  Bytes huge = ft::Encode(rfb::FtUploadOffer, 0, 0, {});
  huge[8] = huge[9] = huge[10] = huge[11] = 0xFF;
  Send(huge);
  peer.fd.Reset();
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
}

TEST_F(FileTransfer, CommandsAndTheServedUsersQuestions) {
  server.SetFileTransferMode(2);
  Hooks().ui.Reset(2, {Answer::No, Answer::Yes});  // accepted by the time-out
  Open();
  ExpectAlive();
  EXPECT_EQ(Hooks().ui.Asked(), (std::vector<std::string>{"access 10 reject"}));
  const std::string d = Wire(dir);
  struct Case {
    ft::Command cmd;
    std::uint16_t resultParam;
    bool asked;  // the time-out's acceptance covers everything but deletes
    bool granted;
    std::int32_t size;
  };
  WriteFile(dir + "/f", {1});
  const Case cases[] = {
      {{ft::kCmdMkdir, d + "\\made", ""}, ft::kResMkdir, false, true, 0},
      {{ft::kCmdMkdir, d + "\\made", ""}, ft::kResMkdir, false, true, rfb::FtRefused},  // exists
      {{ft::kCmdRename, d + "\\made", d + "\\moved"}, ft::kResRename, false, true, 0},
      {{ft::kCmdRename, d + "\\f", d + "\\moved"}, ft::kResRename, false, true, rfb::FtRefused},  // no overwrite
      {{ft::kCmdDelete, d + "\\f", ""}, ft::kResDelete, true, false, 0},                // the user says No
      {{ft::kCmdRmdir, d + "\\moved", ""}, ft::kResRmdir, true, true, 0},               // and then Yes
      {{ft::kCmdDelete, d + "\\f", ""}, ft::kResDelete, true, false, 0},                // no answers left: No
  };
  std::size_t asked = Hooks().ui.Asked().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.path + " " + std::to_string(c.cmd.op));
    Send(ft::EncodeCommand(c.cmd));
    const Msg m = Read();
    ASSERT_TRUE(m.ok);
    if (!c.granted) {
      EXPECT_EQ(m.h.contentType, rfb::FtAccess);
      EXPECT_EQ(m.h.size, rfb::FtRefused);
    } else {
      EXPECT_EQ(m.h.contentType, rfb::FtCommandResult);
      EXPECT_EQ(m.h.OneByteParam(), c.resultParam);
      EXPECT_EQ(m.h.size, c.size);
      const Bytes sent = ft::EncodeCommand(c.cmd);
      EXPECT_EQ(m.data, Bytes(sent.begin() + rfb::sz_FileTransferMsg, sent.end())) << "the data echoed";
    }
    const std::size_t now = Hooks().ui.Asked().size();
    EXPECT_EQ(now - asked, c.asked ? 1u : 0u);
    asked = now;
  }
  EXPECT_EQ(Hooks().ui.Asked().back(), "Do you want to allow deletion of\r\n\r\n< " + d + "\\f > ?");
  EXPECT_TRUE(fs::exists(dir + "/f")) << "refused deletes delete nothing";
  EXPECT_FALSE(fs::exists(dir + "/moved"));
  EXPECT_FALSE(Hooks().ui.LockHeldWhileAsking()) << "the questions are asked without the update lock";
}

TEST_F(FileTransfer, YesForAllLastsUntilTheLogWindowCloses) {
  server.SetFileTransferMode(2);
  Hooks().ui.Reset(1, {Answer::YesForAll, Answer::Yes});
  Open();
  for (int i = 0; i < 3; ++i) {
    Send(ft::EncodeCommand({ft::kCmdMkdir, Wire(dir) + "\\d" + std::to_string(i), ""}));
    const Msg m = Read();
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.h.contentType, rfb::FtCommandResult);
    if (i == 1) {
      ASSERT_NE(Hooks().ui.Transfer(), nullptr);
      Hooks().ui.Transfer()->ClearAcceptAll();
    }
  }
  EXPECT_EQ(Hooks().ui.Asked().size(), 3u) << "the access, Yes for All, and the question after the window closed";
  // Forbidding a viewer of version 2.0 or later: the next access question is refused, and no
  // request is served.
  const Bytes version = {144, 0, 0, 0, 0, 0, 0, 13, 1, 0, 0, 0, 0, 0, 0, 5, '2', '.', '4', '3', 'b'};
  Send(version);
  ExpectAlive();
  Hooks().ui.Transfer()->Forbid();
  Send(ft::EncodeAbort(ft::kAccessQuestion));
  const Msg m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.contentType, rfb::FtAccess);
  EXPECT_EQ(m.h.size, rfb::FtRefused);
  Send(ft::EncodeDriveRequest());
  EXPECT_TRUE(Quiet());
  EXPECT_EQ(Hooks().ui.Events().back(), "Filetransfer forbidden!");
  // A viewer that told no version (or one before 2.0) cannot be forbidden: its session ends.
  peer.fd.Reset();
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  Open();
  ExpectAlive();
  ASSERT_NE(Hooks().ui.Transfer(), nullptr);
  Hooks().ui.Transfer()->Forbid();
  EXPECT_TRUE(servertest::PeerClosed(peer));
}

TEST_F(FileTransfer, RefusedAccessInAFileTransferOnlySessionEndsIt) {
  server.SetFileTransferMode(2);
  Hooks().ui.Reset(0, {});
  Open(0x84);
  Send(ft::EncodeAbort(ft::kAccessQuestion));
  EXPECT_TRUE(servertest::PeerClosed(peer));
}

// As root, the transfer acts as the console session's user: root's files stay out of reach and
// what it writes belongs to the user.
TEST_F(FileTransfer, ActsAsTheLoggedOnUser) {
  systest::TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user (useradd)";
  TempRoot root;
  win::SessionTable table;
  table.console = 1;
  table.sessions = {{1, true, user.Uid(), user.Name()}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  struct ServiceMode {
    ServiceMode() { SetServiceProcess(true); }
    ~ServiceMode() { SetServiceProcess(false); }
  } service;
  const std::string mine = dir + "/mine";
  fs::create_directory(mine);
  ASSERT_EQ(::chown(mine.c_str(), user.Uid(), user.Gid()), 0);
  WriteFile(dir + "/secret", Text("root only"));
  ::chmod((dir + "/secret").c_str(), 0600);
  WriteFile(mine + "/rootfile", Text("root's, in the user's folder"));
  ::chmod((mine + "/rootfile").c_str(), 0600);
  Open();

  Send(ft::EncodeFileRequest(Wire(dir) + "\\secret", false));
  Msg m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.contentType, rfb::FtFileHeader);
  EXPECT_EQ(m.h.size, rfb::FtRefused) << "a root-only file cannot be read";

  Send(ft::EncodeCommand({ft::kCmdDelete, Wire(dir) + "\\secret", ""}));
  m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.contentType, rfb::FtCommandResult);
  EXPECT_EQ(m.h.size, rfb::FtRefused) << "nor deleted";
  EXPECT_TRUE(fs::exists(dir + "/secret"));

  Offer o = OfferUpload(Wire(dir) + "\\secret", 3);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_EQ(o.accept.h.size, rfb::FtRefused) << "nor overwritten";
  EXPECT_EQ(ReadFile(dir + "/secret"), Text("root only"));

  o = OfferUpload(Wire(mine) + "\\up.txt", 5);
  ASSERT_TRUE(o.accept.ok);
  ASSERT_EQ(o.accept.h.size, 0);
  SendBlocks(Text("hello"), false);
  Send(ft::EncodeEndOfFile());
  Send(ft::EncodeCommand({ft::kCmdMkdir, Wire(mine) + "\\newdir", ""}));
  m = Read();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.h.size, 0);
  struct stat st {};
  ASSERT_EQ(stat((mine + "/up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid()) << "uploaded files belong to the user";
  EXPECT_EQ(st.st_gid, user.Gid());
  ASSERT_EQ(stat((mine + "/newdir").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid());

  // Over the user's own file the new copy stays the user's; root's file in the user's folder
  // cannot be read (no checksums, refused).
  o = OfferUpload(Wire(mine) + "\\up.txt", 5);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_TRUE(o.checksums.ok);
  ASSERT_EQ(o.accept.h.size, 0);
  SendBlocks(Text("world"), false);
  Send(ft::EncodeEndOfFile());
  o = OfferUpload(Wire(mine) + "\\rootfile", 5);
  ASSERT_TRUE(o.accept.ok);
  EXPECT_FALSE(o.checksums.ok);
  EXPECT_EQ(o.accept.h.size, rfb::FtRefused);
  EXPECT_EQ(ReadFile(mine + "/up.txt"), Text("world"));
  ASSERT_EQ(stat((mine + "/up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid());
  EXPECT_EQ(ReadFile(mine + "/rootfile"), Text("root's, in the user's folder"));
  server.KillAuthClients();
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
}

// The user's identity is given back after any message once the transfer is idle and the identity
// has been held for ten seconds, not only when the next file-transfer message comes.
TEST_F(FileTransfer, TheUsersIdentityIsGivenBackAfterAnyMessageOnceIdleForTenSeconds) {
  systest::TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user (useradd)";
  ServiceWithUser service(user);
  ASSERT_TRUE(service.Ok());
  Open();
  win::FakeClock clock(1000000);
  win::ScopedClock scoped(clock);
  const Bytes pointer = {rfb::PointerEventMsg, 0, 0, 10, 0, 10};

  ExpectAlive();  // a file-transfer message takes the identity on the protocol thread
  ASSERT_TRUE(servertest::WaitUntil([&] { return ThreadsActingAs(user.Uid()) == 1; }));

  clock.Advance(5000);
  Send(pointer);
  ExpectAlive();
  EXPECT_EQ(ThreadsActingAs(user.Uid()), 1) << "held for less than ten seconds: kept";

  clock.Advance(5000);
  Send(pointer);
  EXPECT_TRUE(servertest::WaitUntil([&] { return ThreadsActingAs(user.Uid()) == 0; }, std::chrono::seconds(5)))
      << "a pointer event after ten seconds gives the identity back";

  ExpectAlive();  // taken again for the next transfer
  EXPECT_TRUE(servertest::WaitUntil([&] { return ThreadsActingAs(user.Uid()) == 1; }));
  server.KillAuthClients();
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
}

}  // namespace
