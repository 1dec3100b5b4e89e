#!/usr/bin/env python3
"""Fails when an #include goes against the subsystem order, or units include each other in a cycle.

Every unit lives in src/<subsystem>/<unit>.{h,cc} and includes another as "<subsystem>/<unit>.h".
A unit may include units of its own subsystem and of any lower layer; subsystems on the same layer
stay out of each other's way (what one needs from the other is registered at start-up). Within the
allowed includes, no two units may reach each other: a unit's .h and .cc together are one node.
"""
import os
import re
import sys

# Lowest first. Keep in step with the layout section of README.md.
LAYERS = [
    ["core"],
    ["base"],
    ["config"],
    ["net"],
    ["http"],
    ["auth"],
    ["policy"],
    ["cache", "threats", "upstream"],
    ["web", "stats"],
    ["."],  # src/main.cc, the program entry
]
LAYER_OF = {sub: i for i, subs in enumerate(LAYERS) for sub in subs}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def units(src):
    """Maps "sub/unit" to the list of its files under src."""
    found = {}
    for dirpath, _, files in os.walk(src):
        for name in files:
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cc"):
                continue
            sub = os.path.relpath(dirpath, src)
            key = stem if sub == "." else f"{sub}/{stem}"
            found.setdefault(key, []).append(os.path.join(dirpath, name))
    return found


def subsystem(unit):
    return unit.split("/")[0] if "/" in unit else "."


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    table = units(src)
    errors = []
    edges = {u: set() for u in table}
    for unit, files in sorted(table.items()):
        sub = subsystem(unit)
        if sub not in LAYER_OF:
            errors.append(f"{unit}: folder '{sub}' has no place in the layer order")
            continue
        for path in files:
            with open(path, encoding="utf-8") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    where = f"{os.path.relpath(path, root)}:{lineno}"
                    if not target.endswith(".h") or target[:-2] not in table:
                        errors.append(f'{where}: "{target}" is not a unit header (write "<subsystem>/<unit>.h")')
                        continue
                    target = target[:-2]
                    tsub = subsystem(target)
                    if target != unit:
                        edges[unit].add(target)
                    if tsub == sub:
                        continue
                    if LAYER_OF.get(tsub, 99) > LAYER_OF[sub]:
                        errors.append(f"{where}: {sub} may not include the higher {tsub} ({target}.h)")
                    elif LAYER_OF.get(tsub) == LAYER_OF[sub]:
                        errors.append(f"{where}: {sub} and {tsub} share a layer and may not include each other")
    errors += cycles(edges)
    for e in errors:
        print(e)
    if errors:
        print(f"layering: {len(errors)} problem(s)")
        return 1
    print(f"layering: {len(table)} units, includes follow the order, no cycles")
    return 0


def cycles(edges):
    """Tarjan's strongly connected components; every component of two or more units is a cycle."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append("include cycle: " + " ".join(sorted(comp)))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


if __name__ == "__main__":
    sys.exit(main())
