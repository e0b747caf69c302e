#!/usr/bin/python3
# Prints the host's Debian archive entries as one-line "deb ..." sources, read from apt's own
# configuration (sources.list and sources.list.d, both formats), so that the stock root file
# system comes from the very archive this machine installs from. Only entries of the host's own
# release (its codename and the suites named after it) are kept.
# Usage: apt_sources.py [release]: with a release (e.g. trixie), the same entries name that
# release's suites instead (bookworm-updates becomes trixie-updates), for roots of other releases
# from the same archive.
import glob
import os
import re
import sys


def codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


def one_line_entries(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            m = re.match(r"^deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)$", line)
            if m:
                options = (m.group(1) or "").strip()[1:-1].split()
                yield options, m.group(2), [m.group(3)], m.group(4).split()


def deb822_entries(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1].isspace() and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        options = []
        if "signed-by" in fields and not fields["signed-by"].startswith("-----"):
            options.append("signed-by=" + fields["signed-by"].split()[0])
        for uri in fields.get("uris", "").split():
            yield options, uri, fields.get("suites", "").split(), fields.get("components", "").split()


def main():
    release = codename()
    wanted = sys.argv[1] if len(sys.argv) > 1 else release
    if not release:
        print("apt_sources: no VERSION_CODENAME in /etc/os-release", file=sys.stderr)
        return 1
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    found = 0
    for path in files + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        if not os.path.isfile(path):
            continue
        entries = deb822_entries(path) if path.endswith(".sources") else one_line_entries(path)
        for options, uri, suites, components in entries:
            for suite in suites:
                if suite != release and not suite.startswith(release + "-"):
                    continue
                opts = " [%s]" % " ".join(options) if options else ""
                suite = wanted + suite[len(release):]
                print("deb%s %s %s %s" % (opts, uri, suite, " ".join(components)))
                found += 1
    if not found:
        print("apt_sources: apt names no source for %s" % release, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
