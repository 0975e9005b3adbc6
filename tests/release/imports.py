#!/usr/bin/env python3
"""Checks that a Windows executable imports only libraries the loader takes
from System32 whatever folder the program lies in:
    imports.py EXE...
A library imported from anywhere else is looked for first in the program's
own folder, and mapped from there before the program's first instruction.
Both the import table and the delay-load table are read."""
import struct
import sys

# The values of HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs
# on Windows 10 and 11 (x64), lower case. ntdll.dll is not among them: the
# kernel maps it into every process before the loader runs.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
    "ntdll.dll",
}
# API sets are resolved through the system's schema, never by a file search.
API_SET_PREFIXES = ("api-ms-win-", "ext-ms-win-")


def allowed(name: str) -> bool:
    name = name.lower()
    return name in KNOWN_DLLS or name.startswith(API_SET_PREFIXES)


class Pe:
    def __init__(self, data: bytes):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x20B:
            count_at, dirs_at = optional + 108, optional + 112
        elif magic == 0x10B:
            count_at, dirs_at = optional + 92, optional + 96
        else:
            raise ValueError(f"optional header magic {magic:#x}")
        count = struct.unpack_from("<I", data, count_at)[0]
        self.directories = [struct.unpack_from("<II", data, dirs_at + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections)]

    def offset(self, rva: int) -> int:
        for size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(size, raw_size):
                return rva - address + raw
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def text(self, rva: int) -> str:
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def names(self, directory: int, entry_size: int, name_at: int) -> list:
        if directory >= len(self.directories) or self.directories[directory][0] == 0:
            return []
        at = self.offset(self.directories[directory][0])
        found = []
        while any(self.data[at:at + entry_size]):
            found.append(self.text(struct.unpack_from("<I", self.data, at + name_at)[0]))
            at += entry_size
        return found

    def imported(self) -> list:
        # IMAGE_IMPORT_DESCRIPTOR (20 bytes, Name at 12), then
        # IMAGE_DELAYLOAD_DESCRIPTOR (32 bytes, DllNameRVA at 4).
        return self.names(1, 20, 12) + self.names(13, 32, 4)


def main(paths) -> int:
    failed = False
    for path in paths:
        names = Pe(open(path, "rb").read()).imported()
        outside = sorted({n for n in names if not allowed(n)}, key=str.lower)
        if not names:
            print(f"{path}: no imports found", file=sys.stderr)
            failed = True
        elif outside:
            print(f"{path}: imports from outside System32's known libraries: {', '.join(outside)}",
                  file=sys.stderr)
            failed = True
        else:
            print(f"{path}: {', '.join(sorted(set(names), key=str.lower))}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
