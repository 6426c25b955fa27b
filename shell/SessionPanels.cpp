/*
 * Keeps a process-wide table from each client to its panel and forwards calls to that panel as
 * posts. Start copies the stored presentation settings and log-window factory, starts a panel and
 * enters it in the table; Close takes it out and waits for its thread. Calls for a client with no
 * entry do nothing, so those made before Start has finished or after Close are dropped.
 */
#include "shell/SessionPanels.h"

#include <map>
#include <mutex>

#include "morvex/vncClient.h"
#include "vncviewer/VNCviewerApp.h"

namespace SessionPanels {
namespace {

// A leaf lock: only posts happen under it, so no panel's thread can be waiting for its holder.
struct Table {
  std::mutex lock;
  std::map<vncClient*, vncClientControl*> panels;
  PanelPresentationSettings presentation;
  SessionLogWindowFactory logWindow;
};

Table& TheTable() {
  static auto* table = new Table;  // protocol threads may still end at exit
  return *table;
}

// Runs f with the table lock held, so Close cannot remove and delete the panel in the middle of
// the call. For that reason f must not block or call back into this table, whose mutex is not
// recursive.
template <typename F>
void With(vncClient& client, F f) {
  Table& t = TheTable();
  std::lock_guard g(t.lock);
  auto it = t.panels.find(&client);
  if (it != t.panels.end()) f(*it->second);
}

}  // namespace

void Start(vncClient& client, vncServer& server) {
  Table& t = TheTable();
  PanelPresentationSettings presentation;
  SessionLogWindowFactory logWindow;
  {
    std::lock_guard g(t.lock);
    // A second Start for a client already in the table keeps the existing panel.
    if (t.panels.count(&client) != 0) return;
    presentation = t.presentation;
    logWindow = t.logWindow;
  }
  VNCOptions viewerDefaults;
  // Without a viewer application of this type the cast gives null and the panel gets
  // default-constructed options.
  if (auto* app = dynamic_cast<VNCviewerApp32*>(VNCviewerApp::Instance())) viewerDefaults = app->OptionsForSession();
  auto* panel = new vncClientControl;  // its thread's join deletes it
  panel->Start(client, server, presentation, std::move(logWindow), viewerDefaults);
  std::lock_guard g(t.lock);
  t.panels[&client] = panel;
}

void Close(vncClient& client) {
  Table& t = TheTable();
  vncClientControl* panel = nullptr;
  {
    std::lock_guard g(t.lock);
    auto it = t.panels.find(&client);
    if (it == t.panels.end()) return;
    panel = it->second;
    // Erased before the join, which deletes the panel, so no later call can find a dangling
    // pointer.
    t.panels.erase(it);
  }
  panel->CloseAndJoin();
}

void SetTitle(vncClient& client, const std::string& title) {
  With(client, [&](vncClientControl& p) { p.PostTitle(title); });
}

void ShowPointer(vncClient& client, int x, int y) {
  With(client, [&](vncClientControl& p) { p.PostPointer(x, y); });
}

void FileTransferStarted(vncClient& client) {
  With(client, [](vncClientControl& p) { p.PostFileTransferStarted(); });
}

void SessionEvent(vncClient& client, const std::string& text) {
  With(client, [&](vncClientControl& p) { p.PostLogLine(text); });
}

void ShowStatus(vncClient& client, const std::string& text) {
  With(client, [&](vncClientControl& p) { p.PostStatus(text); });
}

void Rebuild(vncClient& client) {
  With(client, [](vncClientControl& p) { p.PostRebuild(); });
}

void SetPresentationSettings(const PanelPresentationSettings& settings) {
  Table& t = TheTable();
  std::lock_guard g(t.lock);
  t.presentation = settings;
}

void SetLogWindowFactory(SessionLogWindowFactory factory) {
  Table& t = TheTable();
  std::lock_guard g(t.lock);
  t.logWindow = std::move(factory);
}

// Null also after Close; the handle is read under the lock but may go stale once it is returned.
win::HWND PanelWindow(vncClient& client) {
  win::HWND hwnd = nullptr;
  With(client, [&](vncClientControl& p) { hwnd = p.Window(); });
  return hwnd;
}

}  // namespace SessionPanels
