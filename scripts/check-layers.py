#!/usr/bin/env python3
"""Checks the layering of the program's folders from their #include lines.

Fails (exit status 1) when
  - the folders include each other in a cycle (folder level: a.cpp in midi/
    including "core/x.h" is the edge midi -> core), or
  - a file outside platform/ and devices/ includes anything but the C++
    standard library with <...> (operating-system, MIDI-library, audio and
    dlopen headers belong to platform/ and the MIDI device layer, devices/),
  - a folder of the two lowest floors includes one it may not: platform/
    includes no other folder, devices/ only platform/ (so that the device
    layer knows nothing of the program above it), or
  - a program folder includes tests/, bench/, tools/ or examples/.

  check-layers.py           check; print problems only
  check-layers.py --graph   also print the folder graph (folder -> folders it includes)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The program's folders, lowest layer first (the order is only used to print).
FOLDERS = ["platform", "devices", "base", "timing", "midi", "scheduler", "core", "parsers", "scores"]
ASIDE = ["tests", "bench", "tools", "examples"]
# The folders a floor may include, for the floors that are held to a list.
MAY_INCLUDE = {"platform": set(), "devices": {"platform"}}
SOURCE = re.compile(r"\.(h|hpp|cpp|cc|cxx)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# The C++ standard library (C++17, with the C headers in their <cxxx> form).
STANDARD = set("""
algorithm any array atomic bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
climits clocale cmath codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint
cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem
forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
iterator limits list locale map memory memory_resource mutex new numeric optional ostream queue
random ratio regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
string_view system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
utility valarray variant vector
""".split())


def scan():
    """Yields (folder, file, line number, kind, target) for every include."""
    for folder in FOLDERS:
        base = os.path.join(ROOT, folder)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m:
                            yield folder, os.path.relpath(path, ROOT), number, m.group(1), m.group(2)


def cycles(graph):
    """The strongly connected components of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component, key=FOLDERS.index))

    for v in FOLDERS:
        if v not in index:
            visit(v)
    return found


def main():
    show_graph = "--graph" in sys.argv[1:]
    graph = {f: set() for f in FOLDERS}
    example = {}   # (from, to) -> "file:line"
    problems = []
    for folder, path, number, kind, target in scan():
        where = f"{path}:{number}"
        if kind == "<":
            if folder not in ("platform", "devices") and target not in STANDARD:
                problems.append(f"{where}: <{target}> outside platform/ and devices/")
            continue
        # Paths are from the top of the tree; one without a folder, or one
        # starting with ./ or ../, is relative to the including file.
        if "/" not in target or target.startswith(("./", "../")):
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
        else:
            resolved = os.path.normpath(target)
        top = resolved.split(os.sep, 1)[0]
        if top in ASIDE:
            problems.append(f'{where}: "{target}" reaches into {top}/')
            continue
        if top == folder:
            continue
        if top not in graph:
            problems.append(f'{where}: "{target}" is outside the program\'s folders')
            continue
        if folder in MAY_INCLUDE and top not in MAY_INCLUDE[folder]:
            allowed = ", ".join(f + "/" for f in sorted(MAY_INCLUDE[folder])) or "no other folder"
            problems.append(f'{where}: "{target}": {folder}/ may include only {allowed}')
        graph[folder].add(top)
        example.setdefault((folder, top), f'{where} includes "{target}"')
    for component in cycles(graph):
        problems.append("include cycle among " + ", ".join(c + "/" for c in component) + ":")
        for a in component:
            for b in sorted(graph[a] & set(component), key=FOLDERS.index):
                problems.append(f"  {a} -> {b}: {example[(a, b)]}")
    if show_graph:
        for f in FOLDERS:
            below = sorted(graph[f], key=FOLDERS.index)
            print(f"{f:10} -> {', '.join(below) if below else '(nothing)'}")
    for p in problems:
        print(p)
    if problems:
        print(f"layers: FAILED ({len(problems)} problem lines)")
        return 1
    print("layers: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
