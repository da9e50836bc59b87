#!/usr/bin/env python3
"""Regenerates the table of code points that attach to the preceding
character in a grapheme cluster, embedded in src/text/blank.cc.

Run from the repository root: python3 scripts/gen-unicode-tables.py
It rewrites the lines between the begin/end markers in place, using the
Unicode data of the running Python's unicodedata module.
"""

import pathlib
import sys
import unicodedata

TARGET = pathlib.Path(__file__).resolve().parent.parent / "src/text/blank.cc"
BEGIN = "// Begin generated table."
END = "// End generated table."
WIDTH = 80

# Close to the grapheme Extend, SpacingMark and ZWJ properties without the
# full property files: Extend is mostly Mn and Me, SpacingMark mostly Mc.
EXTRA = [0x200C, 0x200D, 0xFF9E, 0xFF9F] + list(range(0x1F3FB, 0x1F400))


def attaching(cp):
    return unicodedata.category(chr(cp)) in ("Mn", "Me", "Mc") or cp in EXTRA


def ranges():
    result = []
    for cp in range(0x110000):
        if not attaching(cp):
            continue
        if result and result[-1][1] == cp - 1:
            result[-1][1] = cp
        else:
            result.append([cp, cp])
    return result


def render():
    rows = ranges()
    lines = [
        BEGIN,
        f"// Unicode {unicodedata.unidata_version}, {len(rows)} ranges.",
        "// clang-format off",
        "constexpr CodePointRange kAttachingRanges[] = {",
    ]
    line = "   "
    for a, b in rows:
        item = f" {{0x{a:04X}, 0x{b:04X}}},"
        if len(line) + len(item) > WIDTH:
            lines.append(line)
            line = "   "
        line += item
    lines.append(line)
    lines += ["};", "// clang-format on", END]
    return "\n".join(lines) + "\n"


def main():
    text = TARGET.read_text()
    start = text.find(BEGIN)
    stop = text.find(END)
    if start < 0 or stop < start:
        sys.exit(f"{TARGET}: markers not found")
    stop += len(END) + 1
    TARGET.write_text(text[:start] + render() + text[stop:])


if __name__ == "__main__":
    main()
