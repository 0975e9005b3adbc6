#!/usr/bin/env python3
"""Checks the version resource of a Windows executable against a version:
    version_resource.py EXE VERSION
The fixed part (file and product version as four 16-bit numbers) and the
FileVersion, ProductVersion, ProductName and FileDescription strings."""
import struct
import sys


def string_value(exe: bytes, key: str) -> str:
    """The value after a key of the StringFileInfo block (UTF-16, 32-bit aligned)."""
    at = exe.find((key + "\0").encode("utf-16-le"))
    if at < 0:
        raise AssertionError(f"no {key} in the version resource")
    at += len(key) * 2 + 2
    at += (-at) % 4
    end = at
    while exe[end:end + 2] != b"\0\0":
        end += 2
    return exe[at:end].decode("utf-16-le")


def check(exe: bytes, version: str):
    major, minor, patch = map(int, version.split("."))
    fixed = exe.find(struct.pack("<I", 0xFEEF04BD))
    assert fixed >= 0, "no VS_FIXEDFILEINFO"
    got = struct.unpack_from("<4I", exe, fixed + 8)
    want = ((major << 16) | minor, patch << 16) * 2
    assert got == want, f"fixed file/product version {got}, want {want}"
    for key, value in [("FileVersion", version), ("ProductVersion", version), ("ProductName", "mirondel helper")]:
        assert string_value(exe, key) == value, f"{key} is {string_value(exe, key)!r}, want {value!r}"
    assert string_value(exe, "FileDescription").startswith("mirondel helper service")


if __name__ == "__main__":
    try:
        check(open(sys.argv[1], "rb").read(), sys.argv[2])
    except AssertionError as e:
        sys.exit(f"version resource: {e}")
    print(f"version resource: {sys.argv[2]}")
