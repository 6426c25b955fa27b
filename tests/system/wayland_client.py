#!/usr/bin/python3
# A Wayland client of the tests: a full-screen window in eight colour bands (another set after
# "change" on stdin), printing "ready" once shown, "key U+XXXX" for each character typed and
# "button N X Y" for each click, so a test sees what reached it.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

BANDS = [
    [(0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0x00, 0x00, 0xFF), (0xFF, 0xFF, 0x00),
     (0x00, 0xFF, 0xFF), (0xFF, 0x00, 0xFF), (0x80, 0x40, 0x20), (0x12, 0x34, 0x56)],
    [(0x20, 0x40, 0x80), (0x11, 0x22, 0x33), (0xFE, 0xDC, 0xBA), (0x00, 0x80, 0x00),
     (0x80, 0x00, 0x80), (0x40, 0x40, 0x40), (0xC0, 0xC0, 0xC0), (0x01, 0x02, 0x03)],
]
state = {"set": 0, "ready": False}


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def draw(widget, cr):
    width = widget.get_allocated_width()
    height = widget.get_allocated_height()
    bands = BANDS[state["set"]]
    for i, (r, g, b) in enumerate(bands):
        left = width * i // len(bands)
        right = width * (i + 1) // len(bands)
        cr.set_source_rgb(r / 255.0, g / 255.0, b / 255.0)
        cr.rectangle(left, 0, right - left, height)
        cr.fill()
    if not state["ready"]:
        state["ready"] = True
        GLib.timeout_add(300, lambda: say("ready %d %d" % (width, height)) and False)
    return False


def key(widget, event):
    code = Gdk.keyval_to_unicode(event.keyval)
    if code:
        say("key U+%04X" % code)
    return True


def button(widget, event):
    say("button %d %d %d" % (event.button, int(event.x), int(event.y)))
    return True


def command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "change":
        state["set"] = 1
        area.queue_draw()
        GLib.timeout_add(300, lambda: say("changed") and False)
    return True


window = Gtk.Window(title="wayland-client")
area = Gtk.DrawingArea()
window.add(area)
area.connect("draw", draw)
window.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.BUTTON_PRESS_MASK)
window.connect("key-press-event", key)
window.connect("button-press-event", button)
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
