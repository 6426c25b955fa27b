// The CLIPBOARD selection as the ICCCM describes it, with UTF-8 text as what we hold.
#include "win/display/X11Selection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "win/core/Utf8Text.h"

namespace win::x11 {
namespace {

constexpr std::size_t kMaxChunk = 256u << 10;  // a larger text goes out in INCR pieces
constexpr std::size_t kMaxTransfers = 16;      // INCR transfers kept at once; the oldest goes first

}  // namespace

Selection::Selection(Display* dpy, Taken taken, const char* name) : dpy_(dpy), taken_(std::move(taken)) {
  clipboard_ = XInternAtom(dpy_, name, False);
  targets_ = XInternAtom(dpy_, "TARGETS", False);
  utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  text_ = XInternAtom(dpy_, "TEXT", False);
  string_ = XA_STRING;
  incr_ = XInternAtom(dpy_, "INCR", False);
  for (std::size_t i = 0; i < std::size(properties_); ++i)
    properties_[i] = XInternAtom(dpy_, ("HALVEK_SELECTION" + std::to_string(i)).c_str(), False);
  property_ = properties_[0];
  multiple_ = XInternAtom(dpy_, "MULTIPLE", False);
  timestamp_ = XInternAtom(dpy_, "TIMESTAMP", False);
  uriList_ = XInternAtom(dpy_, "text/uri-list", False);
  gnomeFiles_ = XInternAtom(dpy_, "x-special/gnome-copied-files", False);
  firstTarget_ = clipboard_ == XA_PRIMARY ? utf8_ : uriList_;
  int error = 0;
  if (!XFixesQueryExtension(dpy_, &fixesEvent_, &error)) return;
  int major = 0, minor = 0;
  XFixesQueryVersion(dpy_, &major, &minor);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attributes);
  XFixesSelectSelectionInput(dpy_, window_, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  const long maxRequest = XExtendedMaxRequestSize(dpy_) > 0 ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
  chunk_ = std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(maxRequest) * 4 - 1024);
}

Selection::~Selection() {
  if (window_) XDestroyWindow(dpy_, window_);
}

void Selection::Own(ClipboardOffer offer) {
  if (!window_) return;
  ownedFiles_ = std::move(offer.files);
  if (!offer.text && !ownedFiles_.empty()) {
    std::string names;
    for (const std::string& f : ownedFiles_) names.append(f).append("\n");
    names.pop_back();
    offer.text = std::move(names);
  }
  if (offer.text && offer.text->size() > kMaxSelectionBytes) offer.text.reset();
  owned_ = std::move(offer.text);
  Abandon();  // whatever another client offered before is no longer current
  XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
  owning_ = XGetSelectionOwner(dpy_, clipboard_) == window_;
}

void Selection::ReadCurrent() {
  if (!window_) return;
  const Window owner = XGetSelectionOwner(dpy_, clipboard_);
  if (owner != None && owner != window_) Request(firstTarget_, CurrentTime);
}

// Gives up the read in progress; the owner of an INCR transfer still sends its pieces, which are
// drained so that it ends.
void Selection::Abandon() {
  if (reading_ == Reading::Incremental) draining_.insert(property_);
  reading_ = Reading::Idle;
  incoming_.clear();
}

void Selection::Request(Atom target, Time time) {
  Abandon();
  // The next property no abandoned transfer still writes (the oldest one if all four do).
  for (std::size_t tries = 0; tries < std::size(properties_); ++tries) {
    property_ = properties_[nextProperty_++ % std::size(properties_)];
    if (draining_.count(property_) == 0) break;
  }
  draining_.erase(property_);
  XDeleteProperty(dpy_, window_, property_);
  XConvertSelection(dpy_, clipboard_, target, property_, window_, time);
  reading_ = Reading::Waiting;
  asked_ = target;
  askedAt_ = time;
  incoming_.clear();
  incomingType_ = None;
  overflow_ = false;
}

bool Selection::Handle(XEvent& event) {
  if (!window_) return false;
  if (event.type == fixesEvent_ + XFixesSelectionNotify) {
    const auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (e.window != window_) return false;  // another selection's
    if (e.selection != clipboard_ || e.owner == window_) return true;
    // Queued before our latest Own, the event tells of an owner that is gone again.
    if (owning_ && XGetSelectionOwner(dpy_, clipboard_) == window_) return true;
    owning_ = false;
    if (e.owner == None) {
      Abandon();
      taken_({});
    } else {
      Request(firstTarget_, e.timestamp);  // a file manager's copy; text when it offers none
    }
    return true;
  }
  switch (event.type) {
    case SelectionClear:
      if (event.xselectionclear.window != window_) return false;
      // A clear of an earlier ownership may come after we took the selection again.
      if (event.xselectionclear.selection == clipboard_) owning_ = XGetSelectionOwner(dpy_, clipboard_) == window_;
      return true;
    case SelectionRequest:
      if (event.xselectionrequest.owner != window_) return false;
      Serve(event.xselectionrequest);
      return true;
    case SelectionNotify:
      if (event.xselection.requestor != window_) return false;
      Notified(event.xselection);
      return true;
    case PropertyNotify: {
      const XPropertyEvent& e = event.xproperty;
      if (e.window == window_) {
        if (e.state != PropertyNewValue) return true;
        if (draining_.count(e.atom) != 0) {
          DrainChunk(e.atom);
        } else if (e.atom == property_ && reading_ == Reading::Incremental) {
          IncomingChunk();
        }
        return true;
      }
      if (e.state != PropertyDelete) return false;
      for (const Outgoing& o : outgoing_)
        if (o.requestor == e.window && o.property == e.atom) {
          OutgoingChunk(e.window, e.atom);
          return true;
        }
      return false;
    }
    default:
      return false;
  }
}

void Selection::Serve(const XSelectionRequestEvent& request) {
  // Obsolete clients name no property: the target is the property then.
  const Atom property = request.property == None ? request.target : request.property;
  const bool ok = request.selection == clipboard_ && owning_ && Answer(request.requestor, property, request.target);
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.property = ok ? property : None;
  reply.time = request.time;
  XSendEvent(dpy_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

bool Selection::Answer(Window requestor, Atom property, Atom target) {
  if (target == targets_) {
    Atom list[6] = {targets_};
    int n = 1;
    if (owned_) {
      list[n++] = utf8_;
      list[n++] = string_;
      list[n++] = text_;
    }
    if (!ownedFiles_.empty()) {
      list[n++] = uriList_;
      list[n++] = gnomeFiles_;
    }
    XChangeProperty(dpy_, requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), n);
    return true;
  }
  if (target == multiple_ || target == timestamp_) return false;
  std::string data;
  Atom type = None;
  if (target == uriList_ || target == gnomeFiles_) {
    if (ownedFiles_.empty()) return false;
    data = FilesToUriList(ownedFiles_);
    if (target == gnomeFiles_) {
      data.insert(0, "copy\n");
      std::string lf;  // this one has its URIs on LF-ended lines, the last without
      for (char c : data)
        if (c != '\r') lf.push_back(c);
      if (!lf.empty() && lf.back() == '\n') lf.pop_back();
      data = std::move(lf);
    }
    type = target;
  } else if (!owned_) {
    return false;
  } else if (target == utf8_) {
    data = *owned_;
    type = utf8_;
  } else if (target == string_) {
    data = Utf8ToLatin1(*owned_);
    type = string_;
  } else if (target == text_) {
    // TEXT lets the owner choose: Latin-1 when that holds the text, else UTF-8.
    data = Utf8ToLatin1(*owned_);
    type = string_;
    if (Latin1ToUtf8(data) != *owned_) {
      data = *owned_;
      type = utf8_;
    }
  } else {
    return false;
  }
  if (data.size() > chunk_) {
    if (outgoing_.size() >= kMaxTransfers) outgoing_.pop_front();
    XSelectInput(dpy_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    outgoing_.push_back(Outgoing{requestor, property, type, std::move(data), 0});
    return true;
  }
  XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  return true;
}

void Selection::OutgoingChunk(Window requestor, Atom property) {
  for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
    if (it->requestor != requestor || it->property != property) continue;
    const std::size_t n = std::min(chunk_, it->data.size() - it->sent);
    XChangeProperty(dpy_, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->sent), static_cast<int>(n));
    it->sent += n;
    if (n == 0) {  // the empty piece that ends the transfer has gone
      XSelectInput(dpy_, requestor, NoEventMask);
      outgoing_.erase(it);
    }
    return;
  }
}

void Selection::Notified(const XSelectionEvent& event) {
  if (reading_ != Reading::Waiting || event.selection != clipboard_ || event.target != asked_) return;
  if (event.property != None && event.property != property_) return;  // the answer to an earlier request
  if (event.property == None) {
    if (asked_ == uriList_) {
      Request(utf8_, askedAt_);  // no files: its text
      return;
    }
    if (asked_ == utf8_) {
      Request(string_, askedAt_);  // an owner of Latin-1 text only
      return;
    }
    Finish({});
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, window_, property_, 0, static_cast<long>(kMaxSelectionBytes / 4), True, AnyPropertyType,
                         &type, &format, &count, &after, &data) != Success) {
    Finish({});
    return;
  }
  if (type == incr_) {
    // The owner sends pieces, each after we delete the one before (the read above deleted the size).
    const unsigned long hint = count > 0 && format == 32 ? reinterpret_cast<unsigned long*>(data)[0] : 0;
    XFree(data);
    reading_ = Reading::Incremental;
    overflow_ = hint > kMaxSelectionBytes;
    return;
  }
  std::string text;
  if (data && format == 8) text.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (after > 0 || format != 8) {
    Finish({});
    return;
  }
  Received(std::move(text), type);
}

// A piece of an abandoned INCR transfer: deleted unread, which asks its owner for the next; the
// empty last piece ends it.
void Selection::DrainChunk(Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(dpy_, window_, property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                       &after, &data) == Success;
  if (data) XFree(data);
  XDeleteProperty(dpy_, window_, property);
  if (!read || after == 0) draining_.erase(property);
}

void Selection::IncomingChunk() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, window_, property_, 0, static_cast<long>(kMaxSelectionBytes / 4), True, AnyPropertyType,
                         &type, &format, &count, &after, &data) != Success)
    return;
  const std::size_t bytes = format == 8 ? count : 0;
  if (incomingType_ == None && bytes > 0) incomingType_ = type;
  if (bytes > 0 && !overflow_) {
    if (incoming_.size() + bytes > kMaxSelectionBytes) {
      overflow_ = true;
      incoming_.clear();
      incoming_.shrink_to_fit();
    } else {
      incoming_.append(reinterpret_cast<char*>(data), bytes);
    }
  }
  if (data) XFree(data);
  if (count != 0) return;
  if (overflow_) {
    Finish({});
    return;
  }
  std::string whole;
  whole.swap(incoming_);
  Received(std::move(whole), incomingType_);
}

void Selection::Received(std::string data, Atom type) {
  ClipboardOffer offer;
  if (asked_ == uriList_) {
    offer.files = UriListToFiles(data);
    if (offer.files.empty()) {
      Request(utf8_, askedAt_);  // links of other kinds: the text is what it means
      return;
    }
  } else {
    offer.text = type == string_ ? Latin1ToUtf8(data) : PeerTextToUtf8(data);
  }
  Finish(std::move(offer));
}

void Selection::Finish(ClipboardOffer offer) {
  reading_ = Reading::Idle;
  incoming_.clear();
  taken_(std::move(offer));
}

}  // namespace win::x11
