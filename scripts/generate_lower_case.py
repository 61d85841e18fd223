"""Writes the two tables of src/common/lower_case.cpp from the Unicode character data.

    python scripts/generate_lower_case.py           # rewrite the tables in place
    python scripts/generate_lower_case.py --check   # exit 1 when the file differs

The data comes from the interpreter's own character database, which must be the version
the file names; another version is reported and nothing is checked or written.
"""

import argparse
import pathlib
import re
import sys
import unicodedata

VERSION = "15.1.0"
TARGET = pathlib.Path(__file__).resolve().parent.parent / "src/common/lower_case.cpp"
WIDTH = 112  # longest line of a table, in columns
CAPITAL_SIGMA, FINAL_SIGMA = "\u03a3", "\u03c2"
CAPITAL_I_WITH_DOT = 0x130


def simple_lower(cp):
    """The one-code-point lower-case mapping; U+0130, whose mapping is two code points,
    is left to the code."""
    if cp == CAPITAL_I_WITH_DOT:
        return cp
    lower = chr(cp).lower()
    return ord(lower) if len(lower) == 1 else cp


def case_class(cp):
    """'C' for Cased, 'I' for Case_Ignorable (winning where both hold), None otherwise,
    read off the final-sigma rule of the database's own lower-casing."""
    c = chr(cp)
    if (c + CAPITAL_SIGMA).lower()[-1] == FINAL_SIGMA:
        return "C"
    if ("A" + c + CAPITAL_SIGMA).lower()[-1] == FINAL_SIGMA:
        return "I"
    return None


def lower_ranges():
    """(first, last, delta, stride): runs of equal deltas, consecutive or every other code point."""
    deltas = {cp: simple_lower(cp) - cp for cp in range(sys.maxunicode + 1)}
    deltas = {cp: d for cp, d in deltas.items() if d}
    ranges, taken = [], set()
    for first in sorted(deltas):
        if first in taken:
            continue
        delta = deltas[first]
        stride = 1 if deltas.get(first + 1) == delta else 2
        last = first
        while deltas.get(last + stride) == delta and (stride == 1 or last + 1 not in deltas):
            last += stride
        taken.update(range(first, last + 1, stride))
        ranges.append((first, last, delta, stride if last > first else 1))
    return ranges


def case_runs():
    runs = []
    for cp in range(sys.maxunicode + 1):
        kind = case_class(cp)
        if kind is None:
            continue
        if runs and runs[-1][2] == kind and runs[-1][1] == cp - 1:
            runs[-1][1] = cp
        else:
            runs.append([cp, cp, kind])
    return runs


def packed(items):
    """Items joined greedily into lines of at most WIDTH columns, each line indented by four."""
    lines, line = [], ""
    for item in items:
        piece = item + ","
        if line and len(line) + 1 + len(piece) > WIDTH:
            lines.append(line)
            line = ""
        line = f"{line} {piece}" if line else "    " + piece
    if line:
        lines.append(line)
    return "\n".join(lines)


def tables():
    ranges = lower_ranges()
    runs = case_runs()
    lower = packed(f"{{0x{a:X}, 0x{b:X}, {d}, {s}}}" for a, b, d, s in ranges)
    case = packed(f"{{0x{a:X}, 0x{b:X}, {k}}}" for a, b, k in runs)
    return (f"constexpr std::array<LowerRange, {len(ranges)}> lower_ranges{{{{\n{lower}\n}}}};",
            f"constexpr std::array<CaseRun, {len(runs)}> case_runs{{{{\n{case}\n}}}};")


TABLE = re.compile(r"constexpr std::array<(LowerRange|CaseRun), \d+> \w+\{\{\n.*?\n\}\};", re.S)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()
    if unicodedata.unidata_version != VERSION:
        print(f"generate_lower_case: needs Unicode {VERSION} character data, this Python has "
              f"{unicodedata.unidata_version}; nothing done")
        return 0
    text = TARGET.read_text()
    found = TABLE.findall(text)
    if found != ["LowerRange", "CaseRun"]:
        print(f"generate_lower_case: the two tables were not found in {TARGET}", file=sys.stderr)
        return 1
    fresh = iter(tables())
    updated = TABLE.sub(lambda _: next(fresh), text)
    if args.check:
        if updated != text:
            print(f"generate_lower_case: {TARGET} differs from the Unicode {VERSION} tables",
                  file=sys.stderr)
            return 1
        print(f"generate_lower_case: {TARGET.name} matches Unicode {VERSION}")
        return 0
    TARGET.write_text(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main())
