// The local-input block on Xvfb: the requests that switch the physical devices off reach the server
// (seen through the RECORD extension), the XTest devices stay on so injected keys still arrive, and
// where the server refuses (a client it does not trust) the block reports failure and leaves every
// device as it was.
#include "tests/unit/win/display/XvfbFixture.h"
#include "win/display/Keys.h"

#include <X11/Xauth.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>
#include <X11/extensions/security.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

// libXrandr keeps 32 bytes for a connection that the server does not show the extension to (the
// untrusted one below); that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libXrandr.so"; }

namespace {

using displaytest::XvfbTest;

constexpr int kChangeProperty = 57;  // the input extension's XIChangeProperty

struct Device {
  int id;
  std::string name;
  bool physical;
  bool enabled;
};

// Every client's XIChangeProperty requests, and the errors the server sends, as they happen.
class RequestRecorder {
 public:
  bool Start(const std::string& display, int opcode) {
    control_ = XOpenDisplay(display.c_str());
    data_ = XOpenDisplay(display.c_str());
    if (!control_ || !data_) return false;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    range->ext_requests.ext_major = {static_cast<unsigned char>(opcode), static_cast<unsigned char>(opcode)};
    range->ext_requests.ext_minor = {kChangeProperty, kChangeProperty};
    range->errors = {1, 255};
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    return context_ != 0 && XRecordEnableContextAsync(data_, context_, &RequestRecorder::Intercept,
                                                      reinterpret_cast<XPointer>(this));
  }
  ~RequestRecorder() {
    if (context_) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      Pump(20);
      XRecordFreeContext(control_, context_);
    }
    if (data_) XCloseDisplay(data_);
    if (control_) XCloseDisplay(control_);
  }
  // Reads what the server recorded for a while (bounded: rounds × 5 ms).
  void Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      XRecordProcessReplies(data_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<std::vector<unsigned char>> requests;
  std::vector<int> errors;

 private:
  static void Intercept(XPointer self, XRecordInterceptData* d) {
    auto* r = reinterpret_cast<RequestRecorder*>(self);
    const std::size_t bytes = std::size_t{d->data_len} * 4;
    if (d->category == XRecordFromClient && bytes >= 21) {
      r->requests.emplace_back(d->data, d->data + bytes);
    } else if (d->category == XRecordFromServer && bytes >= 2 && d->data[0] == 0) {
      r->errors.push_back(d->data[1]);
    }
    XRecordFreeData(d);
  }
  Display* control_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
};

class X11InputBlock : public XvfbTest {
 protected:
  std::vector<Device> Devices() {
    int major = 2, minor = 0;
    XIQueryVersion(dpy_, &major, &minor);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    std::vector<Device> out;
    for (int i = 0; i < n; ++i) {
      const bool slave = info[i].use == XISlavePointer || info[i].use == XISlaveKeyboard || info[i].use == XIFloatingSlave;
      out.push_back(Device{info[i].deviceid, info[i].name,
                           slave && std::strstr(info[i].name, "XTEST") == nullptr, info[i].enabled != 0});
    }
    XIFreeDeviceInfo(info);
    return out;
  }
};

// The "Device Enabled" requests of the recording: (device, value) in order.
std::vector<std::pair<int, int>> EnableRequests(const RequestRecorder& recorder, Atom enabled) {
  std::vector<std::pair<int, int>> out;
  for (const std::vector<unsigned char>& r : recorder.requests) {
    std::uint16_t id;
    std::uint32_t property;
    std::memcpy(&id, &r[4], 2);
    std::memcpy(&property, &r[8], 4);
    if (r[1] == kChangeProperty && property == enabled && r[7] == 8) out.emplace_back(id, r[20]);
  }
  return out;
}

TEST_F(X11InputBlock, PhysicalDevicesGoOffWhileInjectedKeysPass) {
  START_XVFB(320, 240, 24);
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error));
  std::vector<int> physical;
  for (const Device& d : Devices())
    if (d.physical) physical.push_back(d.id);
  ASSERT_FALSE(physical.empty()) << "Xvfb has its own mouse and keyboard";

  RequestRecorder recorder;
  ASSERT_TRUE(recorder.Start(xvfb_->display(), opcode));
  recorder.Pump(4);
  ASSERT_TRUE(screen_->BlockPhysicalInput(true));
  recorder.Pump(40);
  const Atom enabled = XInternAtom(dpy_, "Device Enabled", False);
  std::vector<std::pair<int, int>> off;
  for (int id : physical) off.emplace_back(id, 0);
  EXPECT_EQ(EnableRequests(recorder, enabled), off) << "one request per physical device, none for XTest or masters";
  for (const Device& d : Devices()) EXPECT_EQ(d.enabled, !d.physical) << d.name;

  // A key injected through XTest still reaches the focused window.
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.event_mask = KeyPressMask;
  const Window w = XCreateWindow(dpy_, Root(), 0, 0, 320, 240, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWEventMask, &a);
  XMapWindow(dpy_, w);
  XSync(dpy_, False);
  XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  XSync(dpy_, False);
  screen_->Key('A', false, true);
  screen_->Key('A', false, false);
  bool pressed = false;
  for (int i = 0; i < 200 && !pressed; ++i) {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      pressed = pressed || e.type == KeyPress;
    }
    if (!pressed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(pressed);

  ASSERT_TRUE(screen_->BlockPhysicalInput(false));
  for (const Device& d : Devices()) EXPECT_TRUE(d.enabled) << d.name;
}

// Leaving with the block on gives the devices back: the server would keep them off.
TEST_F(X11InputBlock, ClosingTheScreenSwitchesTheDevicesBackOn) {
  START_XVFB(320, 240, 24);
  ASSERT_TRUE(screen_->BlockPhysicalInput(true));
  win::UseScreen(nullptr);
  screen_.reset();
  for (const Device& d : Devices()) EXPECT_TRUE(d.enabled) << d.name;
}

TEST_F(X11InputBlock, RefusedByTheServerReportsFailure) {
  START_XVFB(320, 240, 24);
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error));
  // A connection of a client the server does not trust may not touch the devices.
  Xauth in{};
  in.name = const_cast<char*>("MIT-MAGIC-COOKIE-1");
  in.name_length = static_cast<unsigned short>(std::strlen(in.name));
  XSecurityAuthorizationAttributes attributes{};
  attributes.trust_level = XSecurityClientUntrusted;
  XSecurityAuthorization id = 0;
  Xauth* cookie = XSecurityGenerateAuthorization(dpy_, &in, XSecurityTrustLevel, &attributes, &id);
  ASSERT_NE(cookie, nullptr);
  XSetAuthorization(cookie->name, cookie->name_length, cookie->data, cookie->data_length);
  std::shared_ptr<win::Screen> untrusted = win::OpenX11Screen(xvfb_->display());
  XSetAuthorization(nullptr, 0, nullptr, 0);
  XSecurityFreeXauth(cookie);
  ASSERT_NE(untrusted, nullptr);

  RequestRecorder recorder;
  ASSERT_TRUE(recorder.Start(xvfb_->display(), opcode));
  recorder.Pump(4);
  EXPECT_FALSE(untrusted->BlockPhysicalInput(true));
  recorder.Pump(20);
  for (const Device& d : Devices()) EXPECT_TRUE(d.enabled) << d.name;
  // Such a client is not even shown the extension here; whatever it asked, nothing stays off.
  const Atom enabled = XInternAtom(dpy_, "Device Enabled", False);
  int offLeft = 0;
  for (auto [device, value] : EnableRequests(recorder, enabled)) offLeft += value == 0 ? 1 : -1;
  EXPECT_LE(offLeft, 0);
  untrusted.reset();
}

}  // namespace
