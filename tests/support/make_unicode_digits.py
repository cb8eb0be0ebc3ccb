#!/usr/bin/env python3
"""Writes unicode_digits.txt beside this script: the digit characters of the Unicode Character
Database shipped by Debian's package unicode-data (apt-get install unicode-data), for the tests of
the program's digit tables. Reads only the package's files; run again after the package changes."""
import os
import re
import subprocess
import sys

UCD = "/usr/share/unicode"
PACKAGE = "unicode-data"


def first_line(path):
    with open(path, encoding="utf-8") as f:
        return f.readline().strip().lstrip("# ").strip()


def ages(path):
    """Code point -> the Unicode version that added it."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, age = (part.strip() for part in line.split(";"))
            lo, _, hi = cps.partition("..")
            for cp in range(int(lo, 16), int(hi or lo, 16) + 1):
                out[cp] = age
    return out


def digits(path):
    """(code point, kind, value) for every decimal digit (General_Category Nd) and every other
    digit (Numeric_Type Digit: a digit value but no decimal digit value), ascending."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp, category, decimal, digit = int(fields[0], 16), fields[2], fields[6], fields[7]
            if category == "Nd":
                if decimal == "":
                    sys.exit(f"U+{cp:04X} is Nd without a decimal digit value")
                out.append((cp, "decimal", int(decimal)))
            elif decimal != "":
                sys.exit(f"U+{cp:04X} has a decimal digit value but is not Nd")
            elif digit != "":
                out.append((cp, "digit", int(digit)))
    return out


def main():
    data, derived_age = os.path.join(UCD, "UnicodeData.txt"), os.path.join(UCD, "DerivedAge.txt")
    for path in (data, derived_age):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: apt-get install {PACKAGE}")
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE], capture_output=True, text=True,
                             check=True).stdout.strip()
    age_of = ages(derived_age)
    match = re.match(r"DerivedAge-(\d+\.\d+\.\d+)\.txt", first_line(derived_age))
    if not match:
        sys.exit("cannot read the Unicode version from DerivedAge.txt")
    unicode_version = match.group(1)

    # Runs of consecutive code points of one kind and one age whose values go up by one.
    ranges = []
    for cp, kind, value in digits(data):
        age = age_of.get(cp, "?")
        if ranges:
            lo, hi, k, v, a = ranges[-1]
            if cp == hi + 1 and kind == k and value == v + (cp - lo) and age == a:
                ranges[-1] = (lo, cp, k, v, a)
                continue
        ranges.append((cp, cp, kind, value, age))

    lines = [
        "# The digit characters of Unicode " + unicode_version + ", for the tests of the digit tables.",
        "# Source: Debian package " + PACKAGE + " " + version + ", " + data + " and " + derived_age + ";",
        "# written by tests/support/make_unicode_digits.py (do not edit by hand).",
        "# One range per line: KIND FIRST LAST VALUE AGE (code points in hexadecimal).",
        "#   KIND  decimal: General_Category Nd (a decimal digit value);",
        "#         digit: Numeric_Type Digit (a digit value but no decimal digit value).",
        "#   VALUE the digit value of FIRST; each following code point of the range is one more.",
        "#   AGE   the Unicode version that added the range's characters (DerivedAge).",
    ]
    for lo, hi, kind, value, age in ranges:
        lines.append(f"{kind} {lo:04X} {hi:04X} {value} {age}")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unicode_digits.txt")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {len(ranges)} ranges to {out}")


if __name__ == "__main__":
    main()
