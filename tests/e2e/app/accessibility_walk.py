#!/usr/bin/python3
# Reads the running installer as a screen reader does, over AT-SPI: its image controls must be
# named push buttons and a check box whose checked state follows the agreement; the licence
# window's two close controls are push buttons named "关闭".
# Usage: accessibility_walk.py <installer pid>   (inside the installer's D-Bus session and X display)
import os
import subprocess
import sys
import time

import pyatspi

APP_NAME = "vantora-online-installer"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, probe, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def walk(node, found, depth=0):
    if node is None or depth > 30:
        return
    found.append(node)
    for child in node:
        walk(child, found, depth + 1)


def nodes(app):
    found = []
    walk(app, found)
    return found


def find(app, role, name):
    return [n for n in nodes(app) if n.getRole() == role and n.name == name]


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def toggle_and_wait_for_event(action, index, seconds=10):
    """Runs the toggle action and returns detail1 of the agreement box's first
    object:state-changed:checked event, or None when none came in time."""
    from gi.repository import GLib

    seen = []

    def on_event(event):
        if event.source is not None and event.source.name == "阅读并同意" and not seen:
            seen.append(event.detail1)
            pyatspi.Registry.stop()

    def act():
        action.doAction(index)
        return False

    def give_up():
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:checked")
    GLib.timeout_add(50, act)
    timer = GLib.timeout_add(seconds * 1000, give_up)
    pyatspi.Registry.start()
    if seen:  # the timer has not fired: it goes now
        GLib.source_remove(timer)
    pyatspi.Registry.deregisterEventListener(on_event, "object:state-changed:checked")
    return seen[0] if seen else None


def main():
    pid = int(sys.argv[1])
    app = wait_for("the installer on the accessibility bus", lambda: application(pid))
    if app.name != APP_NAME:
        fail("application name %r" % app.name)
    # The window's children appear once it is shown.
    wait_for("the install button", lambda: find(app, pyatspi.ROLE_PUSH_BUTTON, "立即安装"))

    expected = [
        (pyatspi.ROLE_PUSH_BUTTON, "立即安装"),
        (pyatspi.ROLE_PUSH_BUTTON, "关闭"),
        (pyatspi.ROLE_PUSH_BUTTON, "最小化"),
        (pyatspi.ROLE_CHECK_BOX, "阅读并同意"),
        (pyatspi.ROLE_PUSH_BUTTON, "选择文件夹"),
    ]
    for role, name in expected:
        matches = find(app, role, name)
        if len(matches) != 1:
            fail("%d controls with role %s and name %s" % (len(matches), role, name))
        print("found %s %s" % (matches[0].getRoleName(), name))

    # The check box follows the agreement both ways; its toggle action is the user's click.
    box = find(app, pyatspi.ROLE_CHECK_BOX, "阅读并同意")[0]
    if not checked(box):
        fail("the agreement box starts unchecked")
    action = box.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Toggle" not in names and "toggle" not in names:
        fail("the agreement box offers the actions %s" % names)
    toggle = [i for i, n in enumerate(names) if n.lower() == "toggle"][0]
    for want in (False, True):
        # A screen reader learns of the change from the event, not by asking again.
        detail = toggle_and_wait_for_event(action, toggle)
        if detail != int(want):
            fail("the checked-state event says %s, expected %s" % (detail, int(want)))
        wait_for("checked=%s" % want, lambda: checked(box) == want, 10)
        print("agreement box checked: %s (state-changed event seen)" % want)

    # The licence window, opened by a click on the link as a user would.
    link = find(app, pyatspi.ROLE_LABEL, "软件许可协议")
    if not link:
        fail("no licence link")
    extents = link[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
    closers = wait_for("the licence window's close controls",
                       lambda: [c for c in find(app, pyatspi.ROLE_PUSH_BUTTON, "关闭")
                                if c.getState().contains(pyatspi.STATE_SHOWING)
                                and c.parent is not None
                                and c.parent.getRole() == pyatspi.ROLE_DIALOG] or None)
    if len(closers) != 2:
        fail("the licence window has %d push buttons named 关闭" % len(closers))
    print("licence window: %d push buttons named 关闭" % len(closers))
    # Its close button closes it.
    press = closers[-1].queryAction()
    press.doAction([i for i in range(press.nActions) if press.getName(i).lower() == "press"][0])
    wait_for("the licence window to close",
             lambda: not [c for c in find(app, pyatspi.ROLE_PUSH_BUTTON, "关闭")
                          if c.getState().contains(pyatspi.STATE_SHOWING)
                          and c.parent.getRole() == pyatspi.ROLE_DIALOG], 10)
    print("licence window closed through its close button")
    return 0


if __name__ == "__main__":
    sys.exit(main())
