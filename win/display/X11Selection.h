// The CLIPBOARD (or PRIMARY) selection of one X connection as UTF-8 text and file lists: owning
// and serving it (UTF8_STRING, STRING, TEXT, TARGETS, text/uri-list and
// x-special/gnome-copied-files for file managers; INCR for large data) and reading another
// client's offer when it takes the selection (XFixes): CLIPBOARD's file list when it has one, else
// its text. Driven only from the connection's thread.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>

#include "win/ui/Clipboard.h"

namespace win::x11 {

// Texts longer than this are neither read nor served.
constexpr std::size_t kMaxSelectionBytes = 64u << 20;

class Selection {
 public:
  // taken: another client owns the selection now; its files, or its text, or nothing when it
  // offers neither (or too much). Called from Handle, on the connection's thread.
  using Taken = std::function<void(ClipboardOffer offer)>;
  // name: "CLIPBOARD", or "PRIMARY", whose offers are read as text only.
  explicit Selection(Display* dpy, Taken taken, const char* name = "CLIPBOARD");
  ~Selection();
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  bool Active() const { return window_ != 0; }  // false without XFixes
  // Owns the selection with text (UTF-8, lines ended by LF) and files; a file list without text
  // also serves the names, one a line, as text.
  void Own(ClipboardOffer offer);
  // Reads the present owner's offer (at start), reported through taken unless it is ours.
  void ReadCurrent();
  // True when the event belonged to the selection.
  bool Handle(XEvent& event);
  Window OwnerWindow() const { return window_; }

 private:
  struct Outgoing {  // an INCR transfer to one requestor
    Window requestor;
    Atom property, type;
    std::string data;
    std::size_t sent = 0;
  };
  void Request(Atom target, Time time);
  void Abandon();
  void Serve(const XSelectionRequestEvent& request);
  bool Answer(Window requestor, Atom property, Atom target);
  void Notified(const XSelectionEvent& event);
  void IncomingChunk();
  void DrainChunk(Atom property);
  void OutgoingChunk(Window requestor, Atom property);
  void Received(std::string data, Atom type);
  void Finish(ClipboardOffer offer);

  Display* dpy_;
  Taken taken_;
  Window window_ = 0;
  int fixesEvent_ = 0;
  Atom clipboard_, firstTarget_, targets_, utf8_, text_, string_, incr_, property_, multiple_, timestamp_, uriList_, gnomeFiles_;
  std::optional<std::string> owned_;  // the text we offer while we own the selection
  std::vector<std::string> ownedFiles_;
  bool owning_ = false;
  std::size_t chunk_ = 0;  // the largest property we write at once
  // The read in progress: waiting for the owner's answer, then perhaps INCR chunks.
  enum class Reading { Idle, Waiting, Incremental } reading_ = Reading::Idle;
  // Each request names its own property (in turn): an INCR transfer given up for a newer owner
  // goes on into its old property, which is drained and never read as the newer answer.
  Atom properties_[4] = {};
  std::size_t nextProperty_ = 0;
  std::set<Atom> draining_;
  Atom asked_ = None;
  Time askedAt_ = CurrentTime;
  std::string incoming_;
  Atom incomingType_ = None;
  bool overflow_ = false;
  std::list<Outgoing> outgoing_;
};

}  // namespace win::x11
