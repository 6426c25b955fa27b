// File transfer between Orvane's viewer and Orvane's served side over loopback, on temporary
// trees, the viewer's window driven through the automation socket as a technician would: files
// both ways compared byte for byte, resumption by checksums after a cut connection, an empty file
// and one of exactly one block, a sparse 5 GiB file, a full small file system, Stop in the middle,
// and delete, new folder and rename on both machines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncFileTransfer.h"
#include "rfb/FileTransferMsg.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/OwnAutomation.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/support/FileTransferPaths.h"
#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"
#include "tests/support/HeadlessUi.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ftid;

bool WaitFor(const std::function<bool()>& done, int rounds = 1000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The served user allows everything.
class AllowingUi : public vncFileTransferUi {
 public:
  int AskAccess(vncClient&, int, bool) override { return 1; }
  Answer AskOperation(vncClient&, const std::string&) override { return Answer::Yes; }
};

class FtHooks : public vncServerOnlyHooks {
 public:
  int AskFileTransfer(vncClient& c) override { return transfers.AskFileTransfer(c); }
  bool HandleFileTransfer(vncClient& c, const vncFileTransferHeader& h, vncPayload& p, bool permitted) override {
    return transfers.HandleFileTransfer(c, h, p, permitted);
  }
  void FinishFileTransfers(vncClient& c) override { transfers.FinishFileTransfers(c); }
  AllowingUi ui;
  vncFileTransfers transfers{ui};
};

// Detached protocol threads may call the hooks after a test ends.
FtHooks& Hooks() {
  static FtHooks* hooks = new FtHooks;
  return *hooks;
}

class PasswordUi : public testsupport::HeadlessUi {
 public:
  std::optional<std::string> AskPassword() override { return password; }
  std::string password;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The whole file in one read (tens of MiB byte by byte take seconds under the sanitizers).
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string s(std::size_t(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), std::streamsize(s.size()));
  s.resize(std::size_t(in.gcount()));
  return s;
}

// Incompressible bytes of a seed, eight per step (splitmix64).
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::uint64_t state = seed;
  std::string s(n, '\0');
  for (std::size_t at = 0; at < n; at += 8) {
    std::uint64_t z = state += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(s.data() + at, &z, std::min<std::size_t>(8, n - at));
  }
  return s;
}

// Bytes at an offset of a file (fewer at its end).
std::string ReadAt(const std::string& path, std::uint64_t at, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(at));
  std::string s(n, '\0');
  in.read(s.data(), std::streamsize(n));
  s.resize(std::size_t(in.gcount()));
  return s;
}

std::string Shown(const std::string& path) { return *ftpaths::ShownLocalPath(path); }

class ViewerFileTransferOrvane : public viewertest::OrvaneFixture<> {
 protected:
  void SetUp() override {
    ServeDesktop(64, 48, 32, true, 47700, Hooks());
    server_.SetFileTransferMode(1);
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
    char pattern[] = "/tmp/halvek-ftpeer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    local_ = root_ + "/local";
    remote_ = root_ + "/remote";
    fs::create_directories(local_);
    fs::create_directories(remote_);
  }
  void TearDown() override {
    CloseViewer();
    OrvaneFixture::TearDown();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A viewer session with its file-transfer window open and access granted.
  void OpenViewer() {
    ui_.password = server_.SessionPassword();
    for (int i = 0; i < 40 && !conn_; ++i) {  // an earlier refusal may still hold the back-off
      conn_ = std::make_unique<ClientConnection>(viewertest::FixedPreset(), 0, "127.0.0.1", server_.ListeningPort(), ui_);
      if (conn_->Run() != 1) {
        conn_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    ASSERT_TRUE(conn_);
    conn_->StartReadingThread();
    FileTransfer* transfer = conn_->FileTransferObject();
    window_ = std::thread([transfer] { transfer->DoDialog(nullptr); });
    ASSERT_TRUE(WaitFor([&] { return transfer->Window() != nullptr; }));
    dialog_ = transfer->Window();
    ASSERT_TRUE(WaitFor([&] { return HistoryHas(" Connected...") && Names(kRemoteList).size() == 4; }));
  }
  void CloseViewer() {
    if (conn_) conn_->FileTransferObject()->CloseDialog();
    if (window_.joinable()) window_.join();
    if (conn_) conn_->StopReadingThread();
    conn_.reset();
  }
  FileTransfer& Ft() { return *conn_->FileTransferObject(); }

  json Ask(const json& request) { return auto_->Request(request); }
  static std::uint64_t Handle(win::HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
  json Control(int id, win::HWND dialog = nullptr) {
    const json reply = Ask({{"op", "get"}, {"hwnd", Handle(dialog != nullptr ? dialog : dialog_)}, {"id", id}});
    return reply.value("ok", false) ? reply["window"] : json::object();
  }
  std::vector<std::string> Names(int list) {
    std::vector<std::string> names;
    const json c = Control(list);
    if (c.contains("rows"))
      for (const json& row : c["rows"]) names.push_back(row.empty() ? "" : row[0].get<std::string>());
    return names;
  }
  bool HistoryHas(const std::string& part) {
    const json c = Control(kHistory);
    if (c.contains("items"))
      for (const json& item : c["items"])
        if (item.get<std::string>().find(part) != std::string::npos) return true;
    return false;
  }
  int Count(const std::string& part) {
    int n = 0;
    const json c = Control(kHistory);
    if (c.contains("items"))
      for (const json& item : c["items"]) n += item.get<std::string>().find(part) != std::string::npos;
    return n;
  }
  void Click(int id, win::HWND dialog = nullptr) {
    ASSERT_TRUE(Ask({{"op", "click"}, {"hwnd", Handle(dialog != nullptr ? dialog : dialog_)}, {"id", id}}).value("ok", false))
        << id;
  }
  void SetText(int id, const std::string& text, win::HWND dialog = nullptr) {
    ASSERT_TRUE(Ask({{"op", "set_text"}, {"hwnd", Handle(dialog != nullptr ? dialog : dialog_)}, {"id", id}, {"text", text}})
                    .value("ok", false));
  }
  void SelectName(int list, const std::string& shown) {
    const std::vector<std::string> names = Names(list);
    const auto it = std::find(names.begin(), names.end(), shown);
    ASSERT_NE(it, names.end()) << shown;
    ASSERT_TRUE(Ask({{"op", "select"}, {"hwnd", Handle(dialog_)}, {"id", list}, {"index", int(it - names.begin())}})
                    .value("ok", false));
  }
  bool Idle() { return !Ft().Busy() && Control(kStop).value("visible", true) == false; }
  // A folder typed into its path field and listed (Enter); the status line shows the count.
  void ListLocal(const std::string& folder) {
    ASSERT_TRUE(WaitFor([&] { return Idle(); }));
    SetText(kLocalStatus, "");
    SetText(kLocalPath, Shown(folder) + "\\");
    Click(win::IDOK);
    ASSERT_TRUE(WaitFor([&] { return Control(kLocalStatus).value("text", "").find(" > ") == 0; }));
  }
  void ListRemote(const std::string& folder) {
    ASSERT_TRUE(WaitFor([&] { return Idle(); }));
    SetText(kRemoteStatus, "");
    SetText(kRemotePath, Shown(folder) + "\\");
    Click(win::IDOK);
    ASSERT_TRUE(WaitFor([&] {
      const std::string status = Control(kRemoteStatus).value("text", "");
      return Idle() && status.find(" > ") == 0 && status.find("Please Wait") == std::string::npos;
    }));
  }
  // Both folders listed, one item chosen on one side and sent or received; waits for the end.
  void Transfer(bool send, const std::string& name, const std::string& done = "Transfer completed") {
    const int before = Count(done);
    SelectName(send ? kLocalList : kRemoteList, name);
    Click(send ? kSend : kReceive);
    ASSERT_TRUE(WaitFor([&] { return Count(done) > before && Idle(); }, 3000)) << name;
  }
  // A dialog of the window's thread with this title (225 and 159 take theirs from the caller).
  win::HWND FindDialog(const std::string& title) {
    win::HWND found = nullptr;
    WaitFor([&] {
      const json reply = Ask({{"op", "windows"}});
      for (const json& w : reply["windows"])
        if (w.value("class", "") == "#32770" && w.value("text", "") == title && w.value("visible", false))
          found = reinterpret_cast<win::HWND>(static_cast<std::uintptr_t>(w["hwnd"].get<std::uint64_t>()));
      return found != nullptr;
    });
    return found;
  }
  // Sends the local file over one of the same name on the served side, the question answered yes.
  void SendOverExisting(const std::string& name) {
    SelectName(kLocalList, name);
    Click(kSend);
    const win::HWND question = FindDialog("File Transfer Warning");
    ASSERT_NE(question, nullptr);
    Click(kYes, question);
  }
  void CutConnection() {
    peers::EndSessions(server_);
    ASSERT_TRUE(WaitFor([&] { return Ft().Window() == nullptr; }));
    CloseViewer();
  }

  win::MessageBoxScript boxes_;
  std::unique_ptr<win::AutomationClient> auto_;
  PasswordUi ui_;
  std::unique_ptr<ClientConnection> conn_;
  std::thread window_;
  win::HWND dialog_ = nullptr;
  std::string root_, local_, remote_;
};

TEST_F(ViewerFileTransferOrvane, FilesBothWaysByteForByte) {
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"empty.txt", ""},
      {"block.bin", RandomBytes(8192, 1)},
      {"odd.bin", RandomBytes(3 * 8192 + 77, 2)},
      {"text file.txt", std::string(100000, 'a')},  // compresses
  };
  for (const auto& f : files) WriteFile(local_ + "/" + f.name, f.bytes);
  fs::create_directories(local_ + "/tree/inner");
  WriteFile(local_ + "/tree/inner/deep.bin", RandomBytes(20000, 3));
  WriteFile(local_ + "/tree/top.txt", "top");
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));

  for (const auto& f : files) {
    ASSERT_NO_FATAL_FAILURE(Transfer(true, f.name));
    EXPECT_EQ(ReadFile(remote_ + "/" + f.name), f.bytes) << f.name;
    EXPECT_TRUE(HistoryHas(std::string(f.name) + " > successfully SENT..."));
  }
  ASSERT_NO_FATAL_FAILURE(Transfer(true, "[ tree ]"));
  EXPECT_EQ(ReadFile(remote_ + "/tree/inner/deep.bin"), ReadFile(local_ + "/tree/inner/deep.bin"));
  EXPECT_EQ(ReadFile(remote_ + "/tree/top.txt"), "top");

  // Back into a folder of its own, the folder level by level.
  fs::create_directories(root_ + "/back");
  ASSERT_NO_FATAL_FAILURE(ListLocal(root_ + "/back"));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
  for (const auto& f : files) {
    ASSERT_NO_FATAL_FAILURE(Transfer(false, f.name));
    EXPECT_EQ(ReadFile(root_ + "/back/" + f.name), f.bytes) << f.name;
    EXPECT_TRUE(fs::exists(root_ + "/back/" + f.name));
  }
  ASSERT_NO_FATAL_FAILURE(Transfer(false, "[ tree ]"));
  EXPECT_EQ(ReadFile(root_ + "/back/tree/inner/deep.bin"), ReadFile(local_ + "/tree/inner/deep.bin"));
  EXPECT_EQ(ReadFile(root_ + "/back/tree/top.txt"), "top");
  // No partial file is left once a download arrived whole.
  for (const auto& e : fs::recursive_directory_iterator(root_ + "/back")) {
    EXPECT_EQ(e.path().filename().string().find(".halvek-part"), std::string::npos) << e.path();
  }

  // Over an existing identical file only unchanged blocks travel.
  const std::uint64_t sentBefore = conn_->BytesSent();
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
  const int completed = Count("Transfer completed");
  ASSERT_NO_FATAL_FAILURE(SendOverExisting("odd.bin"));
  ASSERT_TRUE(WaitFor([&] { return Count("Transfer completed") > completed && Idle(); }, 3000));
  EXPECT_EQ(ReadFile(remote_ + "/odd.bin"), files[2].bytes);
  EXPECT_LT(conn_->BytesSent() - sentBefore, 2000u);
}

TEST_F(ViewerFileTransferOrvane, ResumeByChecksumsAfterACutConnection) {
  const std::string big = RandomBytes(6u << 20, 7), bigger = RandomBytes(64u << 20, 8);
  WriteFile(remote_ + "/down.bin", bigger);
  WriteFile(local_ + "/up.bin", big);
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));

  // Upload, cut when the served side has part of it: the part stays beside the target's name,
  // with a time of its own, never passing for the whole file.
  const std::string partialUp = remote_ + "/.up.bin.halvek-part";
  SelectName(kLocalList, "up.bin");
  Click(kSend);
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::exists(partialUp) && fs::file_size(partialUp, ec) > (1u << 20);
  }));
  ASSERT_NO_FATAL_FAILURE(CutConnection());
  EXPECT_FALSE(fs::exists(remote_ + "/up.bin"));
  const std::uint64_t partUp = fs::file_size(partialUp);
  ASSERT_LT(partUp, big.size());
  EXPECT_NE(fs::last_write_time(partialUp), fs::last_write_time(local_ + "/up.bin"));

  // Again, with no question (no file of that name there): the served side's checksums of the
  // part let the viewer skip what it already has.
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
  const std::uint64_t sentBefore = conn_->BytesSent();
  SelectName(kLocalList, "up.bin");
  Click(kSend);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("up.bin > successfully SENT") && Idle(); }, 6000));
  EXPECT_EQ(ReadFile(remote_ + "/up.bin"), big);
  EXPECT_FALSE(fs::exists(partialUp));
  EXPECT_LT(conn_->BytesSent() - sentBefore, big.size() - partUp / 2);

  // Download, cut while its blocks arrive: the target's name stays free, the partial file stays.
  const std::string partial = local_ + "/.down.bin.halvek-part";
  SelectName(kRemoteList, "down.bin");
  Click(kReceive);
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::exists(partial) && fs::file_size(partial, ec) > 0;
  }));
  ASSERT_NO_FATAL_FAILURE(CutConnection());
  EXPECT_FALSE(fs::exists(local_ + "/down.bin"));
  ASSERT_TRUE(fs::exists(partial));
  const std::uint64_t partDown = fs::file_size(partial);

  // Again: the viewer's checksums of the partial file go out first, the rest follows.
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
  const std::uint64_t beforeDown = conn_->BytesSent();
  ASSERT_NO_FATAL_FAILURE(Transfer(false, "down.bin"));
  EXPECT_EQ(ReadFile(local_ + "/down.bin"), bigger);
  EXPECT_FALSE(fs::exists(partial));
  if (partDown >= 8192) {
    EXPECT_GE(conn_->BytesSent() - beforeDown, 4 * (partDown / 8192));
  }
}

// A file sent or received again over a partial copy at its destination (a transfer that stopped
// half-way) resumes: only the missing half crosses the wire, both ways.
TEST_F(ViewerFileTransferOrvane, AgainOverAPartialCopyResumesBothWays) {
  const std::string up = RandomBytes(8u << 20, 21), down = RandomBytes(8u << 20, 22);
  WriteFile(local_ + "/up.bin", up);
  WriteFile(remote_ + "/up.bin", up.substr(0, up.size() / 2));
  WriteFile(remote_ + "/down.bin", down);
  WriteFile(local_ + "/down.bin", down.substr(0, down.size() / 2));
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
  vncClient* served = nullptr;
  {
    vncLockGuard g(server_.ClientListLock());
    for (std::uint16_t id : server_.AuthClientIds()) served = server_.GetClient(id);
  }
  ASSERT_NE(served, nullptr);

  const std::uint64_t sentBefore = conn_->BytesSent();
  ASSERT_NO_FATAL_FAILURE(SendOverExisting("up.bin"));
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("up.bin > successfully SENT") && Idle(); }, 6000));
  EXPECT_EQ(ReadFile(remote_ + "/up.bin"), up);
  const std::uint64_t sentUp = conn_->BytesSent() - sentBefore;
  EXPECT_LT(sentUp, up.size() / 2 + (256u << 10)) << "the half the served side has is not sent again";

  const std::uint64_t servedBefore = served->Socket()->BytesSent();
  SelectName(kRemoteList, "down.bin");
  Click(kReceive);
  const win::HWND question = FindDialog("File/Folder Deletion Warning");  // the title a download's question has
  ASSERT_NE(question, nullptr);
  Click(kYes, question);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("down.bin > successfully RECEIVED") && Idle(); }, 6000));
  EXPECT_EQ(ReadFile(local_ + "/down.bin"), down);
  const std::uint64_t sentDown = served->Socket()->BytesSent() - servedBefore;
  EXPECT_LT(sentDown, down.size() / 2 + (256u << 10)) << "the half the viewer has is not sent again";
}

TEST_F(ViewerFileTransferOrvane, SparseFiveGigabytesAcrossTheHighSizeWord) {
  constexpr std::uint64_t kSize = 5ull << 30;
  std::error_code ec;
  if (fs::space(root_, ec).available < kSize + (1ull << 30))
    GTEST_SKIP() << "less than 6 GiB free where the test's folders are: the download's free-space check would refuse";
  // The source: sparse, with marks in its first and last blocks.
  const std::string head = RandomBytes(8192, 11), tail = RandomBytes(5000, 12);
  {
    std::ofstream out(remote_ + "/huge.bin", std::ios::binary);
    out.write(head.data(), std::streamsize(head.size()));
    out.seekp(std::streamoff(kSize - tail.size()));
    out.write(tail.data(), std::streamsize(tail.size()));
  }
  ASSERT_EQ(fs::file_size(remote_ + "/huge.bin"), kSize);
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
  EXPECT_TRUE(WaitFor([&] {
    const json rows = Control(kRemoteList)["rows"];
    for (const json& r : rows)
      if (r[0] == "huge.bin") return r[1] == "5.00 Gb";
    return false;
  }));

  // The announcement carries the high word: the viewer takes 5 GiB; stopped after its first blocks.
  const std::string partial = local_ + "/.huge.bin.halvek-part";
  SelectName(kRemoteList, "huge.bin");
  Click(kReceive);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("huge.bin > (5.00 Gb) <<<"); }));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(partial) && fs::file_size(partial, ec) >= 8192; }));
  Click(kStop);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("Transfer interrupted by user") && Idle(); }, 3000));
  EXPECT_EQ(ReadAt(partial, 0, 8192), head);
  EXPECT_FALSE(fs::exists(local_ + "/huge.bin"));

  // The partial copy made as long as the source (sparse zeros): resumed, every block but the
  // last is unchanged, and the last is written past the 32-bit sizes.
  fs::resize_file(partial, kSize);
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  SelectName(kRemoteList, "huge.bin");
  Click(kReceive);
  // 655360 blocks: waited for on the file system, so the window is not kept busy with questions.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(local_ + "/huge.bin"); }, 25000));
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("huge.bin > successfully RECEIVED...") && Idle(); }));
  EXPECT_EQ(fs::file_size(local_ + "/huge.bin"), kSize);
  EXPECT_EQ(ReadAt(local_ + "/huge.bin", 0, 8192), head);
  EXPECT_EQ(ReadAt(local_ + "/huge.bin", kSize - tail.size(), tail.size()), tail);
  EXPECT_EQ(ReadAt(local_ + "/huge.bin", kSize - tail.size() - 8, 8), std::string(8, '\0'));

  // Sending it: the offer's high word reaches the served side, which makes the file; stopped early.
  ASSERT_NO_FATAL_FAILURE(ListRemote(root_));
  SelectName(kLocalList, "huge.bin");
  Click(kSend);
  const std::string partialUp = root_ + "/.huge.bin.halvek-part";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(partialUp) && fs::file_size(partialUp, ec) >= 8192; }));
  Click(kStop);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("Transfer interrupted by user") && Idle(); }, 3000));
  EXPECT_EQ(ReadAt(partialUp, 0, 8192), head);
  EXPECT_FALSE(fs::exists(root_ + "/huge.bin"));
  EXPECT_FALSE(HistoryHas("huge.bin > successfully SENT"));
}

// The end of a transfer whose one file did not arrive.
constexpr char kOneFailed[] = "Transfer ended: 1 file(s) failed";

TEST_F(ViewerFileTransferOrvane, AFullSmallFileSystem) {
  const std::string small = root_ + "/small";
  fs::create_directories(small);
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") == 0;
  WriteFile(local_ + "/a.bin", RandomBytes(200000, 21));
  WriteFile(local_ + "/b.bin", RandomBytes(200000, 22));
  WriteFile(remote_ + "/c.bin", RandomBytes(300000, 23));
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  if (mounted) {
    // Sending two files that do not both fit: the second is refused, never reported sent.
    ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
    ASSERT_NO_FATAL_FAILURE(ListRemote(small));
    ASSERT_NO_FATAL_FAILURE(Transfer(true, "a.bin"));
    EXPECT_EQ(ReadFile(small + "/a.bin"), ReadFile(local_ + "/a.bin"));
    ASSERT_NO_FATAL_FAILURE(Transfer(true, "b.bin", kOneFailed));
    EXPECT_TRUE(HistoryHas("b.bin > cannot be created on Remote Machine"));
    EXPECT_FALSE(HistoryHas("b.bin > successfully SENT"));
    // Receiving into the full one: refused before any data moves.
    ASSERT_NO_FATAL_FAILURE(ListLocal(small));
    ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
    ASSERT_NO_FATAL_FAILURE(Transfer(false, "c.bin", kOneFailed));
    EXPECT_TRUE(HistoryHas("ERROR: Insufficient free space on Local Drive for < " + Shown(small) + "\\c.bin >"));
    EXPECT_FALSE(fs::exists(small + "/c.bin"));
  }
  // A file-size limit makes writes fail in the middle (both ends are this process).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  const bool limitSet = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  if (limitSet) {
    fs::create_directories(root_ + "/limited");
    ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
    ASSERT_NO_FATAL_FAILURE(ListRemote(root_ + "/limited"));
    const int sent = Count("a.bin > successfully SENT");
    ASSERT_NO_FATAL_FAILURE(Transfer(true, "a.bin", kOneFailed));
    EXPECT_TRUE(HistoryHas("a.bin > failed on Remote Machine. Canceled."));
    EXPECT_EQ(Count("a.bin > successfully SENT"), sent);
    ASSERT_NO_FATAL_FAILURE(ListLocal(root_ + "/limited"));
    ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));
    ASSERT_NO_FATAL_FAILURE(Transfer(false, "c.bin", kOneFailed));
    EXPECT_TRUE(HistoryHas("c.bin > failed on Remote Machine. Canceled."));
    EXPECT_FALSE(fs::exists(root_ + "/limited/c.bin"));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  CloseViewer();
  if (mounted) ::umount2(small.c_str(), MNT_DETACH);
  if (!mounted && !limitSet) GTEST_SKIP() << "no tmpfs could be mounted and no file-size limit set";
}

TEST_F(ViewerFileTransferOrvane, StopInTheMiddleBothWays) {
  WriteFile(remote_ + "/down.bin", RandomBytes(48u << 20, 30));
  WriteFile(local_ + "/up.bin", RandomBytes(8u << 20, 31));
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));

  SelectName(kRemoteList, "down.bin");
  Click(kReceive);
  ASSERT_TRUE(WaitFor([&] { return Control(kStop).value("visible", false) && HistoryHas("Receiving File"); }));
  Click(kStop);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("Transfer interrupted by user") && Idle(); }, 3000));
  EXPECT_FALSE(fs::exists(local_ + "/down.bin"));
  EXPECT_FALSE(HistoryHas("successfully RECEIVED"));

  SelectName(kLocalList, "up.bin");
  Click(kSend);
  // The served side makes the file when the offer comes, before the viewer has its accept: the
  // stop is meant for blocks on their way, so it waits for the first one to arrive.
  const std::string partialUp = remote_ + "/.up.bin.halvek-part";
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::file_size(partialUp, ec) > 0 && !ec;
  }));
  Click(kStop);
  ASSERT_TRUE(WaitFor([&] { return Count("Transfer interrupted by user") == 2 && Idle(); }, 3000));
  EXPECT_TRUE(HistoryHas("up.bin > failed on Local Machine. Canceled"));
  EXPECT_FALSE(HistoryHas("up.bin > successfully SENT"));
  EXPECT_FALSE(fs::exists(remote_ + "/up.bin"));
  EXPECT_LT(fs::file_size(partialUp), std::uint64_t(8u << 20));
}

// Orvane's served side lists a folder typed as this machine writes paths, and one as deep as a
// listing request may go; a deeper one is named as too long on the viewer, never sent.
TEST_F(ViewerFileTransferOrvane, RemoteFoldersTypedAsLinuxPathsAndUpToTheRequestLimit) {
  std::string deep = remote_;
  while (Shown(deep).size() + 31 <= rfb::ft::kMaxDirPath) deep += "/" + std::string(29, 'd');
  fs::create_directories(deep);
  WriteFile(deep + "/inside.txt", "x");
  WriteFile(remote_ + "/top.txt", "x");
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  const auto typed = [&](const std::string& text) {
    ASSERT_TRUE(WaitFor([&] { return Idle(); }));
    SetText(kRemoteStatus, "");
    SetText(kRemotePath, text);
    Click(win::IDOK);
    ASSERT_TRUE(WaitFor([&] {
      const std::string status = Control(kRemoteStatus).value("text", "");
      return Idle() && status.find(" > ") == 0 && status.find("Please Wait") == std::string::npos;
    }));
  };
  ASSERT_NO_FATAL_FAILURE(typed(remote_ + "/"));
  const std::vector<std::string> top = Names(kRemoteList);
  EXPECT_NE(std::find(top.begin(), top.end(), "top.txt"), top.end());
  EXPECT_EQ(Control(kRemotePath).value("text", ""), Shown(remote_) + "\\");
  ASSERT_NO_FATAL_FAILURE(typed(Shown(deep) + "\\"));
  const std::vector<std::string> inside = Names(kRemoteList);
  EXPECT_NE(std::find(inside.begin(), inside.end(), "inside.txt"), inside.end());
  ASSERT_NO_FATAL_FAILURE(typed(Shown(deep) + "\\" + std::string(30, 'e') + "\\"));
  EXPECT_EQ(Control(kRemoteStatus).value("text", ""), " > ERROR: The path is too long for the Remote Machine.");
}

TEST_F(ViewerFileTransferOrvane, DeleteNewFolderAndRenameOnBothMachines) {
  fs::create_directories(remote_ + "/gone/inside");
  WriteFile(remote_ + "/gone/inside/x.txt", "x");
  WriteFile(remote_ + "/old.txt", "old");
  WriteFile(local_ + "/mine.txt", "mine");
  WriteFile(local_ + "/drop.txt", "drop");
  ASSERT_NO_FATAL_FAILURE(OpenViewer());
  ASSERT_NO_FATAL_FAILURE(ListLocal(local_));
  ASSERT_NO_FATAL_FAILURE(ListRemote(remote_));

  // The remote list had the focus last: the buttons act on the remote machine.
  SelectName(kRemoteList, "[ gone ]");
  EXPECT_EQ(Control(kDelete).value("text", ""), "Delete ->");
  Click(kDelete);
  win::HWND question = FindDialog("File/Folder Deletion Warning");
  ASSERT_NE(question, nullptr);
  EXPECT_NE(Control(kConfirmText, question).value("text", "").find("REMOTE"), std::string::npos);
  Click(kYes, question);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("has been deleted on the remote machine") && Idle(); }));
  EXPECT_FALSE(fs::exists(remote_ + "/gone"));

  SelectName(kRemoteList, "old.txt");
  Click(kNewFolder);
  win::HWND name = FindDialog("File Transfer");
  ASSERT_NE(name, nullptr);
  SetText(kNameEdit, "made here", name);
  Click(win::IDOK, name);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("has been created on the remote machine") && Idle(); }));
  EXPECT_TRUE(fs::is_directory(remote_ + "/made here"));

  SelectName(kRemoteList, "old.txt");
  Click(kRename);
  name = FindDialog("File Transfer");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(Control(kNameEdit, name).value("text", ""), "old.txt");
  SetText(kNameEdit, "new.txt", name);
  Click(win::IDOK, name);
  ASSERT_TRUE(WaitFor([&] { return HistoryHas("has been renamed to") && Idle(); }));
  EXPECT_EQ(ReadFile(remote_ + "/new.txt"), "old");
  EXPECT_FALSE(fs::exists(remote_ + "/old.txt"));
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> names = Names(kRemoteList);
    return std::count(names.begin(), names.end(), "new.txt") == 1;
  }));

  // The same on this machine.
  SelectName(kLocalList, "drop.txt");
  EXPECT_EQ(Control(kDelete).value("text", ""), "<- Delete");
  Click(kDelete);
  question = FindDialog("File/Folder Deletion Warning");
  ASSERT_NE(question, nullptr);
  Click(kYes, question);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(local_ + "/drop.txt"); }));
  Click(kNewFolder);
  name = FindDialog("File Transfer");
  ASSERT_NE(name, nullptr);
  SetText(kNameEdit, "local made", name);
  Click(win::IDOK, name);
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(local_ + "/local made"); }));
  SelectName(kLocalList, "mine.txt");
  Click(kRename);
  name = FindDialog("File Transfer");
  ASSERT_NE(name, nullptr);
  SetText(kNameEdit, "yours.txt", name);
  Click(win::IDOK, name);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(local_ + "/yours.txt"); }));
  EXPECT_FALSE(fs::exists(local_ + "/mine.txt"));
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> names = Names(kLocalList);
    return std::find(names.begin(), names.end(), "yours.txt") != names.end();
  }));
}

}  // namespace
