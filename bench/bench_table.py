#!/usr/bin/python3
"""Prints the benchmark figures of OUTDIR/figures.jsonl as one table (and writes it to
OUTDIR/table.md): figure | ours | reference | target | met?"""

import json
import sys


def number(value):
    if value is None:
        return "-"
    if abs(value) >= 1000:
        return "%.0f" % value
    if abs(value) >= 10:
        return "%.1f" % value
    return "%.3f" % value


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    rows = []
    with open(out_dir + "/figures.jsonl", encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                rows.append(json.loads(line))
    header = ("figure", "ours", "reference", "target", "met?")
    table = [header]
    for row in rows:
        ours = "%s %s" % (number(row["value"]), row["unit"])
        reference = "-"
        if row.get("reference_value") is not None:
            reference = "%s %s (%s)" % (number(row["reference_value"]), row["unit"],
                                        row["reference"])
        met = {True: "yes", False: "NO", None: "-"}[row.get("pass")]
        table.append((row["name"], ours, reference, row.get("target") or "-", met))
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    text = []
    for n, row in enumerate(table):
        text.append("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + " |")
        if n == 0:
            text.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    missed = [r["name"] for r in rows if r.get("pass") is False]
    text.append("")
    text.append("targets met: %d of %d" % (sum(1 for r in rows if r.get("pass") is True),
                                           sum(1 for r in rows if r.get("pass") is not None)))
    if missed:
        text.append("missed: " + "; ".join(missed))
    print("\n".join(text))
    with open(out_dir + "/table.md", "w", encoding="utf-8") as out:
        out.write("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
