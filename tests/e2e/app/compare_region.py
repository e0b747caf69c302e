#!/usr/bin/python3
# compare_region.py <screenshot> <picture> <x> <y> opaque|all
# Compares the picture with the screenshot's pixels at (x, y): "all" every pixel, "opaque" the
# pixels where the picture's alpha is 255 (they must then be at least 80% of it). Pixels are read
# through ImageMagick's convert as raw RGBA.
import subprocess
import sys


def rgba(path, crop=None):
    size = subprocess.run(["identify", "-format", "%w %h", path + "[0]"], check=True,
                          capture_output=True, text=True).stdout.split()
    args = ["convert", path + "[0]"]
    if crop:
        args += ["-crop", crop, "+repage"]
        size = crop.split("+")[0].split("x")
    args += ["-depth", "8", "rgba:-"]
    return int(size[0]), int(size[1]), subprocess.run(args, check=True, capture_output=True).stdout


def main():
    shot, picture, x, y, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    w, h, want = rgba(picture)
    _, _, got = rgba(shot, "%dx%d+%d+%d" % (w, h, x, y))
    if len(got) != len(want):
        print("region %dx%d at %d,%d lies outside the screenshot" % (w, h, x, y), file=sys.stderr)
        return 1
    compared = wrong = 0
    first = None
    for i in range(0, len(want), 4):
        if mode == "opaque" and want[i + 3] != 255:
            continue
        compared += 1
        if want[i:i + 3] != got[i:i + 3]:
            wrong += 1
            if first is None:
                first = (i // 4 % w, i // 4 // w, tuple(want[i:i + 3]), tuple(got[i:i + 3]))
    print("%s at %d,%d (%dx%d): %d pixels compared, %d differ" % (picture, x, y, w, h, compared, wrong))
    if first:
        print("first difference at %s: picture %s, screen %s" % (first[0:2], first[2], first[3]),
              file=sys.stderr)
    if compared < 0.8 * w * h or wrong:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
