#!/usr/bin/env python3
"""Prints "<key> <file>" for each source file given, where the key names
everything clang-tidy's verdict on the file depends on: the tool's version,
the configuration, the extra arguments, the compile command, and the
contents of the file and of every header it included in the last build
(as Ninja recorded them). scripts/tidy.sh skips a file whose key it has
seen pass before.

    tidy_keys.py <build dir> <tidy version text> <extra args> <files...>
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys


def main():
    build, version, extra, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = {os.path.realpath(c["file"]): c for c in json.load(f)}
    with open(".clang-tidy", "rb") as f:
        config = f.read()

    # Ninja's record of every header each object included, in one call.
    deps = {}
    current = None
    listing = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True,
                             text=True, check=True).stdout
    for line in listing.splitlines():
        if not line.startswith(" ") and ": #deps" in line:
            current = line.split(":", 1)[0]
            deps[current] = []
        elif line.strip() and current is not None:
            deps[current].append(line.strip())

    digests = {}

    def digest(path):
        if path not in digests:
            try:
                with open(path, "rb") as f:
                    digests[path] = hashlib.sha256(f.read()).digest()
            except OSError:
                digests[path] = b"missing"
        return digests[path]

    for name in files:
        entry = commands.get(os.path.realpath(name))
        if entry is None:
            continue  # not in the build: always checked
        args = shlex.split(entry["command"])
        obj = args[args.index("-o") + 1] if "-o" in args else None
        included = deps.get(obj)
        if not included:
            continue  # no record of its headers: always checked
        h = hashlib.sha256()
        for part in (version.encode(), config, extra.encode(), entry["command"].encode()):
            h.update(hashlib.sha256(part).digest())
        for header in included:
            path = os.path.normpath(os.path.join(entry["directory"], header))
            h.update(path.encode() + b"\0" + digest(path))
        print(h.hexdigest(), name)


if __name__ == "__main__":
    main()
