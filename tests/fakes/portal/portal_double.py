#!/usr/bin/python3
"""A double of the desktop portal's RemoteDesktop and ScreenCast interfaces for tests, on the bus
named in DBUS_SESSION_BUS_ADDRESS. Every call to the portal is recorded with its signature and
arguments; requests are answered through Request objects' Response signals. Control methods on org.halvek.test.PortalDouble set the answers and
read the record.

  --screencast-only   no RemoteDesktop interface
  --refuse            Start is answered 1 (the person refused)
  --silent            Start is never answered
  --pipewire PATH     OpenPipeWireRemote hands out a new connection to this socket
  --clipboard         the Clipboard interface: text offered and written through pipes
  --node N, --width W, --height H   the one stream Start grants
"""
import argparse
import json
import os
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
RD = "org.freedesktop.portal.RemoteDesktop"
SC = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CLIPBOARD = "org.freedesktop.portal.Clipboard"
CONTROL = "org.halvek.test.PortalDouble"
PROPS = "org.freedesktop.DBus.Properties"


def plain(value):
    """dbus-python values as JSON-able ones, keeping the D-Bus type of each number."""
    if isinstance(value, dbus.Dictionary) or isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return {"b": bool(value)}
    for cls, sig in ((dbus.Byte, "y"), (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"),
                     (dbus.UInt64, "t"), (dbus.Int16, "n"), (dbus.UInt16, "q")):
        if isinstance(value, cls):
            return {sig: int(value)}
    if isinstance(value, dbus.Double):
        return {"d": float(value)}
    return str(value)


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.closed = True
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.portal = portal
        self.open = True

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass

    @dbus.service.method(SESSION, in_signature="", out_signature="", sender_keyword="sender")
    def Close(self, sender=None):
        self.portal.record(SESSION + ".Close", "", [str(self._object_path)])
        self.open = False


class ScreenCastSide(dbus.service.Object):
    """ScreenCast's CreateSession and Start: dbus-python finds a method by name and interface along
    the class hierarchy, so the remote desktop's methods of the same names live in the subclass."""

    @dbus.service.method(SC, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def CreateSession(self, options, sender=None, msg=None):
        return self.create(SC, options, sender, msg.get_signature())

    @dbus.service.method(SC, in_signature="osa{sv}", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def Start(self, handle, parent, options, sender=None, msg=None):
        return self.start(SC, handle, parent, options, sender, msg.get_signature())


class Portal(ScreenCastSide):
    def __init__(self, bus, opts):
        super().__init__(bus, PATH)
        self.bus = bus
        self.opts = opts
        self.calls = []
        self.sessions = {}
        self.streams = [(opts.node, 0, 0, opts.width, opts.height)]
        self.tokens = 0
        self.issued = ""
        self.peers = []
        self.clipboard_sessions = set()
        self.clipboard_text = ""
        self.serial = 0
        self.written = {}
        self.pending = {}

    def remote_only(self):
        if self.opts.screencast_only:
            raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")

    def record(self, method, signature, args):
        self.calls.append({"method": method, "signature": signature, "args": plain(args)})

    def request(self, sender, options, code, results):
        token = str(options.get("handle_token", "t"))
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        req = Request(self.bus, path)

        # Answered before the call's own reply, the earliest a portal can: only a caller that
        # listened before calling hears it.
        if code is not None:
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
        return dbus.ObjectPath(path)

    def session_of(self, handle):
        return self.sessions.get(str(handle))

    # The portal's interfaces (both through one set of methods: the interface is recorded).
    def create(self, iface, options, sender, sig):
        self.record(iface + ".CreateSession", sig, [options])
        path = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options.get("session_handle_token", "s"))
        self.sessions[path] = Session(self.bus, path, self)
        return self.request(sender, options, 0, {"session_handle": dbus.String(path)})

    def start(self, iface, handle, parent, options, sender, sig):
        self.record(iface + ".Start", sig, [handle, parent, options])
        if self.opts.silent:
            return self.request(sender, options, None, {})
        if self.opts.refuse:
            return self.request(sender, options, 1, {})
        self.tokens += 1
        self.issued = "grant-%d" % self.tokens
        streams = dbus.Array([dbus.Struct((dbus.UInt32(n), dbus.Dictionary({
            "position": dbus.Struct((dbus.Int32(x), dbus.Int32(y))),
            "size": dbus.Struct((dbus.Int32(w), dbus.Int32(h))),
            "source_type": dbus.UInt32(1)}, signature="sv"))) for (n, x, y, w, h) in self.streams],
            signature="(ua{sv})")
        results = {"streams": streams, "restore_token": dbus.String(self.issued)}
        if iface == RD:
            results["devices"] = dbus.UInt32(3)
            if str(handle) in self.clipboard_sessions:
                results["clipboard_enabled"] = dbus.Boolean(True)
        return self.request(sender, options, 0, results)

    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def CreateSession(self, options, sender=None, msg=None):
        self.remote_only()
        return self.create(RD, options, sender, msg.get_signature())

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def SelectDevices(self, handle, options, sender=None, msg=None):
        self.remote_only()
        self.record(RD + ".SelectDevices", msg.get_signature(), [handle, options])
        return self.request(sender, options, 0 if self.session_of(handle) else 2, {})

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def SelectSources(self, handle, options, sender=None, msg=None):
        self.record(SC + ".SelectSources", msg.get_signature(), [handle, options])
        return self.request(sender, options, 0 if self.session_of(handle) else 2, {})

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender",
                         message_keyword="msg")
    def Start(self, handle, parent, options, sender=None, msg=None):
        self.remote_only()
        return self.start(RD, handle, parent, options, sender, msg.get_signature())

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="h", message_keyword="msg")
    def OpenPipeWireRemote(self, handle, options, msg=None):
        self.record(SC + ".OpenPipeWireRemote", msg.get_signature(), [handle, options])
        if self.opts.pipewire:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.opts.pipewire)
        else:
            s, peer = socket.socketpair()
            self.peers.append(peer)
        fd = dbus.types.UnixFd(s.fileno())
        s.close()
        return fd

    def notify(self, name, msg, args):
        self.remote_only()
        self.record(RD + "." + name, msg.get_signature(), list(args))

    @dbus.service.method(RD, in_signature="oa{sv}udd", out_signature="", message_keyword="msg")
    def NotifyPointerMotionAbsolute(self, handle, options, stream, x, y, msg=None):
        self.notify("NotifyPointerMotionAbsolute", msg, (handle, options, stream, x, y))

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="", message_keyword="msg")
    def NotifyPointerButton(self, handle, options, a, b, msg=None):
        self.notify("NotifyPointerButton", msg, (handle, options, a, b))

    @dbus.service.method(RD, in_signature="oa{sv}ui", out_signature="", message_keyword="msg")
    def NotifyPointerAxisDiscrete(self, handle, options, a, b, msg=None):
        self.notify("NotifyPointerAxisDiscrete", msg, (handle, options, a, b))

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="", message_keyword="msg")
    def NotifyKeyboardKeysym(self, handle, options, a, b, msg=None):
        self.notify("NotifyKeyboardKeysym", msg, (handle, options, a, b))

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="", message_keyword="msg")
    def NotifyKeyboardKeycode(self, handle, options, a, b, msg=None):
        self.notify("NotifyKeyboardKeycode", msg, (handle, options, a, b))

    # The clipboard of a remote-desktop session.
    def clipboard_only(self):
        if not self.opts.clipboard:
            raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")

    @dbus.service.method(CLIPBOARD, in_signature="oa{sv}", out_signature="", message_keyword="msg")
    def RequestClipboard(self, handle, options, msg=None):
        self.clipboard_only()
        self.record(CLIPBOARD + ".RequestClipboard", msg.get_signature(), [handle, options])
        self.clipboard_sessions.add(str(handle))

    @dbus.service.method(CLIPBOARD, in_signature="oa{sv}", out_signature="", message_keyword="msg")
    def SetSelection(self, handle, options, msg=None):
        self.clipboard_only()
        self.record(CLIPBOARD + ".SetSelection", msg.get_signature(), [handle, options])

    @dbus.service.method(CLIPBOARD, in_signature="os", out_signature="h", message_keyword="msg")
    def SelectionRead(self, handle, mime, msg=None):
        self.clipboard_only()
        self.record(CLIPBOARD + ".SelectionRead", msg.get_signature(), [handle, mime])
        r, w = os.pipe()
        os.write(w, self.clipboard_text.encode("utf-8"))
        os.close(w)
        fd = dbus.types.UnixFd(r)
        os.close(r)
        return fd

    @dbus.service.method(CLIPBOARD, in_signature="ou", out_signature="h", message_keyword="msg")
    def SelectionWrite(self, handle, serial, msg=None):
        self.clipboard_only()
        self.record(CLIPBOARD + ".SelectionWrite", msg.get_signature(), [handle, serial])
        # Read when the writer says it is done: the descriptor sent holds a copy of the write end
        # here until it is collected, so no end of file can be waited for.
        r, w = os.pipe()
        os.set_blocking(r, False)
        self.pending[int(serial)] = r
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd

    @dbus.service.method(CLIPBOARD, in_signature="oub", out_signature="", message_keyword="msg")
    def SelectionWriteDone(self, handle, serial, success, msg=None):
        r = self.pending.pop(int(serial), None)
        if r is not None:
            chunks = []
            while True:
                try:
                    data = os.read(r, 65536)
                except BlockingIOError:
                    break
                if not data:
                    break
                chunks.append(data)
            os.close(r)
            self.written[int(serial)] = b"".join(chunks).decode("utf-8", "replace")
        self.record(CLIPBOARD + ".SelectionWriteDone", msg.get_signature(), [handle, serial, success])

    @dbus.service.signal(CLIPBOARD, signature="oa{sv}")
    def SelectionOwnerChanged(self, handle, options):
        pass

    @dbus.service.signal(CLIPBOARD, signature="osu")
    def SelectionTransfer(self, handle, mime, serial):
        pass

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def OfferClipboard(self, text):
        self.clipboard_text = str(text)
        for handle in self.clipboard_sessions:
            self.SelectionOwnerChanged(dbus.ObjectPath(handle), dbus.Dictionary({
                "mime_types": dbus.Array(["text/html", "text/plain;charset=utf-8"], signature="s"),
                "session_is_owner": dbus.Boolean(False)}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def RequestTransfer(self, mime):
        self.serial += 1
        for handle in self.clipboard_sessions:
            self.SelectionTransfer(dbus.ObjectPath(handle), mime, dbus.UInt32(self.serial))
        return self.serial

    @dbus.service.method(CONTROL, in_signature="u", out_signature="s")
    def Written(self, serial):
        return self.written.get(int(serial), "")

    def properties(self, iface):
        if iface == RD and not self.opts.screencast_only:
            return {"version": dbus.UInt32(2), "AvailableDeviceTypes": dbus.UInt32(7)}
        if iface == CLIPBOARD and self.opts.clipboard:
            return {"version": dbus.UInt32(1)}
        if iface == SC:
            return {"version": dbus.UInt32(5), "AvailableSourceTypes": dbus.UInt32(7),
                    "AvailableCursorModes": dbus.UInt32(self.opts.cursor_modes)}
        raise dbus.exceptions.DBusException("No such interface " + iface,
                                            name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        props = self.properties(iface)
        if name not in props:
            raise dbus.exceptions.DBusException("No such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.properties(iface)

    # Control of the double.
    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def IssuedToken(self):
        return self.issued

    @dbus.service.method(CONTROL, in_signature="a(uiiii)", out_signature="")
    def SetStreams(self, streams):
        self.streams = [tuple(int(v) for v in s) for s in streams]

    @dbus.service.method(CONTROL, in_signature="", out_signature="b")
    def CloseSessions(self):
        closed = False
        for s in self.sessions.values():
            if s.open:
                s.open = False
                s.Closed(dbus.Dictionary({}, signature="sv"))
                closed = True
        return closed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--screencast-only", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--pipewire", default="")
    parser.add_argument("--clipboard", action="store_true")
    parser.add_argument("--node", type=int, default=42)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--cursor-modes", type=int, default=7)
    opts = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, opts)
    name = dbus.service.BusName(PORTAL, bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, portal
    return 0


if __name__ == "__main__":
    sys.exit(main())
