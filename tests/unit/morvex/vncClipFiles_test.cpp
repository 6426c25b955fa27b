// The served half of files through the clipboard, over a real session: the paste folder, the
// paste list put on the served clipboard (hostile names ignored), the clipboard query with its
// limits, offered once, and the 48-hour clean-up that never leaves its folder.
#include "morvex/vncClipFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_test_support.h"
#include "morvex/ClipFilesFolders.h"
#include "morvex/ProcessMode.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncFileTransferFs.h"
#include "morvex/vncServer.h"
#include "rfb/ClipboardFilesMsg.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"
#include "server_test_support.h"
#include "socket_test_support.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/display/Screen.h"
#include "win/sys/FolderTree.h"

// Last: Xlib's macros (None) would break the headers above.
#include "tests/unit/morvex/ClipboardOwner.h"

namespace {

namespace fs = std::filesystem;
namespace cf = rfb::clipfiles;
using Bytes = std::vector<std::uint8_t>;
using socktest::ReadRaw;
using socktest::WriteRaw;

// Reads four bytes, highest first: 00 00 01 02 gives 258. Each byte is widened before the shift so
// that a high bit cannot overflow a signed int. There is no bounds check, so callers make sure of
// the buffer's size first.
std::uint32_t GetU32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
Bytes ToBytes(const std::vector<std::uint8_t>& m) { return m; }

// One file message as the viewer sees it. While ok is false, the other fields hold just their
// defaults, because the read failed or the stream held something else.
struct Reply {
  bool ok = false;
  std::uint8_t param[2] = {};
  std::int32_t size = 0;
  std::string data;
  // The two bytes are joined with the first one highest, so 00 01 reads as 1.
  std::uint16_t Param16() const { return std::uint16_t(param[0] << 8 | param[1]); }
};

// Creates the file or empties an existing one, then fills it with the given number of bytes. The
// temporary stream closes at the end of the statement, so the size is right for the next step.
void Touch(const std::string& path, std::size_t bytes = 0) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'x'); }

// Sets both the access and the modification time. A link gets the time itself and its target is
// left alone. Adding something to a folder renews its time, so call this after the folder is
// filled.
void SetAge(const std::string& path, std::int64_t secondsAgo) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - secondsAgo;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs real sessions against a server whose desktop merely records. A test opens a viewer, puts
// files on the recorded clipboard or sends a message, and reads the answer from the socket. A
// session handles its messages in order, so an answered query also proves that earlier messages
// were handled.
class ClipFilesServed : public ::testing::Test {
 protected:
  // The cache folder is redirected first, so that paste folders and the log land in a temporary
  // directory. The key press is replaced by a counter, so no real keys are sent.
  void SetUp() override {
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    vncClientThread::Install(server_);
    server_.SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
    vncClipFiles::SetPasteKeys([this] { ++presses_; });
  }
  // Sessions must be gone before the key hook and the environment are restored: the hook refers to
  // this fixture, and a session still running could call it or look up the cache folder.
  void TearDown() override {
    server_.KillAuthClients();
    server_.KillUnauthClients();
    EXPECT_TRUE(servertest::WaitUntil([&] { return server_.AuthClientCount() + server_.UnauthClientCount() == 0; }));
    vncClipFiles::SetPasteKeys(nullptr);
    unsetenv("XDG_CACHE_HOME");
  }

  // A viewer of ours through the opening (session kind 0x83, so notices are on).
  servertest::Peer Open() {
    servertest::Peer peer = servertest::Connect(server_);
    const int fd = peer.fd.Get();
    EXPECT_EQ(ReadRaw(fd, 12).size(), 12u);
    // The version answer has the same 12 bytes as the server's greeting.
    EXPECT_TRUE(WriteRaw(fd, Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '2', '3', '6', '\n'}));
    EXPECT_EQ(ReadRaw(fd, 4).size(), 4u);
    Bytes challenge = ReadRaw(fd, 16);
    if (challenge.size() != 16) return peer;
    // The challenge is encrypted in place with the session password and those same 16 bytes are
    // sent back.
    rfb::EncryptChallenge(challenge.data(), server_.SessionPassword().c_str());
    EXPECT_TRUE(WriteRaw(fd, challenge));
    EXPECT_EQ(ReadRaw(fd, 4).size(), 4u);
    EXPECT_TRUE(WriteRaw(fd, Bytes{1}));
    EXPECT_TRUE(WriteRaw(fd, Bytes{140, 0x83, 0, 0}));
    Bytes init = ReadRaw(fd, 24);
    if (init.size() != 24) return peer;
    // The 24 bytes end with the length of the desktop name at offset 20. The name must be read off
    // too, or its bytes would be taken for the next message.
    ReadRaw(fd, GetU32(init, 20));
    Bytes head = ReadRaw(fd, 8);
    // A second block follows, with its length at offset 4. Once it is consumed, the stream stands
    // at the start of the first ordinary message.
    if (head.size() == 8) ReadRaw(fd, GetU32(head, 4));
    return peer;
  }

  // The next message 7 of this content; notices of other contents are passed over.
  static Reply Await(const servertest::Peer& peer, std::uint8_t content) {
    // At most 50 messages are passed over, so a reply that does not come ends in a failed Reply
    // instead of an endless loop.
    for (int i = 0; i < 50; ++i) {
      Bytes h = ReadRaw(peer.fd.Get(), 12);
      if (h.size() != 12 || h[0] != rfb::FileTransferMsg) return {};
      // The 12-byte header holds the message type, the content, two parameter bytes, the size at
      // offset 4 and the data length at offset 8.
      const std::uint32_t length = GetU32(h, 8);
      Bytes data = ReadRaw(peer.fd.Get(), length);
      if (data.size() != length) return {};
      // The skip comes after the data was read. Skipping earlier would leave that data in the
      // stream and the next header would be read from the middle of it.
      if (h[1] != content) continue;
      Reply r;
      r.ok = true;
      r.param[0] = h[2];
      r.param[1] = h[3];
      r.size = std::int32_t(GetU32(h, 4));
      r.data.assign(data.begin(), data.end());
      return r;
    }
    return {};
  }
  static bool Send(const servertest::Peer& peer, std::uint8_t content, std::uint16_t param, std::string_view data = {}) {
    return WriteRaw(peer.fd.Get(), ToBytes(cf::Message(content, param, 0, data)));
  }
  // The pointer is followed without a check, so each test opens a viewer before it asks for the
  // desktop.
  desktoptest::RecordingDesktop& Desktop() { return *desktoptest::Recording(server_.GetDesktopPointer()); }

  // The working folder of this instance, without its last '/'.
  static std::string Work() {
    const std::string path = win::GetTempPath();
    return path.substr(0, path.size() - 1);
  }

  // Declared before the server, so the folders are still there while the server is being
  // destroyed.
  peers::TempDir temp_, cache_;
  vncServer server_;
  // Atomic because the hook counts on another thread while the test reads the value.
  std::atomic<int> presses_{0};
};

TEST_F(ClipFilesServed, PasteFolderAndListReachTheServedClipboard) {
  servertest::Peer peer = Open();
  ASSERT_TRUE(Send(peer, rfb::FtPasteFolderRequest, 0));
  const Reply folder = Await(peer, rfb::FtPasteFolderReply);
  ASSERT_TRUE(folder.ok);
  ASSERT_EQ(folder.size, 0);
  ASSERT_EQ(folder.data.substr(0, 3), "C:\\") << "named as file transfer names paths";
  const std::string native = *ftfs::NativePath(folder.data);
  EXPECT_EQ(fs::path(native).parent_path(), fs::path(Work()) / "HalvekPegar");
  // 8 digits, a dash, 6 digits, a dash and 3 digits make 19 characters.
  EXPECT_EQ(fs::path(native).filename().string().size(), 19u) << "YYYYMMDD-hhmmss-mmm";
  ASSERT_TRUE(fs::is_directory(native));

  // What the uploads left there, and names that would reach outside it.
  Touch(native + "/a.txt");
  fs::create_directory(native + "/dir");
  Touch(temp_.File("outside"));
  // Eight names are sent and two survive: a.txt and dir. The dot names, those with a separator in
  // them, the drive name and the missing file are dropped one by one, without spoiling the rest of
  // the list.
  ASSERT_TRUE(Send(peer, rfb::FtPasteList, 1, "a.txt\n..\n.\ndir\\..\\..\\outside\n../outside\nC:\nmissing\ndir"));
  ASSERT_TRUE(servertest::WaitUntil([&] { return !Desktop().ClipFiles().empty(); }));
  EXPECT_EQ(Desktop().ClipFiles(), (std::vector<std::string>{native + "/a.txt", native + "/dir"}));
  EXPECT_TRUE(servertest::WaitUntil([&] { return presses_ == 1; })) << "the press flag pressed Ctrl+V";

  // Files pasted from the viewer are not offered back to it.
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  const Reply back = Await(peer, rfb::FtClipboardFilesList);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.size, rfb::FtRefused);
  EXPECT_EQ(back.Param16(), cf::kReasonNone);

  // The flag in the 16-bit form (bytes 00 01) is no press; keyboard off: no press either.
  const Bytes bigEndianFlag = {rfb::FileTransferMsg, rfb::FtPasteList, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 'a', '.', 't', 'x', 't'};
  ASSERT_TRUE(WriteRaw(peer.fd.Get(), bigEndianFlag));
  {
    // The pointer from GetClient is good only while the list is locked, so the change is made
    // inside this block. The block ends before the next message, so the session is not held up by
    // the test.
    vncLockGuard list(server_.ClientListLock());
    server_.GetClient(1)->SetKeyboardAllowed(false);
  }
  ASSERT_TRUE(Send(peer, rfb::FtPasteList, 1, "a.txt"));
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  ASSERT_TRUE(Await(peer, rfb::FtClipboardFilesList).ok);  // both lists were handled before it
  EXPECT_EQ(presses_, 1);
  // The last list still replaced the clipboard, which now holds a.txt alone. Turning the keyboard
  // off stops the key press but not the list.
  EXPECT_EQ(Desktop().ClipFiles(), std::vector<std::string>{native + "/a.txt"});
}

TEST_F(ClipFilesServed, RefusedWithoutFileTransfer) {
  server_.SetFileTransferMode(0);
  servertest::Peer peer = Open();
  // A folder that could be offered lies on the clipboard, so the refusal below comes from the
  // transfer mode and not from an empty clipboard.
  Desktop().CopyFiles({temp_.path()});
  ASSERT_TRUE(Send(peer, rfb::FtPasteFolderRequest, 0));
  const Reply folder = Await(peer, rfb::FtPasteFolderReply);
  ASSERT_TRUE(folder.ok);
  EXPECT_EQ(folder.size, rfb::FtRefused);
  EXPECT_TRUE(folder.data.empty());
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  const Reply list = Await(peer, rfb::FtClipboardFilesList);
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.size, rfb::FtRefused);
  EXPECT_EQ(list.Param16(), cf::kReasonNone);
  // Without a paste folder a paste list changes nothing.
  ASSERT_TRUE(Send(peer, rfb::FtPasteList, 1, "x"));
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  // The answer to this query is the sign that the paste list sent before it has been handled.
  // Without it the next two checks could run too early.
  ASSERT_TRUE(Await(peer, rfb::FtClipboardFilesList).ok);
  EXPECT_EQ(Desktop().ClipFiles(), std::vector<std::string>{temp_.path()});
  EXPECT_EQ(presses_, 0);
}

TEST_F(ClipFilesServed, QueryListsTheCopiedTreeOnce) {
  const std::string top = temp_.File("docs");
  fs::create_directories(top + "/sub");
  Touch(top + "/sub/b.bin", 7);
  Touch(top + "/a.txt", 3);
  Touch(temp_.File("single.txt"), 1);
  Touch(temp_.File("secret"));
  fs::create_symlink(temp_.File("secret"), top + "/link");      // links inside are not followed
  ASSERT_EQ(mkfifo((top + "/pipe").c_str(), 0600), 0);           // nor anything but files and folders
  Touch(top + "/back\\slash");                                   // a name the viewer would split
  servertest::Peer peer = Open();
  // The trailing slash must not lose the name: "docs/" is still listed as docs. The root among the
  // other names adds nothing and does not cause a refusal.
  Desktop().CopyFiles({top + "/", temp_.File("single.txt"), "/"});
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  const Reply list = Await(peer, rfb::FtClipboardFilesList);
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.size, 0);
  const cf::ClipboardList parsed = cf::ParseClipboardList(list.data);
  std::vector<std::string> lines;
  for (const cf::ClipboardItem& i : parsed.items)
    lines.push_back((i.folder ? "D " : "F ") + i.relative +
                    (i.folder ? "" : " " + std::to_string(i.size) + " " + *ftfs::NativePath(i.full)));
  // The order in which a folder's entries are read is not fixed, so the lines are sorted before
  // the comparison. The sort hides the order of the list, which is why the raw text is checked
  // separately for the folder coming first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"D docs", "D docs\\sub", "F docs\\a.txt 3 " + top + "/a.txt",
                                             "F docs\\sub\\b.bin 7 " + top + "/sub/b.bin",
                                             "F single.txt 1 " + temp_.File("single.txt")}));
  EXPECT_EQ(list.data.rfind("D\tdocs\n", 0), 0u) << "folders come before their content";
  EXPECT_EQ(parsed.items.size(), cf::ParseClipboardList(list.data).items.size());
  // Two folders and three files make five lines. The link, the pipe and the name with a backslash
  // have left no trace, not even a line the parser would pass over.
  EXPECT_EQ(std::count(list.data.begin(), list.data.end(), '\n'), 5);

  // The same clipboard again: nothing new to offer.
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  const Reply again = Await(peer, rfb::FtClipboardFilesList);
  EXPECT_EQ(again.size, rfb::FtRefused);
  EXPECT_EQ(again.Param16(), cf::kReasonNone);

  // A whole drive (the root) offers nothing.
  Desktop().CopyFiles({"/"});
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  EXPECT_EQ(Await(peer, rfb::FtClipboardFilesList).size, rfb::FtRefused);
}

// Offered once, whether the names come from the served screen's clipboard or, as the service, from
// the user's: the same files copied again give no second offer; changed files or others do.
TEST_F(ClipFilesServed, TheSameFilesCopiedAgainAreOfferedOnlyOnce) {
  struct Case {
    const char* name;
    bool asService;
  };
  for (const Case c : {Case{"the served screen's clipboard", false}, Case{"the user's clipboard, as the service", true}}) {
    SCOPED_TRACE(c.name);
    // Each round uses names of its own, so files offered in the first round cannot affect the
    // second.
    const std::string a = temp_.File(std::string("a-") + (c.asService ? "s" : "d") + ".txt");
    const std::string b = temp_.File(std::string("b-") + (c.asService ? "s" : "d") + ".txt");
    Touch(a, 2);
    Touch(b, 3);
    // Guards the list of names, which the test changes while a session's thread may be reading it.
    std::mutex m;
    std::vector<std::string> users;
    if (c.asService) {
      SetServiceProcess(true);
      vncClipFiles::SetUserReader([&](std::vector<std::string>& names, std::uint32_t& result) {
        std::lock_guard<std::mutex> g(m);
        names = users;
        result = 0;
        return !names.empty();
      });
    }
    auto copy = [&](const std::vector<std::string>& names) {
      if (!c.asService) return Desktop().CopyFiles(names);
      {
        std::lock_guard<std::mutex> g(m);
        users = names;
      }
      Desktop().CopyFiles({});  // the served clipboard changed, without files of its own
    };
    servertest::Peer peer = Open();
    auto offered = [&] {
      EXPECT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
      const Reply r = Await(peer, rfb::FtClipboardFilesList);
      EXPECT_TRUE(r.ok);
      return r.ok && r.size == 0;
    };
    copy({a});
    EXPECT_TRUE(offered());
    copy({a});
    EXPECT_FALSE(offered()) << "the same file copied again";
    EXPECT_FALSE(offered()) << "and asked again";
    // The content and the size of 2 bytes stay as they were; just the time moves. That is enough
    // for the file to count as changed and be offered again.
    SetAge(a, 100);
    copy({a});
    EXPECT_TRUE(offered()) << "the file changed since it was offered";
    copy({a, b});
    EXPECT_TRUE(offered()) << "one more file";
    copy({a, b});
    EXPECT_FALSE(offered());
    // The session ends before the reader is removed, because the reader refers to the mutex and
    // the names of this round, which go away with it.
    server_.KillAuthClients();
    EXPECT_TRUE(servertest::WaitUntil([&] { return server_.AuthClientCount() == 0; }));
    vncClipFiles::SetUserReader(nullptr);
    SetServiceProcess(false);
  }
}

// A changed clipboard on the served display is described in the diagnostic log: who owns it (its
// process and program) and the formats it offers.
TEST_F(ClipFilesServed, AChangedClipboardsOwnerAndFormatsAreLogged) {
  if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
  peers::XvfbServer xvfb(320, 240, 24);
  ASSERT_TRUE(win::UseX11Display(xvfb.display()));
  clipfilestest::ClipboardOwner owner(xvfb.display(), long(getpid()));
  ASSERT_TRUE(owner.Owns());
  // An older log is removed first, so the lines found below were written for this query.
  std::remove(clipfiles::LogPath().c_str());
  servertest::Peer peer = Open();
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  EXPECT_TRUE(Await(peer, rfb::FtClipboardFilesList).ok);
  std::ifstream in(clipfiles::LogPath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("[remoto] portapapeles: suplantando=0 hdrop(suplantado)=0 hdrop(propio)=0"), std::string::npos)
      << log;
  // readlink adds no end mark. The zeroed buffer, with one byte kept back, makes the result a
  // proper string.
  char image[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", image, sizeof image - 1), 0);
  const std::string line = "[remoto] formatos: TARGETS UTF8_STRING text/uri-list | dueno: pid=" +
                           std::to_string(getpid()) + " " + image;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The chosen display holds for the whole process, so it is given back before the Xvfb server of
  // this test goes away.
  win::UseScreen(nullptr);
}

TEST_F(ClipFilesServed, LimitsAnswerReasonOne) {
  // 10001 items: a folder and 10000 files in it.
  const std::string many = temp_.File("many");
  fs::create_directory(many);
  for (int i = 0; i < 10000; ++i) Touch(many + "/f" + std::to_string(i));
  // More than 2 GiB: two sparse files together one byte over.
  const std::string big = temp_.File("big");
  fs::create_directory(big);
  for (const char* n : {"/one", "/two"}) {
    const int fd = open((big + n).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The file named "one" gets 1073741824 bytes and "two" gets one more, 2147483649 together.
    // Each is within the limit alone, and being sparse they take up next to no disk space.
    ASSERT_EQ(ftruncate(fd, n[1] == 'o' ? 1073741824 : 1073741825), 0);
    close(fd);
  }
  // Deeper than 64 levels below the copied folder: never cut without a word.
  std::string deep = temp_.File("deep"), shallow = temp_.File("shallow");
  for (int level = 0; level < 65; ++level) deep += "/d";
  // With 63 folders, bottom.txt lies on level 64 and is still listed. The other chain has a folder
  // on level 65, which refuses the whole copy.
  for (int level = 0; level < 63; ++level) shallow += "/d";
  fs::create_directories(deep);
  fs::create_directories(shallow);
  Touch(deep + "/bottom.txt");
  Touch(shallow + "/bottom.txt");
  servertest::Peer peer = Open();
  struct Case { std::vector<std::string> copied; std::int32_t size; std::uint16_t reason; };
  // The size limit counts the files together, whether they come from one copied folder or are
  // copied by name. So "one" with "two" is refused while "two" alone passes.
  const Case cases[] = {
      {{temp_.File("deep")}, rfb::FtRefused, cf::kReasonTooMuch},
      {{temp_.File("shallow")}, 0, cf::kReasonNone},
      {{many}, rfb::FtRefused, cf::kReasonTooMuch},
      {{big}, rfb::FtRefused, cf::kReasonTooMuch},
      {{big + "/one", big + "/two"}, rfb::FtRefused, cf::kReasonTooMuch},
      {{big + "/two"}, 0, cf::kReasonNone},
      {{many + "/f1", many + "/f2"}, 0, cf::kReasonNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copied.front());
    Desktop().CopyFiles(c.copied);
    ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
    const Reply r = Await(peer, rfb::FtClipboardFilesList);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.Param16(), c.reason);
    // A refusal carries no part of the list, so the viewer cannot mistake a cut list for a full
    // one.
    EXPECT_EQ(r.data.empty(), c.size != 0);
  }
  // 10000 items is still allowed.
  fs::remove(many + "/f0");
  Desktop().CopyFiles({many});
  ASSERT_TRUE(Send(peer, rfb::FtClipboardFilesQuery, 0));
  EXPECT_EQ(Await(peer, rfb::FtClipboardFilesList).size, 0);
}

TEST_F(ClipFilesServed, OverlongPasteListEndsOnlyThatSession) {
  servertest::Peer peer = Open();
  servertest::Peer other = Open();
  Bytes head = cf::Message(rfb::FtPasteList, 1, 0);
  // This is the highest byte of the length, so the header announces 0x7F000000 bytes, which is
  // 2130706432. The session has to end on the header alone, since no data follows.
  head[8] = 0x7F;  // a length of about 2 GiB, never sent
  ASSERT_TRUE(WriteRaw(peer.fd.Get(), head));
  EXPECT_TRUE(servertest::PeerClosed(peer));
  // The second viewer was connected all along. Its answer shows that the server and the other
  // session were not pulled down.
  ASSERT_TRUE(Send(other, rfb::FtClipboardFilesQuery, 0));
  EXPECT_TRUE(Await(other, rfb::FtClipboardFilesList).ok);
}

TEST_F(ClipFilesServed, NoticeOnlyForViewersThatMayCopy) {
  servertest::Peer peer = Open();
  // The notice is raised while transfers are off, and the mode is then turned on again. The mark
  // must be clear afterwards: the notice was dropped, not kept for later.
  server_.SetFileTransferMode(0);
  server_.NotifyClipboardFilesAll();
  server_.SetFileTransferMode(1);
  {
    vncLockGuard list(server_.ClientListLock());
    vncClient* c = server_.GetClient(1);
    // The client list is locked first to keep the client alive, then the client's region lock to
    // read its mark.
    vncLockGuard u(c->RegionLock());
    EXPECT_FALSE(c->Marks().clipFilesPending);
  }
  server_.NotifyClipboardFilesAll();
  EXPECT_TRUE(Await(peer, rfb::FtClipboardHasFiles).ok);
}

TEST(ClipFilesFolders, OldFoldersGoLinksAndTheirTargetsStay) {
  peers::TempDir dir;
  const std::string base = dir.File("base"), outside = dir.File("outside");
  fs::create_directories(base);
  fs::create_directories(outside + "/keep");
  Touch(outside + "/keep/precious.txt");
  const std::int64_t hours = 3600;
  struct Planted { std::string name; std::int64_t age; bool stays; };
  // The ages 47 and 49 hours stand on either side of the 48-hour limit. The other rows are well
  // past it, so what keeps them or removes them is their kind and not their age.
  const Planted planted[] = {
      {"20240101-000000-000", 49 * hours, false},  // old
      {"young", 47 * hours, true},
      {".hidden", 100 * hours, true},              // names beginning with '.' are not ours
      {"linkdir", 100 * hours, true},              // a link to a folder outside
      {"holds-links", 72 * hours, false},          // old, with links inside pointing outside
  };
  fs::create_directories(base + "/20240101-000000-000/deep/er");
  Touch(base + "/20240101-000000-000/deep/er/file");
  // Entries cannot be deleted from a folder without write permission, so the clean-up has to deal
  // with the permission before it can empty this one.
  chmod((base + "/20240101-000000-000/deep").c_str(), 0500);  // a read-only folder still goes
  fs::create_directories(base + "/young");
  fs::create_directories(base + "/.hidden");
  fs::create_directory_symlink(outside, base + "/linkdir");
  fs::create_directories(base + "/holds-links");
  fs::create_directory_symlink(outside + "/keep", base + "/holds-links/to-keep");
  fs::create_symlink(outside + "/keep/precious.txt", base + "/holds-links/to-file");
  // The ages come last, because creating the content above renewed the folders' times. For linkdir
  // the age is set on the link itself.
  for (const Planted& p : planted) SetAge(base + "/" + p.name, p.age);
  EXPECT_EQ(clipfiles::RemoveOldPasteFolders(base, std::chrono::system_clock::now()), 2);
  // symlink_status looks at the link and not at what it points to, so linkdir counts as present by
  // its own entry.
  for (const Planted& p : planted) EXPECT_EQ(fs::exists(fs::symlink_status(base + "/" + p.name)), p.stays) << p.name;
  EXPECT_TRUE(fs::exists(outside + "/keep/precious.txt"));
  EXPECT_TRUE(fs::is_symlink(base + "/linkdir"));
  // An injected clock two days ahead takes the young folder too, never the link or its target.
  EXPECT_EQ(clipfiles::RemoveOldPasteFolders(base, std::chrono::system_clock::now() + std::chrono::hours(2)), 1);
  EXPECT_FALSE(fs::exists(base + "/young"));
  EXPECT_TRUE(fs::exists(outside + "/keep/precious.txt"));
}

TEST(ClipFilesFolders, LogStartsAnewPastItsLimitAndNeverFollowsALink) {
  peers::TempDir dir;
  setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  const std::string log = clipfiles::LogPath();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(fs::path(log).parent_path().parent_path(), dir.path()) << "in this instance's folder of the cache";
  EXPECT_EQ(fs::path(log).filename(), "halvek-copiar.log");
  clipfiles::Log("visor", "preparar: %s", std::string(5000, 'x').c_str());
  std::string line;
  std::getline(std::ifstream(log), line);
  // getline takes the line feed off but leaves the carriage return, hence the one extra character.
  EXPECT_EQ(line.size(), 1021u + 1) << "cut to 1021 characters, then CR";
  EXPECT_EQ(line.substr(12, 8), " [visor]");
  // One byte over the limit is enough. The next entry replaces the old content instead of adding
  // to it, so the file shrinks to a single short line.
  Touch(log, clipfiles::kMaxLogBytes + 1);
  clipfiles::Log("remoto", "uno");
  EXPECT_LT(fs::file_size(log), 100u);
  fs::remove(log);
  Touch(dir.File("target"));
  // The log's path is now a link to an empty file. The target still has 0 bytes after the call, so
  // nothing was written through the link.
  fs::create_symlink(dir.File("target"), log);
  clipfiles::Log("remoto", "dos");
  EXPECT_EQ(fs::file_size(dir.File("target")), 0u);
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
