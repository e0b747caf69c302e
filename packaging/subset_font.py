#!/usr/bin/python3
# Writes a subset of a CJK font that holds just the glyphs the installer can draw: every
# character outside ASCII in the sources of its windows (their texts, the licence agreement),
# printable ASCII, and the Chinese texts of Qt's own translations (message-box buttons, the
# folder chooser) for the desktops whose language uses them.
# Usage: subset_font.py --font FILE [--font-number N] --output FILE --sources DIR...
#                       [--translations QM...] [--list FILE]
import argparse
import pathlib
import struct
import subprocess
import sys

QM_MAGIC = bytes([0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                  0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD])
QM_MESSAGES = 0x69


def qm_translations(path):
    """The translated texts of a Qt .qm catalogue (its message block, UTF-16 big endian)."""
    data = pathlib.Path(path).read_bytes()
    if not data.startswith(QM_MAGIC):
        raise ValueError("%s is not a Qt translation catalogue" % path)
    at = len(QM_MAGIC)
    texts = []
    while at + 5 <= len(data):
        tag, length = data[at], struct.unpack(">I", data[at + 1:at + 5])[0]
        block = data[at + 5:at + 5 + length]
        at += 5 + length
        if tag != QM_MESSAGES:
            continue
        i = 0
        while i < len(block):
            item = block[i]
            i += 1
            if item == 1:                      # end of a message
                continue
            if item == 5:                      # obsolete: a 4-byte number
                i += 4
                continue
            size = struct.unpack(">I", block[i:i + 4])[0]
            i += 4
            if size == 0xFFFFFFFF:
                continue
            if item == 3:                      # a translation
                texts.append(block[i:i + size].decode("utf-16-be", errors="ignore"))
            i += size
    return texts


def source_characters(folders):
    chars = set()
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if not path.is_file():
                continue
            try:
                text = path.read_text(encoding="utf-8")
            except (UnicodeDecodeError, OSError):
                continue                       # pictures and other binary files
            chars.update(c for c in text if ord(c) > 0x7F)
    return chars


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--font", required=True)
    parser.add_argument("--font-number", type=int, default=0)
    parser.add_argument("--output", required=True)
    parser.add_argument("--sources", nargs="+", required=True)
    parser.add_argument("--translations", nargs="*", default=[])
    parser.add_argument("--list", help="also write the characters to this file")
    args = parser.parse_args()

    chars = source_characters(args.sources)
    for qm in args.translations:
        for text in qm_translations(qm):
            chars.update(c for c in text if ord(c) > 0x7F)
    chars.update(chr(c) for c in range(0x20, 0x7F))
    # Line breaks and other controls have no glyphs.
    chars = sorted(c for c in chars if c.isprintable() or c == "\u3000")
    if args.list:
        pathlib.Path(args.list).write_text("".join(chars) + "\n", encoding="utf-8")
    unicodes = ",".join("U+%04X" % ord(c) for c in chars)
    subprocess.run([sys.executable, "-m", "fontTools.subset", args.font,
                    "--font-number=%d" % args.font_number, "--unicodes=" + unicodes,
                    "--output-file=" + args.output, "--layout-features=*",
                    "--name-IDs=*", "--name-languages=*", "--notdef-outline", "--drop-tables+=FFTM"],
                   check=True)
    print("subset_font: %d characters from the sources and translations -> %s (%d bytes)"
          % (len(chars), args.output, pathlib.Path(args.output).stat().st_size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
