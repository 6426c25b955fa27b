// The local-input block of the X11 backend: the physical input devices switched off through the
// input extension's "Device Enabled" property, while the XTest devices that carry our injected input
// stay on. Xlib offers no calls for version 2 of that extension, so its requests are spoken here.
#include <X11/Xatom.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "win/display/X11Display.h"

#include <X11/Xlibint.h>
#include <X11/extensions/XI2proto.h>

namespace win::x11 {
namespace {

// A device list is a few hundred bytes; anything near this is not a device list.
constexpr std::uint64_t kMaxDeviceReplyBytes = std::uint64_t{1} << 20;

struct InputDevice {
  int id = 0;
  int use = 0;
  bool enabled = false;
  std::string name;
};

// Announces version 2.0; false when the server has no such version (or no extension).
bool AnnounceVersion2(Display* dpy, int opcode) {
  LockDisplay(dpy);
  xXIQueryVersionReq* req;
  GetReq(XIQueryVersion, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->ReqType = X_XIQueryVersion;
  req->major_version = 2;
  req->minor_version = 0;
  xXIQueryVersionReply rep{};
  const Status ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xTrue);
  UnlockDisplay(dpy);
  SyncHandle();
  return ok && rep.major_version >= 2;
}

// Every device with its use, state and name; nullopt when the reply is missing or malformed.
std::optional<std::vector<InputDevice>> QueryDevices(Display* dpy, int opcode) {
  LockDisplay(dpy);
  xXIQueryDeviceReq* req;
  GetReq(XIQueryDevice, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->ReqType = X_XIQueryDevice;
  req->deviceid = XIAllDevices;
  xXIQueryDeviceReply rep{};
  if (!_XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse)) {
    UnlockDisplay(dpy);
    SyncHandle();
    return std::nullopt;
  }
  const std::uint64_t bytes = std::uint64_t{rep.length} * 4;
  if (bytes > kMaxDeviceReplyBytes) {
    _XEatDataWords(dpy, rep.length);
    UnlockDisplay(dpy);
    SyncHandle();
    return std::nullopt;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(bytes));
  if (bytes) _XRead(dpy, reinterpret_cast<char*>(data.data()), static_cast<long>(bytes));
  UnlockDisplay(dpy);
  SyncHandle();

  std::vector<InputDevice> devices;
  std::size_t at = 0;
  for (unsigned i = 0; i < rep.num_devices; ++i) {
    xXIDeviceInfo info;
    if (data.size() - at < sizeof info) return std::nullopt;
    std::memcpy(&info, data.data() + at, sizeof info);
    at += sizeof info;
    const std::size_t padded = (std::size_t{info.name_len} + 3) & ~std::size_t{3};
    if (data.size() - at < padded) return std::nullopt;
    InputDevice d;
    d.id = info.deviceid;
    d.use = info.use;
    d.enabled = info.enabled != 0;
    d.name.assign(reinterpret_cast<const char*>(data.data() + at), info.name_len);
    at += padded;
    for (unsigned c = 0; c < info.num_classes; ++c) {
      xXIAnyInfo any;
      if (data.size() - at < sizeof any) return std::nullopt;
      std::memcpy(&any, data.data() + at, sizeof any);
      const std::size_t length = std::size_t{any.length} * 4;
      if (length < sizeof any || data.size() - at < length) return std::nullopt;
      at += length;
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

// A device of the person at the machine: a slave (attached or floating) that is not an XTest device.
bool IsPhysical(const InputDevice& d) {
  if (d.use != XISlavePointer && d.use != XISlaveKeyboard && d.use != XIFloatingSlave) return false;
  return d.name.find("XTEST") == std::string::npos;
}

// Sets the device's "Device Enabled" property; false when the server answered with an error.
bool SetDeviceEnabled(Display* dpy, int opcode, int id, bool on) {
  const Atom enabled = XInternAtom(dpy, "Device Enabled", False);
  ErrorTrap trap(dpy);
  LockDisplay(dpy);
  xXIChangePropertyReq* req;
  GetReq(XIChangeProperty, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->ReqType = X_XIChangeProperty;
  req->deviceid = static_cast<CARD16>(id);
  req->mode = XIPropModeReplace;
  req->format = 8;
  req->property = static_cast<CARD32>(enabled);
  req->type = XA_INTEGER;
  req->num_items = 1;
  req->length += 1;
  char value[4] = {on ? char(1) : char(0), 0, 0, 0};
  // One byte of data, padded to the request's 4-byte unit (what Xlib's Data macro does).
  if (dpy->bufptr + sizeof value <= dpy->bufmax) {
    std::memcpy(dpy->bufptr, value, sizeof value);
    dpy->bufptr += sizeof value;
  } else {
    _XSend(dpy, value, sizeof value);
  }
  UnlockDisplay(dpy);
  SyncHandle();
  return !trap.Failed();
}

}  // namespace

bool X11Screen::BlockPhysicalInput(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error) || !AnnounceVersion2(dpy_, opcode))
    return false;
  if (!on) {
    bool all = true;
    for (int id : physicalOff_) all = SetDeviceEnabled(dpy_, opcode, id, true) && all;
    physicalOff_.clear();
    return all;
  }
  std::optional<std::vector<InputDevice>> devices = QueryDevices(dpy_, opcode);
  if (!devices) return false;
  for (const InputDevice& d : *devices)
    if (IsPhysical(d) && d.enabled && std::find(physicalOff_.begin(), physicalOff_.end(), d.id) == physicalOff_.end() &&
        SetDeviceEnabled(dpy_, opcode, d.id, false))
      physicalOff_.push_back(d.id);
  // The server has the last word: a device it kept on (or a list it will not give) is a failure,
  // and what did go off comes back on, so the person at the machine is never half locked out.
  devices = QueryDevices(dpy_, opcode);
  const bool blocked = devices && std::none_of(devices->begin(), devices->end(),
                                               [](const InputDevice& d) { return IsPhysical(d) && d.enabled; });
  if (!blocked) {
    for (int id : physicalOff_) SetDeviceEnabled(dpy_, opcode, id, true);
    physicalOff_.clear();
  }
  return blocked;
}

}  // namespace win::x11
