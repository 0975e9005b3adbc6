#!/usr/bin/env python3
"""Checks that the launch holds of the test build are out of the shipped
helper:
    test_hooks.py --absent EXE... --present EXE...
Each hold is a registry value named in the executable's text, as UTF-16 (how
the Windows build spells a wide literal) or as plain bytes. The test build
must name every hold, which shows that the search finds them."""
import sys

HOLDS = ("TestHoldAfterCreate", "TestHoldBeforeResume")


def named(data: bytes, name: str) -> bool:
    return name.encode("utf-16-le") in data or name.encode("ascii") in data


def main(args) -> int:
    failed = False
    expect = None
    for arg in args:
        if arg in ("--absent", "--present"):
            expect = arg == "--present"
            continue
        if expect is None:
            print("usage: test_hooks.py --absent EXE... --present EXE...", file=sys.stderr)
            return 2
        with open(arg, "rb") as f:
            data = f.read()
        for hold in HOLDS:
            if named(data, hold) != expect:
                print(f"{arg}: {hold} {'missing' if expect else 'present'}")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
