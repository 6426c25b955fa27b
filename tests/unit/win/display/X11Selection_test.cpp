// The CLIPBOARD selection on an Xvfb display: what the owner answers after the ownership changed
// hands while its events were still queued.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/win/display/XvfbFixture.h"
#include "win/display/X11Selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using win::ClipboardOffer;
using win::x11::Selection;

void Pump(Display* dpy, Selection& selection) {
  XSync(dpy, False);
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    selection.Handle(event);
  }
}

class SelectionTest : public displaytest::XvfbTest {
 protected:
  void TearDown() override {
    if (ours_) XCloseDisplay(ours_);
    displaytest::XvfbTest::TearDown();
  }
  // Another program asks for the selection as UTF8_STRING while the owner's events are pumped;
  // nullopt when it is refused.
  std::optional<std::string> Paste(Selection& owner) {
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom property = XInternAtom(dpy_, "PASTED", False);
    const Window requestor = XCreateSimpleWindow(dpy_, Root(), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(dpy_, clipboard, utf8, property, requestor, CurrentTime);
    XSync(dpy_, False);
    std::optional<std::string> pasted;
    XEvent event;
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      Pump(ours_, owner);
      answered = XCheckTypedWindowEvent(dpy_, requestor, SelectionNotify, &event);
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answered) << "the owner did not answer";
    if (answered && event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, requestor, property, 0, 1024, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data) {
        pasted = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    XDestroyWindow(dpy_, requestor);
    return pasted;
  }

  // A selection on a connection of its own, which records the offers it takes; null when the
  // display cannot have one.
  std::unique_ptr<Selection> OpenSelection() {
    ours_ = XOpenDisplay(xvfb_->display().c_str());
    if (!ours_) return nullptr;
    auto selection =
        std::make_unique<Selection>(ours_, [this](ClipboardOffer offer) { taken_.push_back(std::move(offer)); });
    if (!selection->Active()) return nullptr;
    return selection;
  }

  Display* ours_ = nullptr;
  std::vector<ClipboardOffer> taken_;
};

// Another program takes the selection and the owner takes it back before it has read the events
// of that: those events tell of an older owner. The owner still serves its new text, and does not
// read the other program's offer as a new copy.
TEST_F(SelectionTest, EventsOfAnEarlierOwnerNeitherStopTheServingNorReadAsACopy) {
  START_XVFB(64, 64, 24);
  const std::unique_ptr<Selection> ownSelection = OpenSelection();
  ASSERT_NE(ownSelection, nullptr);
  Selection& selection = *ownSelection;
  selection.Own(ClipboardOffer{"first", {}});
  Pump(ours_, selection);
  EXPECT_EQ(Paste(selection), std::optional<std::string>("first"));

  const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
  const Window other = XCreateSimpleWindow(dpy_, Root(), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy_, clipboard, other, CurrentTime);
  XSync(dpy_, False);
  selection.Own(ClipboardOffer{"second", {}});
  Pump(ours_, selection);
  EXPECT_EQ(Paste(selection), std::optional<std::string>("second"));
  XSync(dpy_, False);
  XEvent stale;
  EXPECT_FALSE(XCheckTypedWindowEvent(dpy_, other, SelectionRequest, &stale))
      << "the other program's offer was asked for after we owned the selection again";
  EXPECT_TRUE(taken_.empty());

  // A real change of owner is still seen: the other program takes it, and its offer is asked for.
  XSetSelectionOwner(dpy_, clipboard, other, CurrentTime);
  XSync(dpy_, False);
  XEvent request;
  bool asked = false;
  for (int i = 0; i < 200 && !asked; ++i) {
    Pump(ours_, selection);
    XSync(dpy_, False);
    asked = XCheckTypedWindowEvent(dpy_, other, SelectionRequest, &request);
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked) << "the new owner's offer was not asked for";
  EXPECT_EQ(request.xselectionrequest.target, XInternAtom(dpy_, "text/uri-list", False));
}

// An owner sends a long text in INCR pieces; a new owner takes the selection halfway. The new
// owner's text is read whole, never a late piece of the old one, and the old transfer is drained
// to its end so its owner is not left waiting.
TEST_F(SelectionTest, ANewOwnerDuringAnIncrementalReadIsReadWholeAndTheOldTransferEnds) {
  START_XVFB(64, 64, 24);
  const std::unique_ptr<Selection> ownSelection = OpenSelection();
  ASSERT_NE(ownSelection, nullptr);
  Selection& selection = *ownSelection;
  const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  const Atom incr = XInternAtom(dpy_, "INCR", False);
  const Window requestor = selection.OwnerWindow();
  XSelectInput(dpy_, requestor, PropertyChangeMask);
  const Window oldOwner = XCreateSimpleWindow(dpy_, Root(), 0, 0, 1, 1, 0, 0, 0);
  const Window newOwner = XCreateSimpleWindow(dpy_, Root(), 0, 0, 1, 1, 0, 0, 0);
  const auto notify = [&](const XSelectionRequestEvent& r, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = property;
    reply.time = r.time;
    XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  };
  Pump(ours_, selection);  // its watch of the owner is in place
  XSetSelectionOwner(dpy_, clipboard, oldOwner, CurrentTime);
  XSync(dpy_, False);

  constexpr int kPieces = 12;
  const std::string piece(1000, 'L');
  Atom oldProperty = None;
  int written = 0, deleted = 0, pendingPieces = 0;
  bool newOwns = false, oldEnded = false;
  for (int i = 0; i < 2000 && !(oldEnded && !taken_.empty()); ++i) {
    Pump(ours_, selection);
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        if (r.target != utf8) {
          notify(r, None);  // text only
        } else if (r.owner == oldOwner) {
          oldProperty = r.property;
          const long size = kPieces * long(piece.size());
          XChangeProperty(dpy_, r.requestor, r.property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          notify(r, r.property);
        } else {
          XChangeProperty(dpy_, r.requestor, r.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>("after"), 5);
          notify(r, r.property);
        }
      } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete && e.xproperty.atom == oldProperty &&
                 oldProperty != None) {
        ++deleted;
        ++pendingPieces;  // written after this round's other answers: a slow owner
      }
    }
    for (; pendingPieces > 0; --pendingPieces) {
      if (written < kPieces) {
        XChangeProperty(dpy_, requestor, oldProperty, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(piece.data()), int(piece.size()));
      } else if (written == kPieces) {
        XChangeProperty(dpy_, requestor, oldProperty, utf8, 8, PropModeReplace, nullptr, 0);  // the end
      } else {
        oldEnded = true;  // its end was taken
      }
      ++written;
    }
    // Halfway through the old transfer the new owner takes the selection.
    if (!newOwns && written == kPieces / 2) {
      XSetSelectionOwner(dpy_, clipboard, newOwner, CurrentTime);
      newOwns = true;
    }
    XSync(dpy_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(newOwns) << "the old transfer did not start: " << written << " pieces written, " << deleted << " taken";
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_EQ(taken_[0].text, std::optional<std::string>("after"));
  EXPECT_TRUE(oldEnded) << "the old transfer was not drained to its end (" << deleted << " pieces taken)";
}

}  // namespace
