#!/usr/bin/env python3
"""Generates ini/cpNNN_fold_table.h: how the system upper-cases the
double-byte characters of the code pages 932 (Shift-JIS), 936 (GBK), 949
(Unified Hangul) and 950 (Big5).

The system upper-cases a name by converting it to Unicode, upper-casing
that, and converting back into the same buffer:
- a lead byte followed by any byte other than NUL is read as a pair; a pair
  that is no character becomes the code page's default character (U+30FB,
  81 45, in 932; "?" in the others), and so does a lead byte on its own;
- a character with several codes comes back under the code the conversion
  prefers, and a capital that the code page cannot hold comes back as "?";
- the result is written from the start of the buffer, whole characters only
  while they fit, and the rest of the buffer keeps its bytes.
The core does the walk (ini/code_page.cpp); these tables say which pairs are
characters and which pairs come back as other bytes.

Python's own codecs give the characters, with the user-defined areas of the
Windows tables added as private-use characters (which never change).

Usage: tools/gen_fold_tables.py 932|936|949|950 > ini/cpNNN_fold_table.h
"""
import sys
import unicodedata


def ranges(*pairs):
    return [b for lo, hi in pairs for b in range(lo, hi + 1)]


def rank_932(code):
    lead = code[0]
    if lead == 0x87:
        return 1  # NEC row 13
    if 0xFA <= lead <= 0xFC:
        return 2  # IBM extension
    if 0xED <= lead <= 0xEE:
        return 3  # NEC-selected IBM extension
    return 0  # JIS X 0208


def rank_950(code):
    # Of the characters with two codes, the conversion takes the codec's own
    # choice except for four box drawings, which it writes in the ETEN
    # extension.
    if code in (b"\xF9\xF9", b"\xF9\xE9", b"\xF9\xEA", b"\xF9\xEB"):
        return 0
    try:
        return 1 if code.decode("cp950").encode("cp950") == code else 2
    except UnicodeError:
        return 2


CODE_PAGES = {
    932: dict(codec="cp932", leads=ranges((0x81, 0x9F), (0xE0, 0xFC)), default=b"\x81\x45",
              user=[], rank=rank_932, min_trail=0x40),
    936: dict(codec="gb18030", leads=ranges((0x81, 0xFE)), default=b"?",
              user=[], rank=lambda code: 0, min_trail=0x40),
    949: dict(codec="cp949", leads=ranges((0x81, 0xFE)), default=b"?",
              user=[(ranges((0xC9, 0xC9), (0xFE, 0xFE)), ranges((0xA1, 0xFE)))],
              rank=lambda code: 0, min_trail=0x41),
    950: dict(codec="cp950", leads=ranges((0x81, 0xFE)), default=b"?",
              user=[(ranges((0x81, 0xA0), (0xC8, 0xC8), (0xFA, 0xFE)), ranges((0x40, 0x7E), (0xA1, 0xFE))),
                    (ranges((0xC6, 0xC7)), ranges((0xA1, 0xFE)))],
              rank=rank_950, min_trail=0x40),
}

# Measured with CharUpperBuffA under Wine, where Python's str.upper says
# otherwise: the system has no capital for dotless i; and where a code page
# cannot hold a capital, its conversion falls back to the small letter's own
# code for these (the pinyin vowels of 936, d with stroke in 949) and to "?"
# for the rest.
NOT_UPPER = {"\u0131"}
BEST_FIT_TO_SMALL = {
    936: set("\u0101\u00e1\u01ce\u00e0\u0113\u00e9\u011b\u00e8\u012b\u00ed\u01d0\u00ec\u014d\u00f3"
             "\u01d2\u00f2\u016b\u00fa\u01d4\u00f9\u01d6\u01d8\u01da\u01dc\u00fc\u00ea\u01f9"),
    949: {"\u0111"},
}


def characters(cp):
    """code (2 bytes) -> character, for every pair that is a character."""
    page = CODE_PAGES[cp]
    chars = {}
    private = 0xE000
    for lead in page["leads"]:
        for trail in range(0x01, 0x100):
            code = bytes([lead, trail])
            user = any(lead in leads and trail in trails for leads, trails in page["user"])
            if user:
                chars[code] = chr(private)
                private += 1
                continue
            if trail < page["min_trail"]:
                continue
            try:
                u = code.decode(page["codec"])
            except UnicodeDecodeError:
                continue
            if len(u) == 1 and u != "\ufffd":
                chars[code] = u
    return chars


def upper(cp, u):
    up = u.upper()
    if len(up) != 1 or unicodedata.category(u) not in ("Ll", "Nl") or u in NOT_UPPER:
        return u
    if u in BEST_FIT_TO_SMALL.get(cp, ()):
        return u
    return up


def tables(cp):
    page = CODE_PAGES[cp]
    chars = characters(cp)
    preferred = {}
    for code, u in chars.items():
        if u not in preferred or page["rank"](code) < page["rank"](preferred[u]):
            preferred[u] = code
    valid = []
    remap = []
    for lead in page["leads"]:
        words = [0, 0, 0, 0]
        for trail in range(0x100):
            code = bytes([lead, trail])
            if code not in chars:
                continue
            words[trail >> 6] |= 1 << (trail & 63)
            up = upper(cp, chars[code])
            if up in preferred:
                target = preferred[up]
            elif ord(up) < 0x80:
                target = up.encode("ascii")
            else:
                target = b"?"
            if target != code:
                remap.append((code, target))
        valid.append(words)
    return valid, remap


def main():
    cp = int(sys.argv[1])
    page = CODE_PAGES[cp]
    valid, remap = tables(cp)
    leads = page["leads"]
    runs = []
    for b in leads:
        if runs and runs[-1][1] == b - 1:
            runs[-1][1] = b
        else:
            runs.append([b, b])
    out = sys.stdout
    out.write("// Generated by tools/gen_fold_tables.py %d; do not edit.\n" % cp)
    out.write("// Double-byte characters of code page %d as the system upper-cases them.\n" % cp)
    out.write("#pragma once\n\n#include <cstdint>\n\nnamespace linkfix::cp%d {\n\n" % cp)
    out.write("// Lead bytes in order: %s.\n" % ", ".join("%02X-%02X" % tuple(r) for r in runs))
    if len(runs) == 1:
        out.write("inline constexpr int LeadIndex(unsigned lead) { return int(lead) - 0x%02X; }\n\n" % runs[0][0])
    else:
        out.write("inline constexpr int LeadIndex(unsigned lead) { return lead < 0x%02X ? int(lead) - 0x%02X : int(lead) - 0x%02X + %d; }\n\n"
                  % (runs[1][0], runs[0][0], runs[1][0], runs[0][1] - runs[0][0] + 1))
    out.write("// Bit t of row LeadIndex(l): the pair l t is a character.\n")
    out.write("inline constexpr std::uint64_t kValid[%d][4] = {\n" % len(valid))
    for words in valid:
        out.write("    {" + ", ".join("0x%016XULL" % w for w in words) + "},\n")
    out.write("};\n\n")
    out.write("// Characters whose code changes, sorted: (from << 16) | to; a `to`\n")
    out.write("// below 0x100 is a single byte.\n")
    out.write("inline constexpr std::uint32_t kUpper[] = {\n")
    for i in range(0, len(remap), 6):
        row = remap[i:i + 6]
        out.write("    " + ", ".join("0x%04X%04Xu" % (int.from_bytes(a, "big"), int.from_bytes(b, "big")) for a, b in row) + ",\n")
    out.write("};\n\n")
    out.write("// What a pair that is no character, or a lead byte alone, becomes.\n")
    out.write("inline constexpr unsigned kDefault = 0x%X;\n" % int.from_bytes(page["default"], "big"))
    out.write("inline constexpr unsigned kDefaultLength = %d;\n\n" % len(page["default"]))
    out.write("}  // namespace linkfix::cp%d\n" % cp)


if __name__ == "__main__":
    main()
