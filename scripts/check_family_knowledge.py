#!/usr/bin/env python3
"""Bounds what the generic layers know of the model families by name.

The generic layers are src/pipeline, src/api and src/runtime (with their
sub-folders) and the files at the top of src/conditioning, src/model/vae and
src/model/diffusion (their family folders are the families' own). Generic code
reads the traits and hooks of a version's record; what it still knows of a
family by name is counted here:

- a model version named in code (`VERSION_...` of src/registry/vx_version.h,
  other than VERSION_COUNT, which means "no version");
- a display string of a version in a string literal: a version's name (the
  names the comments of vx_version.h give, as its record shows them), written
  or compared anywhere in the file, or the name a family's diffusion network
  gives itself (its `get_desc()` text or a `desc = "..."` assignment in
  src/model/diffusion/<family>/), compared with == or !=.

Comments are not counted. The check fails when the count is above BOUND. A
generic file that must still name a family says why in a comment and is listed
in KNOWN_FAMILY_NAMES with that reason; the check fails when a listed file no
longer names a family (so the list only shrinks). Listed files count towards
the bound like any other.

Usage: check_family_knowledge.py [SRC_DIR] [--list]   (default: the src/ folder
beside scripts/; --list prints every counted name with its file and line)
Exit status 0 when the count keeps to the bound, 1 otherwise.
"""
import os
import re
import sys

# The most names the generic layers may hold: the count today (the one listed
# file below). A family's knowledge goes into its record's traits or its own
# folders, not back into the generic layers.
BOUND = 1

# Folders (relative to src/) whose files are generic, sub-folders included.
GENERIC_TREES = ("pipeline", "api", "runtime")
# Folders whose top-level files are generic (their sub-folders belong to families).
GENERIC_ROOTS = ("conditioning", "model/vae", "model/diffusion")

# Generic file (relative to the repository) -> why it still names a family.
KNOWN_FAMILY_NAMES = {
    "src/pipeline/image_upscale.cpp": "the upscaler network is no family's: it loads under its own version id, "
                                      "which selects its tensor-name conversion",
}

VERSION_HEADER = "registry/vx_version.h"
NETWORK_FOLDER = "model/diffusion"
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".inc")

ENUMERATOR = re.compile(r'^[ \t]*(VERSION_[A-Z0-9_]+)[ \t]*=[ \t]*\d+[ \t]*,?[ \t]*(?://[ \t]*"([^"]*)")?', re.M)
VERSION_NAME = re.compile(r"\bVERSION_[A-Z0-9_]+\b")
SELF_NAME = re.compile(r'^\s*desc\s*=\s*"([^"]+)"\s*;|\bget_desc\s*\(\s*\)[^{;]*\{\s*return\s+"([^"]+)"\s*;', re.M)
RAW_PREFIX = re.compile(r'(?<![A-Za-z0-9_])(?:u8|u|U|L)?R$')


def lex(text):
    """Three views of a source text: the code with comments and literals
    blanked, the text with only the comments blanked (newlines kept in both),
    and the string literals as (start, end, content) in order."""
    code, kept, strings = [], [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i) or text.startswith("/*", i):
            if text[i + 1] == "/":
                end = text.find("\n", i)
                end = n if end < 0 else end
            else:
                end = text.find("*/", i + 2)
                end = n if end < 0 else end + 2
            blank = re.sub(r"[^\n]", " ", text[i:end])
            code.append(blank)
            kept.append(blank)
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isdigit())):  # not a digit separator
            if c == '"' and RAW_PREFIX.search(text[max(0, i - 4):i]):
                open_paren = text.find("(", i)
                delimiter = text[i + 1:open_paren]
                close = text.find(")" + delimiter + '"', open_paren)
                end = n if close < 0 else close + len(delimiter) + 2
                content = text[open_paren + 1:n if close < 0 else close]
            else:
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                end = min(j + 1, n)
                content = text[i + 1:min(j, n)]
            if c == '"':
                strings.append((i, end, content))
            code.append(re.sub(r"[^\n]", " ", text[i:end]))
            kept.append(text[i:end])
            i = end
        else:
            j = i + 1
            while j < n and text[j] not in "/\"'":
                j += 1
            code.append(text[i:j])
            kept.append(text[i:j])
            i = j
    return "".join(code), "".join(kept), strings


def compared(code, start, end):
    """Whether the literal at code[start:end] is an operand of == or !=."""
    before = code[max(0, start - 256):start].rstrip()
    after = code[end:end + 256].lstrip()
    return before.endswith(("==", "!=")) or after.startswith(("==", "!="))


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def sources_under(src):
    found = {}
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(folder, name)
                found[os.path.relpath(full, src).replace(os.sep, "/")] = full
    return found


def is_generic(path):
    folder = os.path.dirname(path)
    if any(folder == tree or folder.startswith(tree + "/") for tree in GENERIC_TREES):
        return True
    return folder in GENERIC_ROOTS


def read(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        return handle.read()


def main():
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        return 0
    args = [a for a in sys.argv[1:] if a != "--list"]
    listing = "--list" in sys.argv[1:]
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(args[0] if args else os.path.join(here, "..", "src"))
    sources = sources_under(src)

    if VERSION_HEADER not in sources:
        print(f"Family-knowledge check failed: src/{VERSION_HEADER} not found")
        return 1
    enumerators = ENUMERATOR.findall(read(sources[VERSION_HEADER]))
    versions = {name for name, _ in enumerators if name != "VERSION_COUNT"}
    display_names = {shown for name, shown in enumerators if name != "VERSION_COUNT" and shown}
    unnamed = sorted(name for name, shown in enumerators if name != "VERSION_COUNT" and not shown)
    if not versions or unnamed:
        print(f"Family-knowledge check failed: every version of src/{VERSION_HEADER} needs its display name "
              f"in a comment after it (// \"SD 1.x\"), which this check reads; missing for: "
              f"{', '.join(unnamed) or 'all (no VERSION_ enumerators found)'}")
        return 1
    self_names = set()
    for path, full in sources.items():
        if path.startswith(NETWORK_FOLDER + "/") and os.path.dirname(path) != NETWORK_FOLDER:
            for assigned, returned in SELF_NAME.findall(lex(read(full))[1]):
                self_names.add(assigned or returned)

    found = {}  # repository path -> [(line, what)]
    for path in sorted(sources):
        if not is_generic(path):
            continue
        text = read(sources[path])
        code, _, strings = lex(text)
        hits = []
        for match in VERSION_NAME.finditer(code):
            if match.group(0) in versions:
                hits.append((line_of(text, match.start()), match.group(0)))
        for start, end, content in strings:
            if content in display_names or (content in self_names and compared(code, start, end)):
                hits.append((line_of(text, start), f'"{content}"'))
        if hits:
            found["src/" + path] = sorted(hits)

    total = sum(len(hits) for hits in found.values())
    problems = []
    for path in sorted(KNOWN_FAMILY_NAMES):
        if path not in found:
            problems.append(f"{path}: names no family any more: remove it from KNOWN_FAMILY_NAMES in "
                            f"scripts/check_family_knowledge.py")
    if total > BOUND:
        problems.append(f"{total} family names in the generic layers, above the bound of {BOUND}: read the "
                        f"version's traits or hooks instead (the files, most first, are below)")

    if listing:
        for path, hits in found.items():
            for line, what in hits:
                print(f"{path}:{line}: {what}")
    if problems:
        print("Family-knowledge check failed:")
        for problem in problems:
            print("  " + problem)
        if total > BOUND:
            for path, hits in sorted(found.items(), key=lambda item: (-len(item[1]), item[0])):
                reason = KNOWN_FAMILY_NAMES.get(path)
                print(f"    {len(hits):4d}  {path}" + (f"  (listed: {reason})" if reason else ""))
        return 1
    listed = sum(len(found[path]) for path in KNOWN_FAMILY_NAMES)
    print(f"Family-knowledge check passed: {total} family names in {len(found)} generic files (bound {BOUND}), "
          f"{listed} of them in the {len(KNOWN_FAMILY_NAMES)} files listed with a reason.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
