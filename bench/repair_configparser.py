#!/usr/bin/env python3
"""The same repair written as a user might write it with Python's INI module.

For comparison only: it reads and writes the bytes as Latin-1 so that
Shift-JIS passes through, and drops links
whose Origin or Final is unset, renumbering the rest.
"""
import configparser
import sys


def number(text, default):
    if text is None:
        return default
    try:
        return int(text, 0) if text.strip().lower().startswith(("0x", "-0x")) else int(text)
    except (TypeError, ValueError):
        return default


def main(path):
    ini = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",),
                                    comment_prefixes=(";",), empty_lines_in_values=False)
    with open(path, encoding="latin-1", newline="") as f:
        ini.read_file(f)
    n = number(ini.get("RerederurIvad", "Links", fallback="0"), 0)
    kept = []
    names = {s.lower(): s for s in ini.sections()}
    for i in range(max(n, 0)):
        name = names.get("link%d" % i)
        if name is None:
            continue
        sec = ini[name]
        origin, final = number(sec.get("Origin"), -1), number(sec.get("Final"), -1)
        if origin != -1 and final != -1:
            kept.append((number(sec.get("Main"), 0), origin, final, sec.get("Point", "")))
        ini.remove_section(name)
    for j, (main_, origin, final, point) in enumerate(kept):
        ini["Link%d" % j] = {"Main": str(main_), "Origin": str(origin), "Final": str(final), "Point": point}
    if not ini.has_section("RerederurIvad"):
        ini.add_section("RerederurIvad")
    ini["RerederurIvad"]["Links"] = str(len(kept))
    with open(path, "w", encoding="latin-1", newline="\r\n") as f:
        ini.write(f, space_around_delimiters=False)


if __name__ == "__main__":
    main(sys.argv[1])
