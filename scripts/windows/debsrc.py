#!/usr/bin/env python3
"""Prints deb-src entries (deb822) for the Debian suites of the machine's apt sources."""
import glob
import re

entries = []


def add(uris, suites, components, signed_by=None):
    entry = {"Types": "deb-src", "URIs": uris, "Suites": suites, "Components": components}
    if signed_by:
        entry["Signed-By"] = signed_by
    if entry not in entries:
        entries.append(entry)


def debian(uris):
    return any(re.search(r"//[^/]*debian\.org/", u) for u in uris.split())


for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    if path.endswith("tolmarin-win-src.sources"):
        continue
    with open(path) as f:
        for stanza in re.split(r"\n\s*\n", f.read()):
            fields = {}
            for line in stanza.splitlines():
                m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
                if m:
                    fields[m.group(1)] = m.group(2).strip()
            if ("deb" in fields.get("Types", "").split() and fields.get("Enabled", "yes") != "no"
                    and debian(fields.get("URIs", ""))):
                add(fields["URIs"], fields.get("Suites", ""), fields.get("Components", "main"),
                    fields.get("Signed-By"))

for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"^\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
        if m and debian(m.group(2)):
            add(m.group(2), m.group(3), m.group(4).split("#")[0].strip())

print("\n\n".join("\n".join(f"{k}: {v}" for k, v in e.items()) for e in entries))
