#!/usr/bin/env python3
"""Writes a generated link-table document for the benchmarks.

gen_doc.py plain N OUT   N link sections, all set, four keys each
gen_doc.py plain0 N OUT  the same with Links=0: the repair touches no link
                         and leaves every byte as it is (nothing is written)
gen_doc.py plainm1 N OUT the same with Links=-1: the repair touches no link
                         and writes only the count anew, so the save is made
gen_doc.py mixed0 N OUT  N link sections with Links=0 in LF and other forms
                         than the saved one (blanks beside "=", comments,
                         CR LF and LF mixed, names in mixed letter case)
gen_doc.py repair N OUT  N links, half unset, names in mixed letter case,
                         a few extra keys, Shift-JIS point text
gen_doc.py written N OUT N links, half unset, each in the form the repair
                         writes (as a file saved by linkfix or the original
                         program holds them), Shift-JIS point text
gen_doc.py count C OUT   a small document whose Links says C
gen_doc.py empty N OUT   N empty sections "[]", one a line, nothing else
gen_doc.py point N OUT   two links, one dropped and one kept whose Point
                         value, written in another form ("point = ..."),
                         is N MiB of Shift-JIS text
"""
import sys


def plain(n, out, count=None):
    with open(out, "wb", buffering=1 << 20) as f:
        f.write(b"[RerederurIvad]\r\nLinks=%d\r\n\r\n" % (n if count is None else count))
        for i in range(n):
            f.write(b"[Link%d]\r\nMain=%d\r\nOrigin=%d\r\nFinal=%d\r\nPoint=\r\n\r\n" % (i, i % 7, i % 5, i % 3))


def mixed0(n, out):
    spellings = (b"Link", b"LINK", b"link", b"LiNk")
    with open(out, "wb", buffering=1 << 20) as f:
        f.write(b"; generated\n[RerederurIvad]\nLinks=0\n\n")
        for i in range(n):
            end = b"\r\n" if i % 3 == 0 else b"\n"
            f.write(b"[%s%d]%smain = %d%sOrigin=%d\nFINAL =0x%X%s  Point=%d,%d\n" %
                    (spellings[i % 4], i, end, i % 11, end, i % 97, i % 4096, end, i, i * 2))
            if i % 10 == 0:
                f.write(b"; note\nColor=red\n")
            f.write(end)


def repair(n, out):
    spellings = (b"Link", b"LINK", b"link", b"LiNk")
    with open(out, "wb", buffering=1 << 20) as f:
        f.write(b"; generated\r\n[RerederurIvad]\r\nLinks=%d\r\nTitle=\x90\xdd\x8c\x76\r\n\r\n" % n)
        for i in range(n):
            origin = -1 if i % 2 else i % 97
            f.write(b"[%s%d]\r\nmain=%d\r\nOrigin = %d\r\nFINAL=0x%X\r\nPoint=%d,%d \x8d\xb6\r\n" %
                    (spellings[i % 4], i, i % 11, origin, i % 4096, i, i * 2))
            if i % 10 == 0:
                f.write(b"Color=red\r\nNote=\x89\x45\x89\xba\r\n")
            f.write(b"\r\n")
        f.write(b"[Other]\r\nX=1\r\n")


def written(n, out):
    with open(out, "wb", buffering=1 << 20) as f:
        f.write(b"[RerederurIvad]\r\nLinks=%d\r\n\r\n" % n)
        for i in range(n):
            origin = -1 if i % 2 else i % 97
            f.write(b"[Link%d]\r\nMain=%d\r\nOrigin=%d\r\nFinal=%d\r\nPoint=%d,%d \x8d\xb6\r\n\r\n" %
                    (i, i % 11, origin, i % 4096, i, i * 2))


def count(c, out):
    with open(out, "wb") as f:
        f.write(b"[RerederurIvad]\r\nLinks=%d\r\n\r\n" % c)
        for i in range(3):
            f.write(b"[Link%d]\r\nMain=%d\r\nOrigin=%d\r\nFinal=%d\r\nPoint=p\r\n\r\n" % (i, i, i - 1, i))


def empty(n, out):
    with open(out, "wb", buffering=1 << 20) as f:
        for _ in range(n // 1000):
            f.write(b"[]\n" * 1000)
        f.write(b"[]\n" * (n % 1000))


def point(n, out):
    with open(out, "wb", buffering=1 << 20) as f:
        f.write(b"[RerederurIvad]\r\nLinks=2\r\n\r\n[Link0]\r\nMain=1\r\nOrigin=-1\r\nFinal=2\r\nPoint=x\r\n\r\n"
                b"[Link1]\r\nMain=1\r\nOrigin=3\r\nFinal=2\r\npoint = ")
        chunk = b"\x8d\xb6" * (1 << 19)
        for _ in range(n):
            f.write(chunk)
        f.write(b"\r\n\r\n")


if __name__ == "__main__":
    kind, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    {"plain": plain, "plain0": lambda n, out: plain(n, out, 0),
     "plainm1": lambda n, out: plain(n, out, -1), "mixed0": mixed0, "repair": repair, "written": written, "count": count,
     "empty": empty, "point": point}[kind](n, out)
