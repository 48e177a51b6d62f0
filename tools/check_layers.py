#!/usr/bin/env python3
"""Checks the include layering of the tree: each folder may include only folders below it.

A folder's rank comes from the table below (the longest matching prefix); a source file may include
its own folder and folders of a lower rank, never a sibling of the same rank nor anything above.
Test files (*_test.cpp, *_test_*.h such as test support and case tables, anything under testdata/) are not held to it:
a test may drive its code from a higher layer or play a peer. Folders not in the table fail, so a
new folder is placed on purpose. In the foundations (platform, core, bridge), no two units (x.h with
x.cpp) may include each other in a circle. Folders kept APART never include from each other.
A thread_local holds only plain values (numbers, pointers, arrays of them), in test files too: on
Windows (mingw-w64's runtime) a thread-local object with a destructor is destroyed at its thread's
end through memory already freed, and the process crashes. Prints each fault and exits 1 when there is one.
"""
import os
import re
import sys

RANKS = {
    "platform": 0,
    "receiver/core": 1,
    "receiver/bridge": 2,
    "receiver/timing": 2,
    "receiver/link": 3,
    "receiver/obsimport": 3,
    "plugin/core": 3,
    "projector": 3,
    "camera": 3,
    "receiver/capture": 4,
    "plugin/sources": 4,
    "plugin/card": 4,
    "plugin/dongle": 4,
    "plugin/audio": 4,
    "plugin/livestudio": 4,
    "plugin/editor": 4,
    "plugin/ui": 4,
    "projector/obs": 4,
    "receiver/output": 5,
    "camera/tool": 6,
    "receiver/edit": 5,
    "receiver/checks": 5,
    "receiver/support": 5,
    "plugin/music": 5,
    "plugin/module": 6,
    "projector/module": 5,
    "receiver/panel": 6,
    "receiver/app": 7,
}
# Folders that never include from another, whatever their ranks: what they share sits in a room
# below both (the camera ring's contract is the bridge's), so neither side is built around the other.
APART = {"receiver": ("camera",)}
# Folders that sit above everything and are not checked.
FREE = ("testing", "tests", "bench", "fuzz", "build", "tools", "cmake", ".git", ".ci")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    best = None
    for prefix in RANKS:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best):
                best = prefix
    return best


FOUNDATIONS = ("platform", "receiver/core", "receiver/bridge")


def is_test_file(rel):
    name = os.path.basename(rel)
    return name.endswith("_test.cpp") or "_test_" in name or "/testdata/" in rel


# A thread_local declaration's type, up to its name: plain values only.
THREAD_LOCAL = re.compile(r"\bthread_local\s+((?:(?:static|const|constexpr|inline)\s+)*)([\w:<>, ]+?[\s*]+)(\w+)\s*(\[[^\]]*\])?")
PLAIN = re.compile(r"^(?:(?:unsigned|signed|long|short)\s+)*(?:bool|char|wchar_t|int|long|short|unsigned|float|double|"
                   r"(?:std::)?u?int(?:8|16|32|64)_t|(?:std::)?size_t|(?:std::)?ptrdiff_t)$")


def thread_local_faults(rel, text):
    out = []
    for m in THREAD_LOCAL.finditer(text):
        declared = m.group(2).strip()
        if declared.endswith("*") or PLAIN.match(declared):
            continue
        out.append(f"{rel}: thread_local {declared} {m.group(3)} has a destructor (Windows crashes at the "
                   "thread's end): keep a pointer or plain values in the thread's storage")
    return out


def main(root):
    faults = []
    units = {}  # folder -> {unit: set(units it includes in the same folder)}
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root).replace(os.sep, "/")
        if rel_top == ".":
            dirs[:] = [d for d in dirs if d not in FREE]
            continue
        for name in files:
            if not name.endswith((".cpp", ".h", ".c", ".cc", ".hpp")):
                continue
            rel = f"{rel_top}/{name}"
            own = folder_of(rel)
            if own is None:
                faults.append(f"{rel}: its folder has no place in tools/check_layers.py's table")
                continue
            with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            test = is_test_file(rel)
            faults.extend(thread_local_faults(rel, text))
            for inc in INCLUDE.findall(text):
                if "/" not in inc:
                    continue  # a header beside the file
                if inc.split("/")[0] in ("platform", "receiver", "plugin", "testing", "tests") and not os.path.exists(
                        os.path.join(root, inc)):
                    faults.append(f"{rel}: includes {inc}, which does not exist")
                    continue
                if test:
                    continue
                if inc.startswith("testing/"):
                    faults.append(f"{rel}: includes {inc}, but only test files may")
                    continue
                apart = [a for a in APART.get(rel.split("/")[0], ()) if inc.startswith(a + "/")]
                if apart:
                    faults.append(f"{rel}: includes {inc}, but {rel.split('/')[0]}/ never includes from {apart[0]}/ "
                                  "(put what both use in a room below both)")
                    continue
                target = folder_of(inc)
                if target is None:
                    if inc.split("/")[0] in FREE:
                        faults.append(f"{rel}: includes {inc} from a folder above every library")
                    continue
                if target == own:
                    if own in FOUNDATIONS and os.path.dirname(inc) == rel_top:
                        stem = os.path.splitext(name)[0]
                        units.setdefault(own + "|" + rel_top, {}).setdefault(stem, set()).add(
                            os.path.splitext(os.path.basename(inc))[0])
                    continue
                if RANKS[target] >= RANKS[own]:
                    faults.append(f"{rel}: includes {inc} ({target} is not below {own})")
    for key, graph in units.items():
        folder = key.split("|")[1]
        seen, stack = set(), []

        def visit(u, path):
            if u in path:
                cycle = path[path.index(u):] + [u]
                faults.append(f"{folder}: units include each other in a circle: {' -> '.join(cycle)}")
                return True
            if u in seen:
                return False
            seen.add(u)
            for v in sorted(graph.get(u, ())):
                if v != u and visit(v, path + [u]):
                    return True
            return False

        for u in sorted(graph):
            visit(u, [])
    for f in faults:
        print(f"layers: {f}")
    if faults:
        print(f"layers: {len(faults)} fault(s)")
        return 1
    print("layers: every include goes down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
