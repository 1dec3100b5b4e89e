#!/usr/bin/env python3
"""Fails when an #include goes against the subsystem order, units include each other in a cycle,
or a subsystem plugs a stage into itself.

Every unit lives in src/<subsystem>/<unit>.{h,cc} and includes another as "<subsystem>/<unit>.h".
A unit may include units of its own subsystem and of any lower layer; subsystems on the same layer
stay out of each other's way (what one needs from the other is registered at start-up). Within the
allowed includes, no two units may reach each other: a unit's .h and .cc together are one node.
An include in angle brackets that names one of our units is held to the same rules (and to the
quoted form), so the bracket form is no way around them.

Unit tests stand beside what they test: tests/<subsystem>/*.cc may include units of that
subsystem and lower ones, never higher. tests/support, tests/integration and tests/fuzz sit
above everything.

A stage exists so that a higher subsystem can give a lower one its work without the lower one
including it. A stage registered from one subsystem and asked from the same subsystem is an
indirect call that hides the order of the work: call the function instead. Registration and
asking are recognised in each form the code uses:
  pipeline_add(Phase::X            pipeline_run(Phase::X
  stage_add<Stage::X>              stage_ask<Stage::X / stage_notify<Stage::X /
                                   stage_registered(Stage::X
  X.add(                           X.ask( / X.notify(
where X of the last row is declared `extern ExtensionPoint<...> X;` in a header.
--allow-same-subsystem-stages reports those stages without failing, and --allow-test-includes
does the same for unit tests that include a higher layer (both only until today's tree is mended).

    check_layers.py [ROOT] [--allow-same-subsystem-stages] [--allow-test-includes]
"""
import argparse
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
TOP = len(LAYERS)
# Test folders that are no subsystem's unit tests: they may include any unit.
TEST_FOLDERS_ABOVE_ALL = {"support", "integration", "fuzz"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

REGISTER = [
    ("Phase", re.compile(r"\bpipeline_add\s*\(\s*Phase::(\w+)")),
    ("Stage", re.compile(r"\bstage_add\s*<\s*Stage::(\w+)")),
]
ASK = [
    ("Phase", re.compile(r"\bpipeline_run\s*\(\s*Phase::(\w+)")),
    ("Stage", re.compile(r"\bstage_(?:ask|notify)\s*<\s*Stage::(\w+)")),
    ("Stage", re.compile(r"\bstage_registered\s*\(\s*Stage::(\w+)")),
]
EXTENSION_POINT = re.compile(r"\bextern\s+ExtensionPoint\s*<.*?>\s*(\w+)\s*;", re.DOTALL)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
# "struct X {", "class X : public Y {", "struct X final {"; an "enum class" is no record.
DEFINITION = re.compile(r"(?<!enum )\b(?:struct|class)\s+(\w+)\s*(?:final\s*)?[:{]")
FORWARD = re.compile(r"^[ \t]*(?:struct|class)\s+(\w+)\s*;", re.MULTILINE)


def units(src):
    """Maps "sub/unit" to the list of its files under src."""
    found = {}
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cc"):
                continue
            sub = os.path.relpath(dirpath, src)
            key = stem if sub == "." else f"{sub}/{stem}"
            found.setdefault(key, []).append(os.path.join(dirpath, name))
    return found


def subsystem(unit):
    return unit.split("/")[0] if "/" in unit else "."


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def unit_includes(path, table):
    """Yields (line number, unit, problem) for each include of path that names a unit or is
    quoted; problem is a message when the include is malformed, else None. An angle include
    that names no unit is a system header and not ours to judge."""
    for lineno, line in enumerate(read(path).splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        bracket, target = m.groups()
        unit = target[:-2] if target.endswith(".h") else None
        if bracket == "<":
            if unit in table:
                yield lineno, unit, f'<{target}> is one of our units (write "{target}")'
            continue
        if unit not in table:
            yield lineno, None, f'"{target}" is not a unit header (write "<subsystem>/<unit>.h")'
            continue
        yield lineno, unit, None


def layer_problem(sub, tsub, target):
    if tsub == sub:
        return None
    if LAYER_OF.get(tsub, TOP) > LAYER_OF[sub]:
        return f"{sub} may not include the higher {tsub} ({target}.h)"
    if LAYER_OF.get(tsub) == LAYER_OF[sub]:
        return f"{sub} and {tsub} share a layer and may not include each other"
    return None


def check_src(root, table):
    errors = []
    edges = {u: set() for u in table}
    for unit, files in sorted(table.items()):
        sub = subsystem(unit)
        if sub not in LAYER_OF:
            errors.append(f"{unit}: folder '{sub}' has no place in the layer order")
            continue
        for path in files:
            for lineno, target, problem in unit_includes(path, table):
                where = f"{os.path.relpath(path, root)}:{lineno}"
                if problem:
                    errors.append(f"{where}: {problem}")
                if target is None:
                    continue
                if target != unit:
                    edges[unit].add(target)
                problem = layer_problem(sub, subsystem(target), target)
                if problem:
                    errors.append(f"{where}: {problem}")
    return errors + cycles(edges)


def check_tests(root, table):
    """Unit tests of tests/<sub>/ against the layer of <sub>: returns the malformed includes and
    misplaced files, and apart from them the includes of a higher layer. Quoted includes that
    name no unit are the tests' own helpers (tests/support) and pass."""
    tests = os.path.join(root, "tests")
    errors, higher = [], []
    if not os.path.isdir(tests):
        return errors, higher
    for dirpath, dirs, files in os.walk(tests):
        # Installed browser modules are not ours.
        dirs[:] = sorted(d for d in dirs if d != "node_modules")
        rel = os.path.relpath(dirpath, tests)
        folder = rel.split(os.sep)[0]
        if folder in TEST_FOLDERS_ABOVE_ALL:
            continue
        for name in sorted(files):
            if os.path.splitext(name)[1] not in (".h", ".cc"):
                continue
            path = os.path.join(dirpath, name)
            where = os.path.relpath(path, root)
            if folder not in LAYER_OF or folder == ".":
                errors.append(f"{where}: tests/{folder} is no subsystem's folder (move it beside what it tests)")
                continue
            for lineno, target, problem in unit_includes(path, table):
                if target is None:
                    continue  # a helper of the tests
                if problem:
                    errors.append(f"{where}:{lineno}: {problem}")
                problem = layer_problem(folder, subsystem(target), target)
                if problem:
                    higher.append(f"{where}:{lineno}: tests of {problem}")
    return errors, higher


def code_lines(path):
    """The file's text with comments blanked, line breaks kept so line numbers stay true."""
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), read(path))


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def check_stages(root, table):
    """Returns one message per stage that a subsystem both registers and asks."""
    texts = {path: code_lines(path) for files in table.values() for path in files}
    points = set()
    for path, text in texts.items():
        if path.endswith(".h"):
            points.update(EXTENSION_POINT.findall(text))
    register, ask = list(REGISTER), list(ASK)
    for name in sorted(points):
        quoted = re.escape(name)
        register.append(("point", re.compile(rf"(?<![\w.>:])({quoted})\s*\.\s*add\s*\(")))
        ask.append(("point", re.compile(rf"(?<![\w.>:])({quoted})\s*\.\s*(?:ask|notify)\s*\(")))

    def sites(patterns):
        found = {}  # (kind, name) -> {subsystem: first "file:line"}
        for unit, files in sorted(table.items()):
            for path in files:
                text = texts[path]
                for kind, pattern in patterns:
                    for m in pattern.finditer(text):
                        where = f"{os.path.relpath(path, root)}:{line_of(text, m.start())}"
                        found.setdefault((kind, m.group(1)), {}).setdefault(subsystem(unit), where)
        return found

    registered, asked = sites(register), sites(ask)
    problems = []
    for key in sorted(registered):
        kind, name = key
        for sub in sorted(set(registered[key]) & set(asked.get(key, {}))):
            problems.append(
                f"{registered[key][sub]}: {kind} {name} is registered and asked ({asked[key][sub]}) "
                f"within {sub}: call the function directly"
            )
    return problems


def check_forward_declarations(root, table):
    """Returns one message per forward declaration of a record that only a higher (or a
    same-layer) subsystem defines: a lower unit that names such a type depends on that
    subsystem as surely as an include would, and the include check cannot see it."""
    defined = {}  # name -> set of subsystems that define it
    texts = {path: code_lines(path) for files in table.values() for path in files}
    for unit, files in table.items():
        for path in files:
            for name in DEFINITION.findall(texts[path]):
                defined.setdefault(name, set()).add(subsystem(unit))
    problems = []
    for unit, files in sorted(table.items()):
        sub = subsystem(unit)
        if sub not in LAYER_OF:
            continue
        for path in files:
            text = texts[path]
            for m in FORWARD.finditer(text):
                owners = defined.get(m.group(1), set())
                if not owners or any(LAYER_OF.get(o, TOP) < LAYER_OF[sub] or o == sub for o in owners):
                    continue
                owner = sorted(owners)[0]
                where = f"{os.path.relpath(path, root)}:{line_of(text, m.start())}"
                problems.append(f"{where}: {sub} names {m.group(1)} of the higher {owner}")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument(
        "--allow-same-subsystem-stages",
        action="store_true",
        help="report stages registered and asked within one subsystem without failing",
    )
    parser.add_argument(
        "--allow-test-includes",
        action="store_true",
        help="report unit tests that include a higher layer without failing",
    )
    args = parser.parse_args(argv)
    root = args.root
    table = units(os.path.join(root, "src"))
    test_errors, test_higher = check_tests(root, table)
    errors = check_src(root, table) + test_errors + check_forward_declarations(root, table)
    allowed_count = 0
    for found, allowed in (
        (test_higher, args.allow_test_includes),
        (check_stages(root, table), args.allow_same_subsystem_stages),
    ):
        if allowed:
            for problem in found:
                print(f"allowed for now: {problem}")
            allowed_count += len(found)
        else:
            errors += found
    for e in errors:
        print(e)
    if errors:
        print(f"layering: {len(errors)} problem(s)")
        return 1
    summary = f"layering: {len(table)} units, includes follow the order, no cycles"
    if allowed_count:
        summary += f" ({allowed_count} problem(s) allowed for now)"
    print(summary)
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
    sys.exit(main(sys.argv[1:]))
