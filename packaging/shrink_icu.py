#!/usr/bin/python3
# Writes a libicudata.so.<n> holding only the ICU data Qt's calls can reach in the installer, in
# place of the system's 31 MB one (a third of the bundle, unpacked on every start). Qt Core calls
# ICU for collation (ucol_*: QCollator, which the folder box's file list sorts with), time zones
# (ucal_*), case mapping (u_strTo*: its tables are built into libicuuc) and converters (ucnv_*:
# encodings Qt does not know itself). Kept: the data those open for the root locale, Chinese and
# English (other locales fall back to the root's, as ICU does for a locale it lacks), the time
# zone tables, the converter aliases with the Chinese, Japanese, Korean and Western converters,
# and every item outside the locale trees that ICU may load on its own (properties,
# normalisation). Dropped: display names of currencies, languages, regions, units and zones
# of other locales, number spellings, transliteration, break-iterator dictionaries and
# character names, which none of those calls open.
#
#   shrink_icu.py --library /usr/lib/x86_64-linux-gnu/libicudata.so.72 --output DIR
# prints the path of the new library (same soname, same exported symbol).
import argparse
import fnmatch
import pathlib
import re
import subprocess
import sys

KEPT_LOCALES = ("root", "pool", "res_index", "zh", "zh_*", "en", "en_US*", "en_001", "en_GB")
KEPT_TOP = (
    "supplementalData.res", "zoneinfo64.res", "metaZones.res", "timezoneTypes.res",
    "windowsZones.res", "likelySubtags.res", "keyTypeData.res", "numberingSystems.res",
    "icuver.res", "icustd.res", "cnvalias.icu", "*.icu", "*.nrm", "*.spp", "*.cfu",
)
DROPPED_TOP = ("unames.icu", "confusables.cfu")
KEPT_CONVERTERS = (
    "gb18030.cnv", "windows-936-2000.cnv", "ibm-1386_*.cnv", "windows-950-2000.cnv",
    "ibm-1373_*.cnv", "ibm-1375_*.cnv", "ibm-5471_*.cnv", "ibm-943_P15A-2003.cnv",
    "ibm-33722_*.cnv", "ibm-970_*.cnv", "windows-949-2000.cnv", "ibm-5348_*.cnv",
    "ibm-9005_*.cnv", "ibm-912_*.cnv", "ibm-913_*.cnv", "ibm-914_*.cnv", "ibm-915_*.cnv",
    "ibm-920_*.cnv", "ibm-921_*.cnv", "ibm-923_*.cnv", "ibm-5346_*.cnv", "ibm-5347_*.cnv",
    "ibm-5349_*.cnv", "ibm-5350_*.cnv", "ibm-5351_*.cnv", "ibm-5352_*.cnv", "ibm-5353_*.cnv",
    "ibm-5354_*.cnv", "ibm-878_*.cnv", "ibm-1168_*.cnv",
)
# Trees whose locale files serve the calls above; the others are dropped whole.
KEPT_TREES = ("coll", "zone")


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def kept(item):
    parts = item.split("/")
    stem = parts[-1].rsplit(".", 1)[0]
    if len(parts) == 1:
        if matches(item, DROPPED_TOP):
            return False
        if item.endswith(".cnv"):
            return matches(item, KEPT_CONVERTERS)
        if item.endswith(".res"):
            return matches(item, KEPT_TOP) or matches(stem, KEPT_LOCALES)
        return True
    if parts[0] not in KEPT_TREES:
        return False
    return not item.endswith(".res") or matches(stem, KEPT_LOCALES)


def data_of(library):
    """The bytes of the library's one data symbol (icudt<n>_dat), and the symbol's name."""
    symbols = subprocess.run(["nm", "-D", "-S", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    m = re.search(r"^([0-9a-f]+) ([0-9a-f]+) R (icudt\d+_dat)$", symbols, re.M)
    if not m:
        raise SystemExit("shrink_icu: no icudt*_dat in %s" % library)
    address, size, name = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
    headers = subprocess.run(["objdump", "-h", library], check=True, capture_output=True,
                             text=True).stdout
    for line in headers.splitlines():
        f = line.split()
        if len(f) > 5 and f[1] == ".rodata":
            vma, offset = int(f[3], 16), int(f[5], 16)
            with open(library, "rb") as lib:
                lib.seek(address - vma + offset)
                return lib.read(size), name
    raise SystemExit("shrink_icu: no .rodata in %s" % library)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    out = pathlib.Path(args.output)
    out.mkdir(parents=True, exist_ok=True)
    library = pathlib.Path(args.library).resolve()
    soname = re.search(r"(libicudata\.so\.\d+)", library.name).group(1)
    data, symbol = data_of(str(library))
    prefix = symbol[: -len("_dat")]  # icudt72
    full = out / (prefix + "l.dat")
    full.write_bytes(data)
    items = subprocess.run(["icupkg", "-l", str(full)], check=True, capture_output=True,
                           text=True).stdout.split()
    dropped = [i for i in items if not kept(i)]
    (out / "dropped.txt").write_text("\n".join(dropped) + "\n", encoding="utf-8")
    # The package's items are named after its file (icudt72l/...), so the smaller one keeps
    # the name, in a folder of its own.
    (out / "small").mkdir(exist_ok=True)
    small = out / "small" / (prefix + "l.dat")
    subprocess.run(["icupkg", "--ignore-deps", "-r", str(out / "dropped.txt"), str(full),
                    str(small)], check=True, capture_output=True)
    assembly = out / "icudata.S"
    assembly.write_text(
        '\t.section .rodata\n\t.globl %s\n\t.type %s, @object\n\t.balign 16\n%s:\n'
        '\t.incbin "%s"\n\t.size %s, . - %s\n\t.section .note.GNU-stack,"",@progbits\n'
        % (symbol, symbol, symbol, small, symbol, symbol), encoding="utf-8")
    target = out / soname
    subprocess.run(["gcc", "-shared", "-nostdlib", "-Wl,-soname," + soname, "-Wl,-z,noexecstack",
                    "-o", str(target), str(assembly)], check=True)
    full.unlink()
    # What Qt asks of ICU must still open with the smaller data.
    probe = out / "icu_probe"
    subprocess.run(["gcc", "-o", str(probe), str(pathlib.Path(__file__).with_name("icu_probe.c")),
                    "-licuuc", "-licui18n"], check=True)
    result = subprocess.run([str(probe)], env={"LD_LIBRARY_PATH": str(out)}, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise SystemExit("shrink_icu: the smaller ICU data fails Qt's calls:\n" + result.stdout)
    print(target)
    print("shrink_icu: %d of %d items kept, %d of %d bytes" % (
        len(items) - len(dropped), len(items), small.stat().st_size, len(data)), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
