#!/usr/bin/python3
# Lays out the folder the .run unpacks: the stripped installer, every shared library it and its
# Qt plugins need except those of the exclusion list, the plugins, Qt's qtbase translations, a
# qt.conf that points Qt at them, and the fonts. Each binary gets a run path relative to
# $ORIGIN, so the folder works wherever it is unpacked.
#
#   <stage>/vantora-online-installer   run path $ORIGIN/lib
#   <stage>/lib/<soname>               run path $ORIGIN
#   <stage>/plugins/<kind>/<name>.so   run path $ORIGIN/../../lib
#   <stage>/translations/qtbase_*.qm
#   <stage>/fonts/                     the subset font and its licence
#   <stage>/qt.conf
#
# Usage: bundle.py --executable FILE --stage DIR --excludelist FILE --qt-plugins DIR
#                  --plugins KIND/NAME.so... --translations DIR --fonts FILE...
#                  [--system-libraries FILE] [--replace SONAME=FILE...]
# --system-libraries writes the excluded libraries that the installer and the plugins it loads
# on every desktop (all but Wayland's, which only a Wayland session loads) name themselves: the
# ones the .run checks for before it unpacks. --replace bundles FILE in place of the system's
# SONAME (a leaner build of the same library), and its needs in place of the system one's.
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys

QT_CONF = """[Paths]
Prefix = .
Plugins = plugins
Translations = translations
"""


def excluded_sonames(path):
    names = set()
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if fields and not fields[0].startswith("#"):
            names.add(fields[0])
    return names


# A folder of links to the replacements, which the loader searches first while ldd works out
# what the installer and its plugins need; empty when nothing is replaced.
REPLACEMENTS = None


def needed_libraries(elf):
    """soname -> resolved path of every library the loader brings in for `elf` (ldd)."""
    env = dict(os.environ)
    if REPLACEMENTS:
        env["LD_LIBRARY_PATH"] = str(REPLACEMENTS)
    out = subprocess.run(["ldd", str(elf)], check=True, capture_output=True, text=True, env=env).stdout
    libraries = {}
    for line in out.splitlines():
        line = line.strip()
        if "not found" in line:
            raise SystemExit("bundle: %s needs %s, which this machine lacks" % (elf, line.split()[0]))
        m = re.match(r"^(\S+) => (\S+) \(0x", line)
        if m:
            libraries[m.group(1)] = m.group(2)
        elif line.startswith("/"):
            libraries[os.path.basename(line.split()[0])] = line.split()[0]
    return libraries


def direct_needs(elf):
    """The sonames `elf` names as DT_NEEDED."""
    out = subprocess.run(["readelf", "-d", str(elf)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def run(*args):
    subprocess.run(list(args), check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--executable", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--excludelist", required=True)
    parser.add_argument("--qt-plugins", required=True)
    parser.add_argument("--plugins", nargs="+", required=True)
    parser.add_argument("--translations", required=True)
    parser.add_argument("--fonts", nargs="+", required=True)
    parser.add_argument("--system-libraries")
    parser.add_argument("--replace", nargs="*", default=[])
    args = parser.parse_args()

    stage = pathlib.Path(args.stage)
    if stage.exists():
        shutil.rmtree(stage)
    (stage / "lib").mkdir(parents=True)
    excluded = excluded_sonames(args.excludelist)
    global REPLACEMENTS
    if args.replace:
        REPLACEMENTS = stage.parent / (stage.name + "-replacements")
        if REPLACEMENTS.exists():
            shutil.rmtree(REPLACEMENTS)
        REPLACEMENTS.mkdir(parents=True)
        for item in args.replace:
            soname, path = item.split("=", 1)
            (REPLACEMENTS / soname).symlink_to(os.path.realpath(path))

    executable = stage / pathlib.Path(args.executable).name
    shutil.copy2(args.executable, executable)
    run("strip", "--strip-all", str(executable))
    run("patchelf", "--set-rpath", "$ORIGIN/lib", str(executable))

    plugins = []
    for plugin in args.plugins:
        target = stage / "plugins" / plugin
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(pathlib.Path(args.qt_plugins) / plugin, target)
        run("strip", "--strip-unneeded", str(target))
        run("patchelf", "--set-rpath", "$ORIGIN/../../lib", str(target))
        plugins.append(target)

    # ldd gives the whole closure of each binary, so one pass over the top-level ones suffices.
    bundled = {}
    for elf in [pathlib.Path(args.executable)] + [pathlib.Path(args.qt_plugins) / p for p in args.plugins]:
        for soname, path in needed_libraries(elf).items():
            if soname not in excluded and not soname.startswith("linux-vdso"):
                bundled[soname] = path
    for soname, path in sorted(bundled.items()):
        target = stage / "lib" / soname
        shutil.copyfile(os.path.realpath(path), target)
        target.chmod(0o644)
        run("strip", "--strip-unneeded", str(target))
        run("patchelf", "--set-rpath", "$ORIGIN", str(target))

    (stage / "translations").mkdir()
    for qm in sorted(pathlib.Path(args.translations).glob("qtbase_*.qm")):
        shutil.copyfile(qm, stage / "translations" / qm.name)
    (stage / "qt.conf").write_text(QT_CONF, encoding="utf-8")
    (stage / "fonts").mkdir()
    for font in args.fonts:
        shutil.copyfile(font, stage / "fonts" / pathlib.Path(font).name)

    # Every library a bundled binary needs now comes from the bundle or is on the exclusion list
    # (the replacements too: from here on the loader finds only what the bundle holds).
    REPLACEMENTS = None
    for elf in [executable] + plugins:
        for soname, path in needed_libraries(elf).items():
            inside = os.path.realpath(path).startswith(str(stage.resolve()) + "/")
            if soname not in excluded and not soname.startswith("linux-vdso") and not inside:
                raise SystemExit("bundle: %s loads %s from %s, not from the bundle" % (elf, soname, path))
    if args.system_libraries:
        roots = [executable] + [p for p in plugins if "wayland" not in str(p.relative_to(stage))]
        everyday = set()
        for elf in roots:
            everyday.add(elf)
            for soname, path in needed_libraries(elf).items():
                if os.path.realpath(path).startswith(str(stage.resolve()) + "/"):
                    everyday.add(pathlib.Path(path))
        system = sorted({n for elf in everyday for n in direct_needs(elf) if n in excluded})
        pathlib.Path(args.system_libraries).write_text(" ".join(system) + "\n", encoding="utf-8")
    print("bundle: %d libraries, %d plugins, %d translations" % (
        len(bundled), len(plugins), len(list((stage / "translations").iterdir()))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
