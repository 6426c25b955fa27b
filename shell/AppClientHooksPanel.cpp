// The application's session-panel hooks: each session's panel, and the viewer's black-screen wish.
#include <mutex>
#include <set>

#include "shell/AppClientHooks.h"
#include "shell/SessionPanels.h"

namespace {

// The clients whose viewer wished the screen black: only they take the blanking back.
std::mutex g_wishLock;
std::set<const vncClient*>& Wishes() {
  static auto* wishes = new std::set<const vncClient*>;
  return *wishes;
}

}  // namespace

void AppClientHooks::StartSessionPanel(vncClient& client, vncServer& server) { SessionPanels::Start(client, server); }

void AppClientHooks::CloseSessionPanel(vncClient& client) {
  SessionPanels::Close(client);
  std::lock_guard g(g_wishLock);
  Wishes().erase(&client);
}

void AppClientHooks::SetPanelTitle(vncClient& client, const std::string& title) {
  SessionPanels::SetTitle(client, title);
}

void AppClientHooks::ShowPartnerPointer(vncClient& client, int x, int y) { SessionPanels::ShowPointer(client, x, y); }

void AppClientHooks::SessionEvent(vncClient& client, const std::string& text) {
  SessionPanels::SessionEvent(client, text);
}

void AppClientHooks::ShowPanelStatus(vncClient& client, const std::string& text) {
  SessionPanels::ShowStatus(client, text);
}

void AppClientHooks::RebuildSessionPanel(vncClient& client) { SessionPanels::Rebuild(client); }

// Every viewer tells its wish at the start: a "FALSE" from a new one leaves another's blanking on.
void AppClientHooks::SetBlackScreen(vncClient& client, bool on) {
  constexpr int kBlanking = 2;
  {
    std::lock_guard g(g_wishLock);
    const bool wished = on ? !Wishes().insert(&client).second : Wishes().erase(&client) != 0;
    if (!on && !wished) return;
  }
  const int state = GetPrivacyState() & 3;
  RequestPrivacy(on ? state | kBlanking : state & ~kBlanking, client);
}
