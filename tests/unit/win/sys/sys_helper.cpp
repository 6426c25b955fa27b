// A second process for the system-layer tests: writes and reads the registry, holds a mutex, serves or
// uses a pipe, exits with a given code. Every loop is bounded; long runs end by themselves after 60 s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "win/sys/NamedMutex.h"
#include "win/sys/PipeServer.h"
#include "win/sys/RegKey.h"
#include "win/sys/Sessions.h"

namespace {

// Bounds Linger and RegFlip, so a helper whose test died without killing it still goes away.
constexpr auto kMaxRun = std::chrono::seconds(60);

// Stdout is a pipe when a test reads it, and stdio then buffers whole blocks. Without the flush a
// waiting test would not see the line until the helper ended.
void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Any name other than "HKLM" selects the current user's hive, a misspelt one too.
win::HKEY Hive(const char* name) { return std::strcmp(name, "HKLM") == 0 ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER; }

// Waits until the test kills this process (or closes our stdin), bounded.
void Linger() {
  const auto end = std::chrono::steady_clock::now() + kMaxRun;
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Takes hive, key, value name and text. The registry's result becomes the exit status, of which
// the parent sees the low 8 bits; 0 is success.
int RegSet(char** argv) {
  win::RegKey key;
  if (win::LONG rc = key.Create(Hive(argv[0]), argv[1]); rc != 0) return static_cast<int>(rc);
  return static_cast<int>(key.SetString(argv[2], argv[3]));
}

// Takes hive, key and value name. The text is printed only after both calls succeed, so on failure
// there is no output and the exit status tells why.
int RegGet(char** argv) {
  win::RegKey key;
  if (win::LONG rc = key.Open(Hive(argv[0]), argv[1]); rc != 0) return static_cast<int>(rc);
  std::string text;
  if (win::LONG rc = key.QueryString(argv[2], text); rc != 0) return static_cast<int>(rc);
  std::printf("%s\n", text.c_str());
  return 0;
}

// Writes values prefix0..prefix(count-1) into one key, one write each.
int RegLoop(char** argv) {
  win::RegKey key;
  if (win::LONG rc = key.Create(win::HKEY_CURRENT_USER, argv[0]); rc != 0) return static_cast<int>(rc);
  const int count = std::atoi(argv[2]);
  // With prefix "v" and count 3 this writes v0, v1 and v2, holding "v0-data" and so on. The first
  // failed write ends the run. A count that is not a number reads as 0 and writes nothing.
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string(argv[1]) + std::to_string(i);
    if (win::LONG rc = key.SetString(name, name + "-data"); rc != 0) return static_cast<int>(rc);
  }
  return 0;
}

// Rewrites one value between two large texts until killed.
int RegFlip(char** argv) {
  win::RegKey key;
  if (win::LONG rc = key.Create(win::HKEY_CURRENT_USER, argv[0]); rc != 0) return static_cast<int>(rc);
  // Each text is one letter throughout, so a reader can tell a mix of two writes from either whole
  // value.
  const std::string a(64 * 1024, 'A'), b(64 * 1024, 'B');
  const auto end = std::chrono::steady_clock::now() + kMaxRun;
  for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
    if (win::LONG rc = key.SetString(argv[1], i % 2 ? b : a); rc != 0) return static_cast<int>(rc);
    // Said after the second write, when both texts have been stored once; from then on a reader
    // finds the value present.
    if (i == 1) Say("ready");
  }
  return 0;
}

int MutexHold(char** argv) {
  auto mutex = win::CreateMutex(true, argv[0]);
  if (!mutex) return static_cast<int>(win::GetLastError());
  // A successful call also reports through the last error whether the mutex was there before, so
  // it is read straight away, before another call can change it.
  Say(win::GetLastError() == win::ERROR_ALREADY_EXISTS ? "exists" : "created");
  // The mutex object stays in scope here; a test that kills the helper now ends it with the mutex
  // still held.
  Linger();
  return 0;
}

// One read may bring fewer bytes than asked for, so it goes on from where the last one stopped: a
// 4-byte length may come as 1 and then 3. Size 0 succeeds without reading.
bool ReadAll(win::PipeConnection& c, void* buf, win::DWORD size) {
  auto* p = static_cast<char*>(buf);
  for (win::DWORD done = 0; done < size;) {
    win::DWORD got = 0;
    if (c.Read(p + done, size - done, &got) != 0) return false;
    done += got;
  }
  return true;
}

// Serves one client: each record (u32 length, bytes) comes back as "echo:" + bytes; then lingers.
int PipeEcho(char** argv) {
  std::unique_ptr<win::PipeServer> server;
  if (win::DWORD rc = win::PipeServer::Create(argv[0], {}, server); rc != 0) return static_cast<int>(rc);
  // Said once the server exists, so a test that waits for this line does not connect too early.
  Say("ready");
  std::unique_ptr<win::PipeConnection> client;
  if (server->Accept(client) != 0) return 1;
  for (int i = 0, n = std::atoi(argv[1]); i < n; ++i) {
    std::uint32_t len = 0;
    // The length comes from the client, so it is checked before memory is set aside for it.
    // Lengths travel in this machine's byte order.
    if (!ReadAll(*client, &len, 4) || len > 65536) return 2;
    std::string text(len, '\0');
    if (!ReadAll(*client, text.data(), len)) return 3;
    // For "hi" the client gets the length 7 and then "echo:hi". Exit statuses 1 to 4 tell whether
    // accepting, the length, the bytes or the reply failed.
    const std::string reply = "echo:" + text;
    const std::uint32_t replyLen = static_cast<std::uint32_t>(reply.size());
    if (client->Write(&replyLen, 4) != 0 || client->Write(reply.data(), replyLen) != 0) return 4;
  }
  Say("served");
  Linger();
  return 0;
}

int Session() {
  std::printf("%u\n", win::CurrentSessionId());
  return 0;
}

// "(none)" tells an unset variable from one set to nothing. The second line is the folder the
// helper was started in.
int PrintEnv(char** argv) {
  const char* value = std::getenv(argv[0]);
  std::printf("%s\n%s\n", value ? value : "(none)", std::filesystem::current_path().c_str());
  return 0;
}

// With just stdin, stdout and stderr open the listing has 4 entries and 3 is printed; a higher
// number means the helper inherited more.
int CountFds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  std::printf("%d\n", count - 1);  // the iterator's own descriptor
  return 0;
}

}  // namespace

// A command runs only with its exact number of arguments; anything else exits with 100. The
// handlers get argv from the third entry on, so their argv[0] is the first argument after the
// command.
int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string cmd = argv[1];
  char** rest = argv + 2;
  const int n = argc - 2;
  if (cmd == "reg-set" && n == 4) return RegSet(rest);
  if (cmd == "reg-get" && n == 3) return RegGet(rest);
  if (cmd == "reg-loop" && n == 3) return RegLoop(rest);
  if (cmd == "reg-flip" && n == 2) return RegFlip(rest);
  if (cmd == "mutex-hold" && n == 1) return MutexHold(rest);
  if (cmd == "pipe-echo" && n == 2) return PipeEcho(rest);
  if (cmd == "session" && n == 0) return Session();
  if (cmd == "print-env" && n == 1) return PrintEnv(rest);
  if (cmd == "count-fds" && n == 0) return CountFds();
  if (cmd == "exit" && n == 1) return std::atoi(rest[0]);
  if (cmd == "sleep" && n == 1) {
    // Capped at 60000 ms; a negative number returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(std::atoi(rest[0]), 60000)));
    return 0;
  }
  return 100;
}
