#!/usr/bin/python3
# A small GTK 3 password dialog for the tests: a title, labels, an optional
# user-name field and a password field that takes the focus. Commands on
# standard input: "user" moves the focus to the user-name field, "password"
# back, "report" prints the password field's text ("report user" the
# user-name field's), "again" hides the window and shows it anew, "quit"
# ends it. It prints
# "ready" once its window has the focus, and "activated" when Return is
# pressed in the password field.
#
#   password_dialog.py TITLE [--user NAME] [--nest DEPTH] [--wide COUNT] [--grab] LABEL...
#
# With --grab it never asks for the input focus and grabs the keyboard
# instead, the way the keyring's prompter does.
import argparse
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("title")
parser.add_argument("labels", nargs="*")
parser.add_argument("--user")
parser.add_argument("--nest", type=int, default=0)
parser.add_argument("--wide", type=int, default=0)
parser.add_argument("--grab", action="store_true")
args = parser.parse_intermixed_args()

window = Gtk.Window(title=args.title)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(box)

# A tree deeper and wider than any real dialog, ahead of the fields.
inner = box
for _ in range(args.nest):
    child = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    inner.pack_start(child, False, False, 0)
    inner = child
for i in range(args.wide):
    inner.pack_start(Gtk.Label(label="filler %d" % i), False, False, 0)

for text in args.labels:
    box.pack_start(Gtk.Label(label=text), False, False, 0)
user = None
if args.user is not None:
    user = Gtk.Entry()
    user.set_text(args.user)
    box.pack_start(user, False, False, 0)
password = Gtk.Entry()
password.set_visibility(False)
box.pack_start(password, False, False, 0)

said_ready = False


def on_focus(*_):
    global said_ready
    if not said_ready and password.has_focus():
        said_ready = True
        print("ready", flush=True)
    return False


def on_command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    command = line.strip()
    if command == "user" and user is not None:
        user.grab_focus()
    elif command == "password":
        password.grab_focus()
    elif command == "report":
        print("text:" + password.get_text(), flush=True)
    elif command == "report user" and user is not None:
        print("text:" + user.get_text(), flush=True)
    elif command == "again":
        # The next prompt in the same window, as a prompter shows it.
        window.hide()
        password.set_text("")
        window.show_all()
        password.grab_focus()
        window.present()
    elif command == "quit":
        Gtk.main_quit()
        return False
    print("done", flush=True)
    return True


password.connect("activate", lambda *_: print("activated", flush=True))
window.connect("focus-in-event", on_focus)
password.connect("focus-in-event", on_focus)
window.connect("destroy", Gtk.main_quit)


def grab_keyboard():
    seat = Gdk.Display.get_default().get_default_seat()
    status = seat.grab(window.get_window(), Gdk.SeatCapabilities.KEYBOARD, False, None, None, None, None)
    return status != Gdk.GrabStatus.SUCCESS  # again until it holds


window.show_all()
password.grab_focus()
if args.grab:
    GLib.timeout_add(50, grab_keyboard)
else:
    window.present()
GLib.timeout_add(100, on_focus)
GLib.timeout_add(100, lambda: (on_focus(), not said_ready)[1])
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
Gtk.main()
