#!/usr/bin/env python3
"""Fails on an #include "..." in src/ that reaches a library its own does not link.

The files of each library come from scripts/layers.txt; what a library may
include is its own files and those of every library it links, directly or
through another, as target_link_libraries in src/CMakeLists.txt says. With
build/linux/compile_commands.json present, each compiled source must also be
built into the library the table names for it.
"""
import fnmatch
import json
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
src = root / "src"


def read_table():
    table = []
    for line in (root / "scripts/layers.txt").read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            table.append((fields[0], fields[1:]))
    return table


def layer_of(table, path):
    for name, globs in table:
        if any(fnmatch.fnmatchcase(path, g) for g in globs):
            return name
    return None


def read_links(names):
    """Each library's directly linked libraries among `names`."""
    text = (src / "CMakeLists.txt").read_text()
    text = re.sub(r"#[^\n]*", "", text)
    links = {name: set() for name in names}
    for target, args in re.findall(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", text):
        if target in links:
            links[target].update(a for a in args.split() if a in links and a != target)
    return links


def closure(links, name):
    seen, todo = set(), [name]
    while todo:
        for below in links[todo.pop()]:
            if below not in seen:
                seen.add(below)
                todo.append(below)
    return seen


def main():
    table = read_table()
    names = [name for name, _ in table]
    links = read_links(names)
    reach = {name: closure(links, name) | {name} for name in names}
    failures = []

    files = sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".h") and p.name != "CMakeLists.txt")
    include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
    checked = 0
    for path in files:
        rel = path.relative_to(src).as_posix()
        own = layer_of(table, rel)
        if own is None:
            failures.append(f"src/{rel}: in no library of scripts/layers.txt")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            checked += 1
            target = m.group(1)
            other = layer_of(table, target)
            if other is None:
                failures.append(f"src/{rel}:{number}: includes {target}, in no library of scripts/layers.txt")
            elif other not in reach[own]:
                failures.append(f"src/{rel}:{number}: {own} includes {target} of {other}, which {own} does not link")

    commands = root / "build/linux/compile_commands.json"
    if commands.is_file():
        built = re.compile(r"CMakeFiles/([\w-]+)\.dir/")
        for entry in json.loads(commands.read_text()):
            path = pathlib.Path(entry["file"]).resolve()
            if src not in path.parents:
                continue
            m = built.search(entry.get("output") or entry.get("command", ""))
            rel = path.relative_to(src).as_posix()
            if m and m.group(1) in reach:
                own = layer_of(table, rel)
                if own is not None and own != m.group(1):
                    failures.append(f"src/{rel}: built into {m.group(1)}, but scripts/layers.txt puts it in {own}")

    for failure in failures:
        print(f"lint: layers: {failure}")
    if failures:
        print(f"lint: layers: {len(failures)} findings above")
        return 1
    print(f"lint: layers: {checked} includes in {len(files)} files within their libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
