// The sessions' tool workers. The busy flag is the only guard against a second tool: set by
// compare-and-exchange on the protocol thread, cleared by the worker after its result was queued.
#include "shell/ToolWorker.h"

#include <system_error>

#include "shell/AppClientHooks.h"
#include "morvex/vncClient.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "rfb/rfbproto.h"
#include "win/core/LastError.h"
#include "win/core/Utf8Cut.h"

using win::DWORD;

namespace {

constexpr DWORD kStatusRefused = win::ERROR_ACCESS_DENIED;
constexpr DWORD kStatusBusy = win::ERROR_BUSY;
constexpr DWORD kStatusNoWorker = win::ERROR_NOT_ENOUGH_MEMORY;
constexpr std::size_t kMaxPanelText = 299;

bool StartThread(std::thread& thread, std::function<void()> body) {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// String 3047 with the description, at most 299 bytes, not ending inside a character.
std::string PanelText(const std::string& description) {
  std::string text = LoadUiString(3047);
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, description);
  return std::string(win::Utf8PrefixBytes(text, kMaxPanelText));
}

}  // namespace

ToolWorker::ToolWorker(Runner runner, Starter starter)
    : runner_(std::move(runner)), starter_(starter ? std::move(starter) : Starter(&StartThread)) {}

ToolWorker::~ToolWorker() {
  std::map<vncClient*, std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Session>> abandoned;
  {
    std::lock_guard<std::mutex> g(lock_);
    sessions.swap(sessions_);
    abandoned.swap(abandoned_);
  }
  for (auto& [client, s] : sessions) {
    s->ended = true;
    s->cancel = true;
    if (s->worker.joinable()) s->worker.join();
  }
  for (auto& s : abandoned) s->worker.join();
}

std::shared_ptr<ToolWorker::Session> ToolWorker::SessionOf(vncClient& client) {
  std::lock_guard<std::mutex> g(lock_);
  std::shared_ptr<Session>& s = sessions_[&client];
  if (!s) s = std::make_shared<Session>();
  return s;
}

bool ToolWorker::ToolsAllowed(vncClient& client) {
  return client.IsKeyboardAllowed() && client.IsPointerAllowed() &&
         client.GetSessionKind() != rfb::SessionKindPresentation;
}

bool ToolWorker::Busy(vncClient& client) { return SessionOf(client)->busy.load() != 0; }

void ToolWorker::HandleRequest(vncClient& client, std::uint16_t kind, const std::string& argument) {
  const std::shared_ptr<Session> session = SessionOf(client);
  Session& s = *session;
  if (!ToolsAllowed(client)) {
    client.QueueToolResult(kind, kStatusRefused, {});
    return;
  }
  int idle = 0;
  if (!s.busy.compare_exchange_strong(idle, 1)) {
    client.QueueToolResult(kind, kStatusBusy, {});
    return;
  }
  const std::string description = DescribeToolRequest(kind, argument);
  if (!description.empty()) {
    if (panelNotice_) panelNotice_(client, PanelText(description));
    // A command line may carry a password: only the other actions reach the log.
    if (kind != kToolRunCommand) vnclog.Print(LL_DETAIL, VNCLOG("Orvane herramientas: %s"), description.c_str());
  }
  if (s.worker.joinable()) s.worker.join();  // the earlier tool has queued its result already
  s.cancel = false;
  s.kind = kind;
  s.argument = argument;
  {
    std::lock_guard<std::mutex> g(s.doneLock);
    s.running = true;
  }
  // The worker keeps its session alive: one left running at the session's end still uses it.
  if (!starter_(s.worker, [this, &client, session] { Work(client, *session); })) {
    vnclog.Print(LL_ERROR, VNCLOG("technician tools: the worker thread could not be started"));
    {
      std::lock_guard<std::mutex> g(s.doneLock);
      s.running = false;
    }
    s.busy.exchange(0);
    client.QueueToolResult(kind, kStatusNoWorker, {});
  }
}

void ToolWorker::Work(vncClient& client, Session& s) {
  DWORD status = 1;
  std::string text = runner_(s.kind, s.argument, status, s.cancel);
  std::lock_guard<std::mutex> g(s.doneLock);
  // Under the lock: once the session's end has set ended, the client is never touched again.
  if (!s.ended) client.QueueToolResult(s.kind, status, text);
  s.busy.exchange(0);
  s.running = false;
  s.doneChanged.NotifyAll();
}

void ToolWorker::EndSession(vncClient& client) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(&client);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  Finish(std::move(s), kEndWaitMs);
}

void ToolWorker::Finish(std::shared_ptr<Session> s, std::uint64_t limitMs) {
  bool ended = true;
  {
    std::unique_lock<std::mutex> lock(s->doneLock);
    s->ended = true;
    s->cancel = true;
    const std::uint64_t deadline = win::GetClock().NowMs() + limitMs;
    while (s->running && win::GetClock().NowMs() < deadline) s->doneChanged.WaitUntil(lock, deadline);
    ended = !s->running;
  }
  if (ended) {
    if (s->worker.joinable()) s->worker.join();
    return;
  }
  vnclog.Print(LL_ERROR, VNCLOG("technician tools: the tool did not end within %u ms; it is left to end"),
               static_cast<unsigned>(limitMs));
  std::lock_guard<std::mutex> g(lock_);
  abandoned_.push_back(std::move(s));
}

ToolWorker& TheToolWorker() {
  static auto* worker = [] {
    auto* w = new ToolWorker(
        [](std::uint16_t kind, const std::string& argument, DWORD& status, const std::atomic<bool>& cancel) {
          return RunTool(kind, argument, status, cancel, LayerServiceManager());
        });
    // The served user sees each request on the session's panel, which only takes posts.
    w->SetPanelNotice([](vncClient& client, const std::string& text) { ClientHooks().ShowPanelStatus(client, text); });
    return w;
  }();
  return *worker;
}

void AppClientHooks::HandleToolRequest(vncClient& client, std::uint16_t kind, const std::string& text) {
  TheToolWorker().HandleRequest(client, kind, text);
}

void AppClientHooks::FinishToolRequests(vncClient& client) { TheToolWorker().EndSession(client); }
