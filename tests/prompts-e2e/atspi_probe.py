#!/usr/bin/python3
# The test's own eyes on the accessibility bus, apart from Veyra's reading
# of it: finds a window by its title, counts the characters in its password
# field, presses its buttons, dumps every program's tree.
#
#   atspi_probe.py dump
#   atspi_probe.py wait TITLE SECONDS      exit 0 once a showing window has that title
#   atspi_probe.py gone TITLE SECONDS      exit 0 once none has
#   atspi_probe.py chars TITLE             the showing password field's character count
#   atspi_probe.py press TITLE BUTTON      clicks the button through its action
#   atspi_probe.py label TEXT SECONDS      exit 0 once any program shows a label with that text
#   atspi_probe.py typing TITLE SECONDS    exit 0 once its password field holds a character
#   atspi_probe.py moveon TITLE BUTTON SECONDS
#                                          once its password field holds a character, moves the
#                                          focus to the button and prints the field's count then
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 30


def executable(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError as error:
        return "? (%s)" % error.strerror


def states(node):
    return [s.value_nick for s in node.get_state_set().get_states()]


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def walk(node, depth=0):
    yield node, depth
    if depth < MAX_DEPTH:
        for child in children(node):
            yield from walk(child, depth + 1)


def applications():
    desktop = Atspi.get_desktop(0)
    return list(children(desktop))


def windows(title):
    for app in applications():
        for window in children(app):
            try:
                if window.get_name() == title and "showing" in states(window):
                    yield app, window
            except Exception:
                continue


def text_of(node):
    try:
        count = Atspi.Text.get_character_count(node)
        return Atspi.Text.get_text(node, 0, count)
    except Exception:
        return None


def dump():
    for app in applications():
        pid = app.get_process_id()
        print("APPLICATION %r pid=%d exe=%s" % (app.get_name(), pid, executable(pid)))
        for node, depth in walk(app):
            try:
                role = node.get_role_name()
                line = "%s[%s] name=%r states=%s" % ("  " * (depth + 1), role, node.get_name(), ",".join(states(node)))
                if role in ("password text", "text", "label", "entry"):
                    line += " text=%r" % text_of(node)
                print(line)
            except Exception as error:
                print("  " * (depth + 1) + "error %s" % error)


def until(seconds, test):
    deadline = time.monotonic() + seconds
    while True:
        if test():
            return 0
        if time.monotonic() > deadline:
            return 1
        time.sleep(0.05)


def password_chars(title):
    for _, window in windows(title):
        for node, _ in walk(window):
            if node.get_role_name() == "password text" and "showing" in states(node):
                text = text_of(node)
                return len(text) if text is not None else -1
    return -1


def press(title, button):
    for _, window in windows(title):
        for node, _ in walk(window):
            if node.get_role_name() == "push button" and node.get_name() == button:
                return 0 if Atspi.Action.do_action(node, 0) else 1
    return 1


def shows_label(text):
    for app in applications():
        for node, _ in walk(app):
            try:
                if node.get_role_name() == "label" and (node.get_name() == text or text_of(node) == text):
                    return True
            except Exception:
                continue
    return False


def focus(title, button):
    for _, window in windows(title):
        for node, _ in walk(window):
            if node.get_role_name() == "push button" and node.get_name() == button:
                return Atspi.Component.grab_focus(node)
    return False


def main(argv):
    command = argv[1]
    if command == "dump":
        dump()
        return 0
    if command == "wait":
        return until(float(argv[3]), lambda: any(True for _ in windows(argv[2])))
    if command == "gone":
        return until(float(argv[3]), lambda: not any(True for _ in windows(argv[2])))
    if command == "chars":
        print(password_chars(argv[2]))
        return 0
    if command == "press":
        return press(argv[2], argv[3])
    if command == "typing":
        return until(float(argv[3]), lambda: password_chars(argv[2]) > 0)
    if command == "moveon":
        if until(float(argv[4]), lambda: password_chars(argv[2]) > 0) != 0:
            return 1
        if not focus(argv[2], argv[3]):
            return 1
        print(password_chars(argv[2]))
        return 0
    if command == "label":
        return until(float(argv[3]), lambda: shows_label(argv[2]))
    return 2


sys.exit(main(sys.argv))
