#!/usr/bin/env bash
# Checks the include lines under src/ against scripts/layers.txt: prints one
# line per wrong-way include ("file:line: ..."), one per include cycle
# between the files of a folder and one per cycle between the sub-folders of
# any folder, and exits 1 when there is any. The layer diagram of
# docs/ARCHITECTURE.md (the first code block under "## Layers") must show the
# same order: one line per section, its levels lowest first between "<",
# "(top)" for a library's top files; each section that differs is one more
# problem.
# Run it as `bash scripts/check-layers.sh`, like the other scripts here; a
# tree given as the first argument is checked in place of this one.
set -eu
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 - "$root" <<'PY'
import os
import re
import sys

ROOT = sys.argv[1]
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(path):
    """{section: {name: level}}; the [libraries] section names libraries."""
    sections, current = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            if current is None:
                sys.exit(f"{path}: a level before the first [section]")
            level = len(set(current.values()))
            for name in line.split():
                current[name] = level
    return sections


def place(path, sections):
    """(library, folder) of a path relative to src/; folder '.' for top files."""
    parts = path.split("/")
    library = parts[0]
    folder = parts[1] if len(parts) > 2 else "."
    return library, folder


def stem(path):
    return os.path.splitext(path)[0]


def main():
    sections = read_layers(os.path.join(ROOT, "scripts", "layers.txt"))
    libraries = sections["libraries"]
    problems = []
    edges = {}  # folder-internal stem graph: stem -> {stem: (file, line)}
    subfolders = {}  # folder -> {child: {child: (file, line)}}

    for dirpath, _, files in os.walk(SRC):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h", ".c")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, SRC)
            lib, folder = place(rel, sections)
            if lib not in libraries:
                problems.append(f"src/{rel}: library '{lib}' is not listed in scripts/layers.txt")
                continue
            with open(full, errors="replace") as f:
                for number, text in enumerate(f, 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.exists(os.path.join(SRC, target)):
                        continue  # generated or relative to the file; not ours to order
                    tlib, tfolder = place(target, sections)
                    where = f"src/{rel}:{number}"
                    note_subfolders(subfolders, rel, target, where)
                    if tlib != lib:
                        if tlib not in libraries:
                            problems.append(f"{where}: includes {target} from unlisted library '{tlib}'")
                        elif libraries[tlib] >= libraries[lib]:
                            problems.append(f"{where}: {lib} (level {libraries[lib]}) must not include {target} "
                                            f"({tlib}, level {libraries[tlib]})")
                        continue
                    if tfolder != folder:
                        order = sections.get(lib, {})
                        missing = [x for x in (folder, tfolder) if x not in order]
                        if missing:
                            problems.append(f"{where}: folder '{lib}/{missing[0]}' is not listed under [{lib}] "
                                            f"in scripts/layers.txt")
                        elif order[tfolder] >= order[folder]:
                            problems.append(f"{where}: {lib}/{folder} must not include {target} "
                                            f"({lib}/{tfolder} is not below it)")
                        continue
                    a, b = stem(rel), stem(target)
                    if a != b:
                        edges.setdefault(a, {}).setdefault(b, where)

    problems.extend(find_cycles(edges))
    problems.extend(check_diagram(os.path.join(ROOT, "docs", "ARCHITECTURE.md"), sections))
    for folder in sorted(subfolders):
        for message in find_cycles(subfolders[folder], "folder cycle between"):
            problems.append(message)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering problem(s); the allowed order is scripts/layers.txt")
        return 1
    return 0


def levels_of(order):
    """[{name}, ...] lowest level first, from {name: level}."""
    levels = {}
    for name, level in order.items():
        levels.setdefault(level, set()).add(name)
    return [levels[k] for k in sorted(levels)]


def shown(levels):
    return " < ".join(", ".join(sorted("(top)" if n == "." else n for n in level)) for level in levels)


def read_diagram(path):
    """{section: [{name}, ...]} of the diagram, or None when the file has none."""
    with open(path) as f:
        lines = f.read().split("\n")
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith("## Layers"))
        fence = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("```"))
    except StopIteration:
        return None
    texts, current = {}, None
    for line in lines[fence + 1:]:
        if line.startswith("```") or line.startswith("## "):
            break
        if not line.strip():
            continue
        if not line[0].isspace():
            current, _, line = line.partition(" ")
            texts[current] = ""
        if current is not None:
            texts[current] += " " + line
    diagram = {}
    for name, text in texts.items():
        levels = []
        for level in text.split("<"):
            names = {n.strip() for n in level.split(",") if n.strip()}
            levels.append({"." if n == "(top)" else n for n in names})
        diagram[name] = levels
    return diagram


def check_diagram(path, sections):
    where = "docs/ARCHITECTURE.md"
    if not os.path.exists(path):
        return [f"{where}: not found; its layer diagram shows scripts/layers.txt"]
    diagram = read_diagram(path)
    if diagram is None:
        return [f"{where}: no layer diagram (a code block under '## Layers')"]
    problems = []
    for name, order in sections.items():
        want = levels_of(order)
        if name not in diagram:
            problems.append(f"{where}: the layer diagram has no line for [{name}] ({shown(want)})")
        elif diagram[name] != want:
            problems.append(f"{where}: the layer diagram shows {name} as '{shown(diagram[name])}'; "
                            f"scripts/layers.txt orders it '{shown(want)}'")
    for name in diagram:
        if name not in sections:
            problems.append(f"{where}: the layer diagram shows '{name}', which scripts/layers.txt does not list")
    return problems


def note_subfolders(subfolders, rel, target, where):
    """Records, for the deepest folder holding both files, an edge between the
    sub-folders they sit in, when they sit in different ones. Files at the top
    of that folder take no part: a folder's own files may use its parts."""
    a, b = rel.split("/")[:-1], target.split("/")[:-1]
    common = 0
    while common < min(len(a), len(b)) and a[common] == b[common]:
        common += 1
    if common == 0 or common >= len(a) or common >= len(b):
        return
    folder = "/".join(a[:common])
    child_a = folder + "/" + a[common]
    child_b = folder + "/" + b[common]
    subfolders.setdefault(folder, {}).setdefault(child_a, {}).setdefault(child_b, where)


def find_cycles(edges, what="include cycle between"):
    """One message per strongly connected group of files (or folders) that include each other."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                group.sort()
                links = [edges[x][y] for x in group for y in edges.get(x, {}) if y in group]
                out.append(f"{what} {', '.join('src/' + g for g in group)} "
                           f"(at {', '.join(sorted(links))})")

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


if __name__ == "__main__":
    sys.exit(main())
PY
