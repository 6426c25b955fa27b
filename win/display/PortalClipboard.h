// The desktop portal's clipboard of a remote-desktop session: text another program copies is read
// through SelectionRead when the selection's owner changes; ours is offered with SetSelection and
// written through SelectionWrite when a program pastes it. Signals run on the session's thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>

#include "win/display/PortalBus.h"

namespace win::portal {

constexpr char kClipboard[] = "org.freedesktop.portal.Clipboard";

class Clipboard {
 public:
  Clipboard(Bus& bus, std::string session) : bus_(bus), session_(std::move(session)) {}
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Before Start: asks the portal for the session's clipboard; false when it has none.
  bool Request();
  // After Start: the portal granted it ("clipboard_enabled").
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }

  bool Start(std::function<void(std::string text)> copied);
  void Stop();
  void Offer(const std::string& text);

 private:
  static void OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer self);
  static void OnTransfer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer self);
  void Read(const char* mime);
  void Write(std::uint32_t serial);

  Bus& bus_;
  const std::string session_;
  bool enabled_ = false;
  guint ownerSub_ = 0, transferSub_ = 0;
  std::mutex lock_;
  std::function<void(std::string)> copied_;  // under lock_
  std::string offered_;                      // under lock_
};

}  // namespace win::portal
