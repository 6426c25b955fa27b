// The CLIPBOARD selection on an Xvfb display: what the owner answers after the ownership changed
// hands while its events were still queued.
#include <gtest/gtest.h>

#include <chrono>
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

  Display* ours_ = nullptr;
};

// Another program takes the selection and the owner takes it back before it has read the events
// of that: those events tell of an older owner. The owner still serves its new text, and does not
// read the other program's offer as a new copy.
TEST_F(SelectionTest, EventsOfAnEarlierOwnerNeitherStopTheServingNorReadAsACopy) {
  START_XVFB(64, 64, 24);
  ours_ = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(ours_, nullptr);
  std::vector<ClipboardOffer> taken;
  Selection selection(ours_, [&](ClipboardOffer offer) { taken.push_back(std::move(offer)); });
  ASSERT_TRUE(selection.Active());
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
  EXPECT_TRUE(taken.empty());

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

}  // namespace
