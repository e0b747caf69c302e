#!/usr/bin/python3
# compare_shots.py <a.png> <b.png> <geometry WxH+X+Y> <max differing pixels>
# Counts the pixels of the region whose colour differs by more than a little (any channel by
# more than 48 of 255) between two screenshots; exits 1 when more than the limit differ.
import subprocess
import sys


def pixels(path, geometry):
    return subprocess.run(["convert", path + "[0]", "-crop", geometry, "+repage", "-depth", "8",
                           "rgb:-"], check=True, capture_output=True).stdout


def main():
    a_path, b_path, geometry, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    a, b = pixels(a_path, geometry), pixels(b_path, geometry)
    if len(a) != len(b) or not a:
        print("the region %s is not inside both pictures" % geometry, file=sys.stderr)
        return 1
    differ = sum(1 for i in range(0, len(a), 3)
                 if max(abs(a[i + k] - b[i + k]) for k in range(3)) > 48)
    print("%s vs %s in %s: %d of %d pixels differ (at most %d may)"
          % (a_path, b_path, geometry, differ, len(a) // 3, limit))
    return 0 if differ <= limit else 1


if __name__ == "__main__":
    sys.exit(main())
