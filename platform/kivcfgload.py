#!/usr/bin/env python3
"""kivcfgload: writes configuration values from a readable text file into the
store of the configuration-manager stand-in (libkivcfg.so), $KIV8INSTDIR/cfg.

Usage: kivcfgload.py TEXT_FILE [INSTALLATION_FOLDER]
The folder defaults to $KIV8INSTDIR. Each root named in the text gets a new
version of its instance 0 (one above the highest stored for the root), which
the module then opens; values of earlier versions are not carried over.

Text lines, fields split as by a POSIX shell (quotes keep spaces, "" is an
empty field); blank lines and lines starting with '#' are skipped:
    ROOT KEY KIND NAME VALUE...
ROOT and KEY are 32-bit numbers (C syntax, 0xEA684119), KIND is one of
    bool    one value, yes or no
    int     one signed 32-bit decimal number
    string  one value (may be empty)
    list    any number of values
and NAME is the value's name. A key may appear once per root. Values must not
hold a tab or a line break. Nothing is written when any line is wrong: the
reason goes to stderr and the exit status is 2.
"""
import os
import re
import shlex
import sys

EXIT_BAD_INPUT = 2
KINDS = ("bool", "int", "string", "list")
INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1
INSTANCE = 0
STORED_NAME = re.compile(r"^([0-9a-f]{8})-\d+-(\d+)\.cfg$")


class BadLine(Exception):
    pass


def number32(text, what):
    try:
        value = int(text, 0)
    except ValueError:
        raise BadLine("%s %r is not a number" % (what, text))
    if not 0 <= value <= 0xFFFFFFFF:
        raise BadLine("%s %r does not fit 32 bits" % (what, text))
    return value


def check_values(kind, values):
    if kind not in KINDS:
        raise BadLine("unknown kind %r" % kind)
    if kind != "list" and len(values) != 1:
        raise BadLine("a %s takes exactly one value" % kind)
    if kind == "bool" and values[0] not in ("yes", "no"):
        raise BadLine("a bool is yes or no, not %r" % values[0])
    if kind == "int":
        if not re.fullmatch(r"-?\d+", values[0]) or not INT32_MIN <= int(values[0]) <= INT32_MAX:
            raise BadLine("an int is a signed 32-bit decimal, not %r" % values[0])
    for value in values:
        if "\t" in value or "\n" in value or "\r" in value:
            raise BadLine("a value holds a tab or a line break")


def parse(path):
    """{root: {key: (kind, name, values)}}"""
    roots = {}
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            if line.lstrip().startswith("#"):
                continue
            try:
                fields = shlex.split(line, comments=False, posix=True)
                if not fields:
                    continue
                if len(fields) < 4:
                    raise BadLine("ROOT KEY KIND NAME VALUE... expected")
                root = number32(fields[0], "root")
                key = number32(fields[1], "key")
                kind, name, values = fields[2], fields[3], fields[4:]
                check_values(kind, values)
                if "\t" in name or not name:
                    raise BadLine("a name is not empty and holds no tab")
                if key in roots.setdefault(root, {}):
                    raise BadLine("key 0x%08X appears twice in root 0x%08X" % (key, root))
                roots[root][key] = (kind, name, values)
            except (BadLine, ValueError) as error:
                raise BadLine("%s:%d: %s" % (path, number, error))
    return roots


def next_version(folder, root):
    versions = [int(m.group(2)) for m in map(STORED_NAME.match, os.listdir(folder))
                if m and int(m.group(1), 16) == root]
    return max(versions, default=0) + 1


def write(folder, roots):
    os.makedirs(folder, exist_ok=True)
    for root, values in sorted(roots.items()):
        version = next_version(folder, root)
        path = os.path.join(folder, "%08x-%d-%d.cfg" % (root, INSTANCE, version))
        lines = ["\t".join(["%x" % key, str(version), kind, name] + items) + "\n"
                 for key, (kind, name, items) in sorted(values.items())]
        partial = path + ".part"
        with open(partial, "w", encoding="utf-8") as out:
            out.writelines(lines)
        os.rename(partial, path)


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write("usage: kivcfgload.py TEXT_FILE [INSTALLATION_FOLDER]\n")
        return EXIT_BAD_INPUT
    installation = sys.argv[2] if len(sys.argv) == 3 else os.environ.get("KIV8INSTDIR", "")
    if not installation:
        sys.stderr.write("kivcfgload: no installation folder (KIV8INSTDIR is not set)\n")
        return EXIT_BAD_INPUT
    try:
        roots = parse(sys.argv[1])
    except (BadLine, OSError, UnicodeDecodeError) as error:
        sys.stderr.write("kivcfgload: %s\n" % error)
        return EXIT_BAD_INPUT
    write(os.path.join(installation, "cfg"), roots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
