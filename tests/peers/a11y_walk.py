"""Finds what a person sees on the desktop through its accessibility tree (AT-SPI, as a screen reader
reads it) and presses what they would press with the real pointer (xdotool on $DISPLAY).

Usage: a11y_walk.py SESSION_BUS_ADDRESS STEPS_FILE

One step a line, words separated by a tab:
  click<TAB>APP<TAB>ROLE<TAB>NAME   wait until the application APP shows an element of that role and
                                    name on screen; move the pointer to its middle and click there
  code<TAB>APP<TAB>ID               wait until the element whose page id is ID shows six digits (a
                                    space between the halves is allowed); print "code <digits>"
  frame<TAB>APP<TAB>TITLE           wait until the application has a window whose title starts with
                                    TITLE (a page adds its state to it); print "frame <process id>"
                                    of the program that made it
Every wait gives up after 60 s: "fail <step>" and exit code 1. The accessibility bus is the one
the session bus names (org.a11y.Bus), where every program of the desktop registers.
"""
import re
import subprocess
import sys
import time

import dbus

WAIT_S = 60
ACC = "org.a11y.atspi.Accessible"
PROPS = "org.freedesktop.DBus.Properties"
STATE_SHOWING = 25  # ATSPI_STATE_SHOWING: on screen, not merely existing


def out(line):
    print(line, flush=True)


class Tree:
    def __init__(self, session_address):
        session = dbus.bus.BusConnection(session_address)
        address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
        self.bus = dbus.bus.BusConnection(str(address))

    def node(self, ref):
        return self.bus.get_object(str(ref[0]), str(ref[1]), introspect=False)

    def apps(self, name):
        root = self.node(("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"))
        for ref in root.GetChildren(dbus_interface=ACC):
            try:
                if str(self.node(ref).Get(ACC, "Name", dbus_interface=PROPS)) == name:
                    yield ref
            except dbus.DBusException:
                continue  # an application that left meanwhile

    def walk(self, ref, levels=40):
        """Every element under ref (down to `levels` below it) with its role name; an element that goes
        away mid-walk is skipped."""
        try:
            o = self.node(ref)
            role = str(o.GetRoleName(dbus_interface=ACC))
            kids = o.GetChildren(dbus_interface=ACC)
        except dbus.DBusException:
            return
        yield ref, o, role
        if levels > 0:
            for kid in kids:
                yield from self.walk(kid, levels - 1)


def showing(o):
    states = o.GetState(dbus_interface=ACC)
    return bool(states[STATE_SHOWING // 32] & (1 << (STATE_SHOWING % 32)))


def until(check):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        try:
            value = check()
        except dbus.DBusException:
            value = None
        if value:
            return value
        time.sleep(0.2)
    return None


def find_on_screen(tree, app, role, name):
    for top in tree.apps(app):
        for _, o, r in tree.walk(top):
            if r != role or str(o.Get(ACC, "Name", dbus_interface=PROPS)) != name or not showing(o):
                continue
            x, y, w, h = (int(v) for v in o.GetExtents(dbus.UInt32(0), dbus_interface="org.a11y.atspi.Component"))
            if w > 0 and h > 0:
                return x + w // 2, y + h // 2
    return None


def code_of(tree, app, element_id):
    for top in tree.apps(app):
        for _, o, _ in tree.walk(top):
            try:
                if o.GetAttributes(dbus_interface=ACC).get("id") != element_id:
                    continue
                text = str(o.GetText(0, -1, dbus_interface="org.a11y.atspi.Text"))
            except dbus.DBusException:
                continue
            m = re.fullmatch(r"\s*(\d{3}) ?(\d{3})\s*", text)
            if m:
                return m.group(1) + m.group(2)
    return None


def frame_pid(tree, app, title):
    for top in tree.apps(app):
        for ref, o, role in tree.walk(top, 1):  # windows are the application's own children
            if role == "frame" and str(o.Get(ACC, "Name", dbus_interface=PROPS)).startswith(title):
                daemon = tree.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus", introspect=False)
                return int(daemon.GetConnectionUnixProcessID(str(ref[0]), dbus_interface="org.freedesktop.DBus"))
    return None


def seen(tree):
    """The applications and their windows as the tree shows them now, for a failure's report."""
    parts = []
    try:
        root = tree.node(("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"))
        for ref in root.GetChildren(dbus_interface=ACC):
            try:
                app = tree.node(ref)
                frames = [str(tree.node(k).Get(ACC, "Name", dbus_interface=PROPS))
                          for k in app.GetChildren(dbus_interface=ACC)]
                parts.append("%s %s" % (app.Get(ACC, "Name", dbus_interface=PROPS), frames))
            except dbus.DBusException:
                continue
    except dbus.DBusException as e:
        parts.append(str(e))
    return "; ".join(parts) or "no applications"


def fail(tree, step):
    out("fail " + "\t".join(step))
    out("seen " + seen(tree))
    return 1


def main():
    tree = Tree(sys.argv[1])
    steps = [l.rstrip("\n").split("\t") for l in open(sys.argv[2], encoding="utf-8") if l.strip()]
    for step in steps:
        kind = step[0]
        if kind == "click":
            where = until(lambda: find_on_screen(tree, step[1], step[2], step[3]))
            if not where:
                return fail(tree, step)
            subprocess.run(["xdotool", "mousemove", "--sync", str(where[0]), str(where[1]), "click", "1"], check=True)
            out("clicked %s at %d,%d" % (step[3], where[0], where[1]))
        elif kind == "code":
            code = until(lambda: code_of(tree, step[1], step[2]))
            if not code:
                return fail(tree, step)
            out("code " + code)
        elif kind == "frame":
            pid = until(lambda: frame_pid(tree, step[1], step[2]))
            if not pid:
                return fail(tree, step)
            out("frame %d" % pid)
        else:
            out("fail unknown step " + kind)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
