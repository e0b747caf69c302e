#!/usr/bin/python3
# find_window.py <screenshot> <resources dir>
# Finds the installer window in a screenshot of the whole output by the exact pixels of its
# install button (picture 156 at logical 155,254), then checks the window's extent from the
# background bitmap's one-pixel border: its left and right columns 0 and 478, its last row 358
# still the bitmap's fill and row 359 no longer the window.
import subprocess
import sys


def rgba(path):
    w, h = map(int, subprocess.run(["identify", "-format", "%w %h", path + "[0]"], check=True,
                                   capture_output=True, text=True).stdout.split())
    data = subprocess.run(["convert", path + "[0]", "-depth", "8", "rgba:-"], check=True,
                          capture_output=True).stdout
    return w, h, data


def main():
    shot, resources = sys.argv[1], sys.argv[2]
    sw, sh, screen = rgba(shot)
    bw, bh, button = rgba(resources + "/png/156.png")

    def px(x, y):
        i = (y * sw + x) * 4
        return tuple(screen[i:i + 3])

    def opaque_match(ox, oy):
        for y in range(bh):
            for x in range(bw):
                i = (y * bw + x) * 4
                if button[i + 3] == 255 and tuple(button[i:i + 3]) != px(ox + x, oy + y):
                    return False
        return True

    # One opaque run of the button's middle row, searched for in every row of the screenshot.
    row = bh // 2
    xs = [x for x in range(bw) if button[(row * bw + x) * 4 + 3] == 255]
    first, last = xs[0], xs[-1]
    needle = b"".join(button[(row * bw + x) * 4:(row * bw + x) * 4 + 4] for x in range(first, last + 1))
    found = []
    for y in range(sh):
        line = screen[y * sw * 4:(y + 1) * sw * 4]
        start = 0
        while True:
            at = find_rgb(line, needle, start)
            if at < 0:
                break
            ox, oy = at - first, y - row
            if ox >= 0 and oy >= 0 and ox + bw <= sw and oy + bh <= sh and opaque_match(ox, oy):
                found.append((ox, oy))
            start = (at + 1) * 4
    if len(found) != 1:
        print("install button found %d times in the screenshot" % len(found), file=sys.stderr)
        return 1
    wx, wy = found[0][0] - 155, found[0][1] - 254
    print("install button at %d,%d: window origin %d,%d" % (found[0][0], found[0][1], wx, wy))
    border, fill = (0xd3, 0xd6, 0xdb), (0xf3, 0xf4, 0xf6)
    checks = [
        ("left border", px(wx, wy + 300) == border),
        ("right border", px(wx + 478, wy + 300) == border),
        ("fill inside the right border", px(wx + 477, wy + 300) == fill),
        ("last row is the window's", px(wx + 100, wy + 358) == fill),
        ("the row below is not", wy + 359 >= sh or px(wx + 100, wy + 359) != fill),
    ]
    for name, ok in checks:
        print("%s: %s" % (name, "ok" if ok else "WRONG"))
    return 0 if all(ok for _, ok in checks) else 1


def find_rgb(line, needle, start):
    # RGB of consecutive pixels; alpha bytes of the screenshot are ignored.
    n = len(needle) // 4
    rgb_needle = bytes(b for k, b in enumerate(needle) if k % 4 != 3)
    pos = start
    while True:
        pos = line.find(needle[:3], pos)
        if pos < 0:
            return -1
        if pos % 4 == 0:
            seg = line[pos:pos + n * 4]
            if len(seg) == n * 4 and bytes(b for k, b in enumerate(seg) if k % 4 != 3) == rgb_needle:
                return pos // 4
        pos += 1


if __name__ == "__main__":
    sys.exit(main())
