/*
 * Keeps this program in touch with a separate Strovin process over a named pipe, and starts that
 * process when needed. Tick drives it: the program file is located, RegisterStandby opens the
 * lasting standby connection, and Poll reads variables such as the own ID from it and asks for new
 * ones. One-shot messages and partner connections open a pipe of their own, checked and greeted
 * the same way by OpenPipe. lock_ covers the variables, the path and the standby handle and puts
 * writes in sequence, startLock_ covers the started process, and shuttingDown_ makes new work
 * refuse.
 */
#include "shell/StrovinClient.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "morvex/ProcessMode.h"
#include "morvex/vncLog.h"
#include "res/resource.h"
#include "vncviewer/ViewerSocket.h"
#include "win/core/AsciiCase.h"
#include "win/core/Clock.h"
#include "win/core/LastError.h"
#include "win/sys/CurrentProcess.h"
#include "win/sys/NamedMutex.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Registry.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Messages.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr char kProgramVersion[] = "2.43b";
// Text of the closing record when the caller gives no tag.
constexpr char kDefaultTag[] = "HK_NO_CONNECT";
constexpr char kGatewayImage[] = "Strovin.exe";
constexpr win::WPARAM kCmdOptions = 4027, kCmdQuit = 4030, kCmdStatus = 4038;

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a program path names, resolved, for comparing two paths of the same program.
std::string Resolved(const std::string& path) {
  // On an error the path is returned as it came, so the comparison falls back to plain text.
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(win::MapImagePath(path), ec);
  return ec ? path : p.string();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(win::MapImagePath(path), ec);
}

// Written byte by byte, so the order on the pipe does not depend on the machine: 300 (0x12C)
// becomes 2C 01 00 00.
void PutLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t GetLe32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// One read may bring only part of what was asked for, hence the loop. A read of zero bytes counts
// as failure; otherwise a closed pipe could keep it turning forever.
bool ReadExactly(win::PipeConnection& c, char* buf, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    win::DWORD got = 0;
    if (c.Read(buf + have, static_cast<win::DWORD>(size - have), &got) != 0 || got == 0) return false;
    have += got;
  }
  return true;
}

// Guards both the pointer and the hooks below. It is not recursive, so nothing that runs under it
// may call back into the functions that take it.
std::mutex gInstanceLock;
StrovinClient* gInstance = nullptr;
StrovinHooks gInstanceHooks;

}  // namespace

StrovinClock StrovinClock::System() {
  return {[] { return win::GetTickCount64(); }, [](std::uint64_t ms) { win::Sleep(static_cast<win::DWORD>(ms)); }};
}

StrovinEnvironment StrovinEnvironment::ForProcess() {
  StrovinEnvironment env;
  env.noSave = IsNoSaveMode();
  env.lumaro = IsLumaroMode();
  // The texts are asked for only in this mode, so lumaroCustomTexts implies lumaro.
  env.lumaroCustomTexts = env.lumaro && GetLumaroTexts().custom;
  env.oneShotPartner = IsOneShotPartnerMode();
  env.root = win::IsLocalSystemProcess();
  const std::string image = win::CurrentImagePath();
  const std::size_t slash = image.find_last_of('/');
  // The folder keeps its final slash, so a file name can be appended directly; it is empty when
  // the image path has no slash.
  env.programFolder = slash == std::string::npos ? std::string() : image.substr(0, slash + 1);
  return env;
}

// Created on first use with the hooks set by then. The constructor runs under the instance lock,
// so its errorBox and requestQuit hooks must not call Instance or Existing: that would lock the
// same mutex twice.
StrovinClient* StrovinClient::Instance() {
  std::lock_guard<std::mutex> g(gInstanceLock);
  if (gInstance == nullptr) gInstance = new StrovinClient(gInstanceHooks, StrovinEnvironment::ForProcess());
  return gInstance;
}

StrovinClient* StrovinClient::Existing() {
  std::lock_guard<std::mutex> g(gInstanceLock);
  return gInstance;
}

bool StrovinClient::SendOneShotToExisting(const std::string& text, const std::string& tag) {
  // Under the instance lock: the object cannot go while its pipe is in use (the notice is rare).
  std::lock_guard<std::mutex> g(gInstanceLock);
  return gInstance != nullptr && gInstance->SendOneShot(text, tag);
}

// Reaches only an instance created later; one that exists keeps the copy it was built with.
void StrovinClient::SetInstanceHooks(StrovinHooks hooks) {
  std::lock_guard<std::mutex> g(gInstanceLock);
  gInstanceHooks = std::move(hooks);
}

// The pointer is cleared under the lock, so a SendOneShotToExisting under way finishes before the
// object goes. Pointers handed out earlier by Instance are dead after this, so their holders must
// be done with them.
void StrovinClient::DestroyInstance() {
  StrovinClient* doomed = nullptr;
  {
    std::lock_guard<std::mutex> g(gInstanceLock);
    doomed = gInstance;
    gInstance = nullptr;
  }
  delete doomed;
}

StrovinClient::StrovinClient(StrovinHooks hooks, StrovinEnvironment env, StrovinTimings timings, StrovinClock clock)
    : hooks_(std::move(hooks)), env_(std::move(env)), timings_(timings), clock_(std::move(clock)) {
  // In this mode only the copy beside the program counts: the registry is not read, and
  // LocateGateway returns without looking again. A missing file ends the program, except in lumaro
  // mode.
  if (env_.noSave) {
    gatewayPath_ = env_.programFolder + "Strovin.exe";
    located_ = FileExists(gatewayPath_);
    if (!located_ && !env_.lumaro) {
      if (hooks_.errorBox)
        hooks_.errorBox("No se encontro Strovin.exe en la carpeta del programa (" + gatewayPath_ + ").");
      if (hooks_.requestQuit) hooks_.requestQuit();
    }
    return;
  }
  LocateGateway();
}

StrovinClient::~StrovinClient() {
  std::shared_ptr<win::PipeConnection> standby;
  {
    std::lock_guard<std::mutex> g(lock_);
    standby = std::move(standby_);
  }
  if (standby) standby->Close();
}

// Gives an empty string for anything unusable: no key, another value type, an empty or too long
// path. REG_EXPAND_SZ is accepted, but its variables are not expanded.
std::string StrovinClient::ReadGatePath(void* rootKey) const {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(static_cast<win::HKEY>(rootKey), kGateKey, win::KEY_READ, &key) != 0) return {};
  char buf[kMaxPath + 2] = {};
  win::DWORD type = 0, size = sizeof buf - 1;
  const win::LONG rc = win::RegQueryValueEx(key, "AppPath", &type, reinterpret_cast<win::BYTE*>(buf), &size);
  win::RegCloseKey(key);
  if (rc != 0 || (type != win::REG_SZ && type != win::REG_EXPAND_SZ)) return {};
  // A registry string need not end in a zero. The buffer is zeroed and one byte larger than the
  // size offered, and strnlen stops at the first zero or at the size returned.
  std::string path(buf, strnlen(buf, size));
  if (path.empty() || path.size() > kMaxPath) return {};
  return path;
}

// The first source that yields a path wins: the machine's key, the user's key, then the program's
// folder. A registered path whose file is missing is kept but leaves located_ false; the later
// sources are not tried for it.
void StrovinClient::LocateGateway() {
  if (env_.noSave || shuttingDown_) return;
  // The user's tree is anyone's to write: a root process never takes a program from it.
  std::string path = ReadGatePath(win::HKEY_LOCAL_MACHINE);
  if (path.empty() && !env_.root) path = ReadGatePath(win::HKEY_CURRENT_USER);
  if (path.empty() && !env_.programFolder.empty() && FileExists(env_.programFolder + "Strovin.exe"))
    path = env_.programFolder + "Strovin.exe";
  if (!path.empty()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      gatewayPath_ = path;
    }
    located_ = FileExists(path);
  } else {
    // With no path known, a running Strovin is enough to talk to, though StartGateway cannot start
    // one.
    located_ = IsGatewayRunning();
  }
  if (!located_) vnclog.Print(8, "Strovin: no registrado (%s)\n", kGateKey);
}

std::string StrovinClient::GatewayPath() const {
  std::lock_guard<std::mutex> g(lock_);
  return gatewayPath_;
}

void StrovinClient::SetGatewayPathForTest(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(lock_);
    gatewayPath_ = path;
  }
  located_ = true;
}

// A refused open still proves that the mutex exists, held under rights this process lacks, so it
// counts as running.
bool StrovinClient::IsGatewayRunning() const {
  if (shuttingDown_) return false;
  win::DWORD error = 0;
  auto mutex = win::NamedMutex::Open(kInstanceMutex, error);
  return mutex != nullptr || error == win::ERROR_ACCESS_DENIED;
}

std::string StrovinClient::GatewaySignature(const std::string& path) {
  // The program and its configuration beside it: a start that failed on them fails again until
  // one of them changes.
  std::string signature = path;
  const std::string program = win::MapImagePath(path);
  const std::size_t slash = program.find_last_of('/');
  for (const std::string& file : {program, program.substr(0, slash + 1) + "strovin.json"}) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file, ec);
    const auto size = ec ? 0 : std::filesystem::file_size(file, ec);
    // Each file adds its time and size, or "-" when it cannot be read. A strovin.json that is
    // missing gives "|-" at the end, so creating it changes the signature as much as editing it
    // would.
    signature += '|' + (ec ? std::string("-") : std::to_string(time.time_since_epoch().count()) + ":" + std::to_string(size));
  }
  return signature;
}

// Called with startLock_ held, which covers started_. An exit code of 0 is not a failure, so a
// process ended by KillGatewayProcess with Terminate(0) does not count as one.
bool StrovinClient::StartedGatewayFailed() {
  // Our Strovin ended with an error before its pipe ever answered: it cannot run as it is set up
  // (no central server, a bad strovin.json) and has told the person why in its own box.
  if (!started_.IsOpen() || answeredSinceStart_) return false;
  win::DWORD code = 0;
  if (started_.Wait(0) != win::WAIT_OBJECT_0 || !started_.GetExitCode(&code) || code == 0) return false;
  return true;
}

std::string StrovinClient::StartedGatewayReason() {
  std::lock_guard<std::mutex> g(startLock_);
  return startedReason_ ? startedReason_->Text() : std::string();
}

// True means only that a process was started by this call: its pipe may not be open yet, and a
// Strovin that already runs gives false. The lock keeps two threads from both passing the running
// test and starting a copy each.
bool StrovinClient::StartGateway() {
  std::lock_guard<std::mutex> g(startLock_);
  if (shuttingDown_ || doNotRestart_ || IsGatewayRunning()) return false;
  const std::string path = GatewayPath();
  if (path.empty()) return false;
  if (failedSignature_.empty() && StartedGatewayFailed()) {
    failedSignature_ = GatewaySignature(path);
    vnclog.Print(LL_ERROR, "Strovin: termino al iniciarse; no se inicia de nuevo hasta que cambie %s o su strovin.json\n",
                 path.c_str());
  }
  if (!failedSignature_.empty()) {
    // Nothing has changed since the failed start, so another would end the same way and show the
    // person the same box again.
    if (GatewaySignature(path) == failedSignature_) return false;
    failedSignature_.clear();
  }
  const std::uint64_t now = clock_.now();
  if (everStarted_ && now - lastStart_ < timings_.startSpacingMs) return false;
  everStarted_ = true;
  // Noted before the start is tried, so an attempt that fails also counts towards the spacing and
  // is not repeated at every tick.
  lastStart_ = now;
  vnclog.Print(LL_DETAIL, "Strovin: iniciando %s\n", path.c_str());
  win::ProcessStart start;
  start.program = path;
  if (env_.lumaroCustomTexts) {
    start.args = {"-kzc2"};
  } else if (env_.lumaro) {
    start.args = {"-kz2"};
  } else if (env_.noSave) {
    start.args = {"-nosave"};
  }
  auto reason = std::make_unique<win::GatewayReason>();
  // The channel for the child's reason is optional: without a descriptor the process starts all
  // the same, and the stored reason simply has no channel behind it.
  if (reason->Fd() >= 0) {
    start.imageFd = reason->Fd();
    start.environment = win::GatewayReason::ChildEnvironment();
  }
  win::Process process;
  if (process.Start(start) != 0) return false;
  started_ = std::move(process);  // an earlier, ended one is collected here
  startedReason_ = std::move(reason);
  // Cleared only once the new process exists, so that StartedGatewayFailed judges this one and not
  // the answer of an earlier one.
  answeredSinceStart_ = false;
  startedGateway_ = true;
  return true;
}

// With doNotRestart, StartGateway refuses from then on, as no method here clears that flag. The
// caller may block for up to twice killWaitMs for each process found.
void StrovinClient::KillGatewayProcess(bool doNotRestart) {
  vnclog.Print(8, "Strovin: se cierra el proceso\n");
  if (doNotRestart) doNotRestart_ = true;
  const std::string path = GatewayPath();
  // A bare name, or no path at all, cannot tell the located program from someone else's copy, so
  // nothing is ended.
  if (path.find_first_of("/\\") == std::string::npos) return;
  const std::string want = Resolved(path);
  for (const win::ProcessEntry& e : win::FindProcessesByImageName(BaseName(path))) {
    // Only the located program: another account's or another folder's copy is left alone.
    if (e.imagePath.empty() || Resolved(e.imagePath) != want) continue;
    // Asked first to quit through its control window, so it stops in order (router mapping,
    // sessions, log); killed only when it has not ended by then.
    if (win::HWND control = win::FindWindow(kControlWindow, kControlWindow)) {
      win::DWORD owner = 0;
      win::GetWindowThreadProcessId(control, &owner);
      // The window found may belong to another copy; the request goes only to the process this
      // round is about to end.
      if (owner == e.pid) win::PostMessage(control, win::WM_COMMAND, kCmdQuit, 0);
    }
    // Held through the waits, so no StartGateway can replace started_ while p refers to it.
    std::lock_guard<std::mutex> g(startLock_);
    win::Process opened;
    win::Process& p = started_.IsOpen() && started_.Id() == e.pid ? started_ : opened;
    if (!p.IsOpen() && p.Open(e.pid) != 0) continue;
    // An orderly end within the first wait leaves nothing to kill; the second wait lets the killed
    // process go before the next one is handled.
    if (p.Wait(static_cast<win::DWORD>(timings_.killWaitMs)) != win::WAIT_OBJECT_0) {
      p.Terminate(0);
      p.Wait(static_cast<win::DWORD>(timings_.killWaitMs));
    }
    // Every copy goes: a start that seemed to fail on a loaded machine may have left a second.
  }
}

// Gives "Halvek/1 Orvane 2.43b", the first record OpenPipe sends on a new connection.
std::string StrovinClient::BuildHelloText() { return std::string("Halvek/1 Orvane ") + kProgramVersion; }

// Any program could have created a pipe of this name, so the process at the other end is
// identified before anything is written.
bool StrovinClient::CheckPipeServer(win::PipeConnection& connection) const {
  // Fails closed: only a server that is provably the located program is spoken to; a Strovin
  // found only by its running mutex (no path known) is one whose image is Strovin's.
  const std::string expected = GatewayPath();
  win::DWORD pid = 0;
  std::string image;
  const bool got = win::GetNamedPipeServerProcessId(connection, &pid) && pid != 0 &&
                   win::QueryFullProcessImageName(pid, image) == 0 && !image.empty();
  // Both sides are resolved first, so a path through a symbolic link still matches the file it
  // leads to.
  const bool same = got && (expected.empty() ? win::ImageNameMatches(kGatewayImage, image)
                                             : Resolved(image) == Resolved(expected));
  if (!same) {
    vnclog.Print(LL_ERROR, "Strovin: el pipe lo creo otro programa (%s); se esperaba %s\n",
                 image.empty() ? "?" : image.c_str(), expected.empty() ? kGatewayImage : expected.c_str());
    return false;
  }
  return true;
}

// The sole way in to Strovin for the standby channel, one-shot messages and partner connections. A
// connection it returns has passed the server check and sent its greeting; on any failure the
// result is null.
std::unique_ptr<win::PipeConnection> StrovinClient::OpenPipe() {
  if (shuttingDown_) return nullptr;
  std::unique_ptr<win::PipeConnection> c;
  win::DWORD rc = win::ConnectPipe(kPipeName, c);
  // All of the server's instances are taken: one bounded wait, then one more try, and no further
  // loop.
  if (rc == win::ERROR_PIPE_BUSY) {
    win::WaitNamedPipe(kPipeName, static_cast<win::DWORD>(timings_.busyWaitMs));
    rc = win::ConnectPipe(kPipeName, c);
  }
  if (rc != 0 || !c) {
    vnclog.Print(LL_ERROR, "Strovin: no se pudo abrir el pipe (error %u)\n", static_cast<unsigned>(rc));
    return nullptr;
  }
  if (!CheckPipeServer(*c)) return nullptr;
  if (!SendFrame(c.get(), kHello, BuildHelloText())) return nullptr;
  return c;
}

// A record is the code, the text's length and the text, the numbers in 4 bytes each: "HostMode:1"
// has 10 characters and travels as 18 bytes. A null connection gives false, so callers may pass a
// handle that has gone.
bool StrovinClient::SendFrame(win::PipeConnection* connection, std::int32_t code, std::string_view text) {
  if (connection == nullptr || text.size() > kMaxPayload) return false;
  std::string record;
  record.reserve(8 + text.size());
  PutLe32(record, static_cast<std::uint32_t>(code));
  PutLe32(record, static_cast<std::uint32_t>(text.size()));
  record.append(text);
  // The whole record goes out in one write under the lock, so records from two threads cannot mix.
  // Callers must not hold lock_ themselves, as it is not recursive.
  std::lock_guard<std::mutex> g(lock_);
  win::DWORD written = 0;
  return connection->Write(record.data(), static_cast<win::DWORD>(record.size()), &written) == 0 &&
         written == record.size();
}

// After a false the stream may stand in the middle of a record, so the connection can only be
// dropped, not read further.
bool StrovinClient::ReadFrame(win::PipeConnection& connection, std::int32_t& code, std::string& text) {
  unsigned char head[8];
  if (!ReadExactly(connection, reinterpret_cast<char*>(head), sizeof head)) return false;
  const std::uint32_t length = GetLe32(head + 4);
  // Tested before the text is allocated: the length comes from the other side and could ask for up
  // to 4 GB.
  if (length > kMaxPayload) {
    vnclog.Print(LL_ERROR, "Strovin: registro demasiado largo (%u bytes)\n", static_cast<unsigned>(length));
    return false;
  }
  code = static_cast<std::int32_t>(GetLe32(head));
  text.assign(length, '\0');
  return length == 0 || ReadExactly(connection, text.data(), length);
}

// -1 means the pipe can no longer be read; 0 means only that nothing is waiting.
long StrovinClient::FrameAvailable(win::PipeConnection& connection) {
  win::DWORD available = 0;
  if (!win::PeekNamedPipe(connection, &available)) return -1;
  return static_cast<long>(available);
}

void StrovinClient::SetVariable(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> g(lock_);
  vars_[key] = value;
  // The own ID is kept apart and cut to kMaxOwnId, while the map holds the full value.
  if (key == "ClientID") ownId_ = value.substr(0, kMaxOwnId);
}

std::string StrovinClient::OwnId() const {
  std::lock_guard<std::mutex> g(lock_);
  return ownId_;
}

std::uint64_t StrovinClient::GetNumericID() const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = vars_.find("NumericID");
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits; twenty could overflow.
  // Zero stands for no usable number.
  if (it == vars_.end() || it->second.empty() || it->second.size() > 19) return 0;
  std::uint64_t n = 0;
  for (char ch : it->second) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return 0;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return n;
}

std::string StrovinClient::GetVersion() const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = vars_.find("Version");
  return it == vars_.end() ? std::string() : it->second;
}

// The variable's presence is what counts; an empty value is a yes too.
bool StrovinClient::HasProtocol() const {
  std::lock_guard<std::mutex> g(lock_);
  return vars_.count("Protocol") != 0;
}

// Returns true when the channel is open, also when it was open already. In one-shot partner mode
// it returns true without opening one. registering_ lets one thread at a time through, and each
// way out after the loop has to clear it or later callers would wait until shutdown.
bool StrovinClient::RegisterStandby() {
  if (!located_ || shuttingDown_) return false;
  if (env_.oneShotPartner) return true;
  bool expected = false;
  while (!registering_.compare_exchange_weak(expected, true)) {
    // A failed exchange writes the current value, true, into expected. Without the reset the next
    // round would match true and let a second thread in.
    expected = false;
    if (shuttingDown_) return false;
    clock_.sleep(10);
  }
  // Another thread may have opened the channel, or shutdown begun, while this one waited its turn.
  if (standbyOpen_ || shuttingDown_) {
    const bool open = standbyOpen_;
    registering_ = false;
    return open;
  }
  // No pause on this (the main) thread after a start: a pipe not open yet is tried at the next tick,
  // and that tick's failure is not counted against the new process.
  const bool justStarted = !IsGatewayRunning() && StartGateway();
  if (std::unique_ptr<win::PipeConnection> c = OpenPipe()) {
    failureCount_ = 0;
    answeredSinceStart_ = true;
    // Without a listening server (incoming connections off, no free port) the channel stands by
    // without a port: the ID and the settings still come; the port follows once the server listens.
    const int port = hooks_.serverPort ? hooks_.serverPort() : 0;
    if (port <= 0 || SendFrame(c.get(), kVar, "VNCConnectPort:" + std::to_string(port))) {
      {
        std::lock_guard<std::mutex> g(lock_);
        standby_ = std::move(c);
      }
      // Zero records that no port was sent; Poll then sends the first one that appears, as any
      // port above 0 differs from it.
      registeredPort_ = port > 0 ? port : 0;
      standbyOpen_ = true;
      registering_ = false;
      vnclog.Print(LL_DETAIL, port > 0 ? "Strovin: disponible para conexiones entrantes\n"
                                       : "Strovin: canal de espera sin puerto\n");
      return true;
    }
    c->Close();
  } else if (!justStarted && IsGatewayRunning() && ++failureCount_ >= timings_.failuresBeforeRestart) {
    // Strovin runs, but its pipe has failed failuresBeforeRestart times since the last success, so
    // it is taken for stuck and replaced. The count starts over, which gives the new process the
    // same number of tries.
    failureCount_ = 0;
    KillGatewayProcess(false);
    clock_.sleep(timings_.afterStartMs);
    StartGateway();
  }
  registering_ = false;
  return false;
}

bool StrovinClient::ReadStandbyFrames() {
  // Main thread only: the handle is replaced only here and by DropStandbyHandle on this thread.
  std::shared_ptr<win::PipeConnection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = standby_;
  }
  if (!c) return false;
  // The limit keeps a server that never stops sending from holding the main thread; what is left
  // is read at the next call.
  for (int records = 0; records < 1024; ++records) {
    const long available = FrameAvailable(*c);
    if (available < 0) return false;
    // Less than the 8 bytes of a record's head: it stays in the pipe until more has come.
    if (available < 8) return true;
    std::int32_t code = 0;
    std::string text;
    if (!ReadFrame(*c, code, text)) return false;
    if (code != kVar || text.empty()) continue;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    // Split at the first colon, so the value may itself contain colons: "a:b:c" sets a to "b:c".
    SetVariable(text.substr(0, colon), text.substr(colon + 1));
  }
  return true;
}

// Reads what has arrived, then asks for the settings, so an answer to this request is picked up by
// a later call. polling_ turns away a call that comes back in from a hook, such as ownIdChanged.
bool StrovinClient::Poll() {
  if (polling_ || shuttingDown_) return false;
  if (!standbyOpen_ && !RegisterStandby()) return false;
  polling_ = true;
  // Taken before reading, to see afterwards whether the records changed either one.
  const std::string id = OwnId(), version = GetVersion();
  bool ok = ReadStandbyFrames();
  if (ok) {
    std::shared_ptr<win::PipeConnection> c;
    {
      std::lock_guard<std::mutex> g(lock_);
      c = standby_;
    }
    // The server's port, once it listens (or a new one after a change of the settings).
    const int port = hooks_.serverPort ? hooks_.serverPort() : 0;
    if (port > 0 && port != registeredPort_) {
      ok = SendFrame(c.get(), kVar, "VNCConnectPort:" + std::to_string(port));
      // Noted only when sent, so a failed send is tried again on the next channel.
      if (ok) registeredPort_ = port;
    }
    ok = ok && SendFrame(c.get(), kGetSettings, "");
  }
  if (ok) {
    const std::string nowId = OwnId(), nowVersion = GetVersion();
    if (nowId != id || nowVersion != version) {
      if (hooks_.ownIdChanged) hooks_.ownIdChanged(nowId);
      vnclog.Print(LL_DETAIL, "Strovin: ID=%s %s\n", nowId.c_str(), nowVersion.c_str());
    }
  } else {
    vnclog.Print(8, "Strovin: se perdio el canal de espera; reconectando\n");
    // The old handle goes first: RegisterStandby returns at once while standbyOpen_ is set.
    DropStandbyHandle();
    RegisterStandby();
  }
  polling_ = false;
  return ok;
}

StrovinTickView StrovinClient::Tick() {
  StrovinTickView view;
  if (!located_) {
    view.stringId = IDS_GATE_NOT_INSTALLED;
    // The report is made once; later ticks only show the text and look for the program again.
    if (!missingReported_) {
      ReportMissingGateway();
      view.restartTimerMs = 1500;
    }
    // Runs after the view is filled, so a program found now shows from the next tick on.
    LocateGateway();
    return view;
  }
  if (RegisterStandby()) {
    Poll();
    view.id = OwnId();
    if (!view.id.empty()) {
      view.idControlsEnabled = true;
    } else {
      // A Strovin older than the pipe protocol sends its version but no protocol.
      view.stringId = !GetVersion().empty() && !HasProtocol() ? IDS_GATE_UPDATE : IDS_GATE_NOT_CONNECTED;
    }
    return view;
  }
  view.stringId = IDS_GATE_NOT_RUNNING;
  view.reason = StartedGatewayReason();
  // The registered path may have changed in the meantime; the next start then uses the new one.
  LocateGateway();
  return view;
}

// The copied shared_ptr keeps the connection object alive even if another thread drops the standby
// handle during the send.
void StrovinClient::SendHostMode() {
  if (env_.oneShotPartner) return;
  std::shared_ptr<win::PipeConnection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = standby_;
  }
  if (c) SendFrame(c.get(), kVar, "HostMode:1");
}

bool StrovinClient::SendOneShot(const std::string& text, const std::string& tag) {
  std::unique_ptr<win::PipeConnection> c = OpenPipe();
  if (!c) return false;
  const bool sent = SendFrame(c.get(), kVar, text) && SendFrame(c.get(), kClose, tag.empty() ? kDefaultTag : tag);
  // The pause gives the other side time to read the closing record before the pipe goes.
  if (sent) clock_.sleep(timings_.afterCloseMs);
  c->Close();
  return sent;
}

void StrovinClient::CloseStandby(const std::string& tag) {
  if (!standbyOpen_) return;
  std::shared_ptr<win::PipeConnection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = standby_;
  }
  // The result does not matter: the handle is dropped whether or not the other side got the
  // message.
  SendFrame(c.get(), kClose, tag.empty() ? kDefaultTag : tag);
  clock_.sleep(timings_.afterCloseMs);
  DropStandbyHandle();
  vnclog.Print(LL_DETAIL, "Strovin: canal de espera cerrado (%s)\n", tag.empty() ? kDefaultTag : tag.c_str());
}

// Handle and flag change together under the lock, and the pipe is closed outside it. A second call
// finds no handle and closes nothing.
void StrovinClient::DropStandbyHandle() {
  std::shared_ptr<win::PipeConnection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = std::move(standby_);
    standbyOpen_ = false;
  }
  if (c) c->Close();
}

// Only posts the request to quit; it does not wait for the process to end.
void StrovinClient::CloseGateway() {
  if (IsGatewayRunning()) {
    vnclog.Print(LL_DETAIL, "Strovin: cerrar\n");
    if (win::HWND w = win::FindWindow(kControlWindow, nullptr)) win::PostMessage(w, win::WM_COMMAND, kCmdQuit, 0);
  }
  standbyOpen_ = false;
}

void StrovinClient::ShowGatewayOptions() const {
  if (win::HWND w = win::FindWindow(kControlWindow, nullptr)) win::PostMessage(w, win::WM_COMMAND, kCmdOptions, 0);
}

void StrovinClient::ShowGatewayStatus() const {
  if (win::HWND w = win::FindWindow(kControlWindow, nullptr)) win::PostMessage(w, win::WM_COMMAND, kCmdStatus, 0);
}

void StrovinClient::ReportMissingGateway() {
  missingReported_ = true;
  if (shuttingDown_) return;
  if (hooks_.missingGateway) hooks_.missingGateway(GatewayPath());
}

// Only the first caller does the work. busy is read before the flag is set, and the pause gives a
// registration under way on another thread time to see the flag and leave.
void StrovinClient::WaitShutdown() {
  if (shutdownWaited_.exchange(true)) return;
  const bool busy = registering_ || standbyOpen_;
  shuttingDown_ = true;
  if (busy) clock_.sleep(timings_.shutdownWaitMs);
}

void StrovinClient::Shutdown() {
  CloseStandby("HK_GATE_CLOSED");
  WaitShutdown();
  // Taken only now, because CloseStandby locks it too.
  std::lock_guard<std::mutex> g(lock_);
  vars_.clear();
}

bool StrovinClient::IsGatewayTarget(std::string_view text) {
  if (text.empty()) return false;
  if (text.find('@') != std::string_view::npos) return true;
  if (text.find('.') != std::string_view::npos) return false;
  std::size_t i = text.front() == '#' ? 1 : 0;
  std::uint64_t n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (n > 0) return true;
  }
  return false;
}

// Returns a connected socket, which the caller then owns and on which the token has already been
// sent, or -1 with reason filled in. It blocks while it waits for the answer, up to
// connectAnswerMs between the request and a quiet pipe.
int StrovinClient::ConnectToPartner(const std::string& target, std::string& reason) {
  reason.clear();
  if (shuttingDown_) {
    reason = "no_gate";
    return -1;
  }
  vnclog.Print(LL_DETAIL, "Strovin: conectar a %s\n", target.c_str());
  std::unique_ptr<win::PipeConnection> c = OpenPipe();
  if (!c || !SendFrame(c.get(), kConnect, target)) {
    if (c) c->Close();
    reason = "no_gate";
    return -1;
  }
  std::map<std::string, std::string> answer;
  bool complete = false;
  const std::uint64_t sent = clock_.now();
  int records = 0;
  for (;;) {
    // Leaving here sets no reason, so the incomplete answer is later reported as "bad_reply".
    if (shuttingDown_ || records > 4096) break;  // an answer is a handful of records
    const long available = FrameAvailable(*c);
    if (available < 0) break;
    if (available >= 8) {
      std::int32_t code = 0;
      std::string text;
      if (!ReadFrame(*c, code, text)) break;
      ++records;
      if (code != kVar) continue;
      // A variable record without text marks the end of the answer; without it the answer is not
      // used, even if port and token came.
      if (text.empty()) {
        complete = true;
        break;
      }
      const std::size_t colon = text.find(':');
      // A repeated name overwrites the earlier value. Once 64 names are held, further records are
      // read but not stored.
      if (colon != std::string::npos && answer.size() < 64) answer[text.substr(0, colon)] = text.substr(colon + 1);
      continue;
    }
    // Reached only when no whole head is waiting, so records that have arrived are read before
    // time is called.
    if (clock_.now() - sent >= timings_.connectAnswerMs) {
      reason = "timeout";
      break;
    }
    clock_.sleep(timings_.connectPollMs);
  }
  c->Close();
  // An error from Strovin goes before everything else, even when the answer was cut short or timed
  // out.
  if (auto it = answer.find("ConnectError"); it != answer.end()) {
    reason = it->second;
    vnclog.Print(8, "Strovin: conexion a %s rechazada: %s\n", target.c_str(), reason.c_str());
    return -1;
  }
  const std::string portText = answer.count("TunnelPort") ? answer["TunnelPort"] : std::string();
  const std::string token = answer.count("TunnelToken") ? answer["TunnelToken"] : std::string();
  long port = 0;
  // Five digits are at most 99999, so the sum cannot overflow. A character that is no digit gives
  // 0, and the range test below refuses that as well as 65536 to 99999.
  if (!portText.empty() && portText.size() <= 5) {
    for (char ch : portText) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) {
        port = 0;
        break;
      }
      port = port * 10 + (ch - '0');
    }
  }
  if (!complete || port < 1 || port > 65535 || token.empty()) {
    // A "timeout" set in the loop is kept.
    if (reason.empty()) reason = "bad_reply";
    return -1;
  }
  int s = -1;
  if (viewersocket::Connect("127.0.0.1", static_cast<int>(port), s) == viewersocket::ConnectResult::kConnected) {
    std::size_t done = 0;
    int error = 0;
    // A send may take only part of the token. The socket is handed over only when all of it has
    // gone, so the caller's data follows directly after it.
    while (done < token.size()) {
      const long n = viewersocket::Send(s, token.data() + done, token.size() - done, error);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == token.size()) return s;
  }
  // Still open when the connection was made but the token did not go through.
  if (s >= 0) viewersocket::Close(s);
  reason = "tunnel";
  return -1;
}

// Takes Strovin's own ConnectError words as well as the reasons set by ConnectToPartner.
// "bad_reply", "tunnel" and unknown words get the general text.
int StrovinClient::ConnectErrorStringId(std::string_view reason) {
  if (reason == "offline") return IDS_CONNECT_OFFLINE;
  if (reason == "rate_limit") return IDS_CONNECT_RATE_LIMIT;
  if (reason == "timeout") return IDS_CONNECT_TIMEOUT;
  if (reason == "security" || reason == "no_e2e") return IDS_CONNECT_INSECURE;
  if (reason == "no_server") return IDS_CONNECT_NO_SERVER;
  if (reason == "no_gate") return IDS_CONNECT_NO_GATE;
  return IDS_CONNECT_FAILED;
}
