#!/usr/bin/env python3
"""Checks that the library's folders include only downward.

Every source folder of src/ has a layer; a file may include headers of its own
folder (and its sub-folders) and of folders on lower layers, never of a folder
on its own layer or above. core/ is the bottom: it includes nothing of the
library outside core/. Headers outside src/ (the public header, the tensor
library, system and third-party headers) are not checked.

An include that must break the order is listed in KNOWN_UPWARD with its
reason; the check fails on any other upward include, and also when a listed
one is gone (so the list only shrinks).

Generic files (those scripts/check_family_knowledge.py counts: src/pipeline,
src/api, src/runtime, src/name_conversion and the top-level files of
src/conditioning, src/model/vae and src/model/diffusion) include no header of
a family folder: a sub-folder of src/families, src/model/diffusion,
src/model/vae, src/conditioning or src/model/te. They reach a family through
its record. The includes that still do are listed in KNOWN_FAMILY_INCLUDES
with their reason, and that list only shrinks the same way.

The engine's header (pipeline/diffusion_engine.h) is included only by the
engine's own files: its parts (pipeline/diffusion_engine*), the generation
context that forwards to it (pipeline/generation_context.cpp) and the two api
files that own the engine or hold its execution scope (api/context.cpp,
api/generate.cpp). Everything else reaches a generation through
pipeline/generation_context.h. The engine's private groups
(pipeline/diffusion_engine_internals.h) are read only by its parts and the
generation context.

The tree shows the layers: no folder of src/ holds files of two layers that
a folder outside it sits between (so model/, say, cannot hold the encoders
and the diffusion networks while the conditioners' layer lies between them).

Usage: check_layers.py [SRC_DIR]   (default: the src/ folder beside scripts/)
Exit status 0 when the tree keeps its layers, 1 otherwise.
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # no compiled files in the source tree
from check_family_knowledge import is_generic  # noqa: E402  (the generic files are the ones it counts)

# Folder (relative to src/, the deepest listed prefix wins) -> layer. Lower
# numbers are lower layers.
LAYERS = {
    "core": 0,              # utilities, host tensors, records, graph helpers, kernels, execution engine
    "registry": 1,          # the model version registry and its shared tables
    "tokenizers": 1,
    "name_conversion": 2,   # stored tensor names to internal names (asks the registry)
    "runtime": 2,           # sampling, guidance, step caches, tiling, preprocessing, importance matrix
    "model_io": 3,          # model file readers, the model loader and the model manager
    "model/common": 4,      # network blocks and positional tables
    "model/adapter": 4,     # LoRA
    "model/te": 5,          # text and vision encoders
    "model/vae": 5,         # autoencoders (one folder per video or audio family)
    "model/audio": 5,       # the speech encoder
    "model/upscaler": 5,
    "model/detector": 5,
    "model/diffusion": 6,   # the diffusion-runner base and one folder per family network
    "conditioning": 7,      # conditioners over the encoders (one folder per family conditioner)
    "extensions": 8,        # generation extensions
    "families": 9,          # each family's registry records and builders
    "pipeline": 10,
    "api": 11,
    "upscaler": 12,         # the public upscaler object, over the pipeline and the option table
    "detailer": 12,         # the object detailer: detection, its image operations, the detailing pass
}

# (including file, included header), both relative to src/: upward includes
# the tree keeps on purpose, each with the reason it must stay. The list is
# empty: an entry needs a reason that no moved record or inverted dependency
# can answer.
KNOWN_UPWARD = set()

# Folders (relative to src/) whose sub-folders are family folders.
FAMILY_FOLDER_ROOTS = ("families", "model/diffusion", "model/vae", "conditioning", "model/te")

# (generic file, family header), both relative to src/: the generic files'
# includes of a family folder that are still there, each with its reason.
KNOWN_FAMILY_INCLUDES = {}

# The engine's header and the files besides its own parts that may include it.
ENGINE_HEADER = "pipeline/diffusion_engine.h"
ENGINE_FILES = ("pipeline/generation_context.cpp", "api/context.cpp", "api/generate.cpp")
# The header of the engine's private groups, and the files besides its parts that may include it.
ENGINE_INTERNALS = "pipeline/diffusion_engine_internals.h"
INTERNALS_FILES = ("pipeline/generation_context.cpp",)


def may_include_engine(path):
    """Whether a src-relative file is one of the engine's own and may include its header."""
    return is_engine_part(path) or path in ENGINE_FILES


def is_engine_part(path):
    """Whether a src-relative file is one of the engine's parts (pipeline/diffusion_engine*)."""
    return os.path.basename(path).startswith("diffusion_engine") and os.path.dirname(path) == "pipeline"


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".inc")


def layer_folder(path):
    """The listed folder a src-relative path belongs to, or None."""
    parts = path.split("/")[:-1]
    while parts:
        folder = "/".join(parts)
        if folder in LAYERS:
            return folder
        parts.pop()
    return None


def in_family_folder(path):
    """Whether a src-relative path lies in a family folder (below a FAMILY_FOLDER_ROOTS folder)."""
    folder = os.path.dirname(path)
    return any(folder.startswith(root + "/") for root in FAMILY_FOLDER_ROOTS)


def folders_spanning_other_layers(sources):
    """Folders whose files' layers have another folder's layer strictly between them."""
    folder_layers = {}
    for path in sources:
        own = layer_folder(path)
        if own is None:
            continue
        parts = path.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            folder_layers.setdefault("/".join(parts[:depth]), set()).add(LAYERS[own])
    problems = []
    for folder in sorted(folder_layers):
        low, high = min(folder_layers[folder]), max(folder_layers[folder])
        for other in sorted(LAYERS):
            inside = other == folder or other.startswith(folder + "/")
            if not inside and low < LAYERS[other] < high:
                problems.append(f"src/{folder}/: holds files of layers {low} to {high}, but {other}/ (layer "
                                f"{LAYERS[other]}) lies between them outside it")
    return problems


def main():
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        return 0
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src"))
    sources = {}
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(folder, name)
                sources[os.path.relpath(full, src).replace(os.sep, "/")] = full

    problems = []
    seen_known = set()
    seen_family = set()
    for path in sorted(sources):
        own = layer_folder(path)
        if own is None:
            problems.append(f"src/{path}: the file lies in no layer (a folder missing from LAYERS "
                            f"in scripts/check_layers.py, or a file loose at the top of src/)")
            continue
        with open(sources[path], encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        for number, line in enumerate(text.split("\n"), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            target = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
            if target not in sources:
                if name not in sources:
                    continue  # not a library header
                target = name
            if target == ENGINE_HEADER and not may_include_engine(path):
                problems.append(f"src/{path}:{number}: includes {target}, but only the engine's own files do; "
                                f"a generation reaches the engine through pipeline/generation_context.h")
            if target == ENGINE_INTERNALS and not (is_engine_part(path) or path in INTERNALS_FILES):
                problems.append(f"src/{path}:{number}: includes {target}, the engine's private groups, but only "
                                f"the engine's parts and the generation context read them")
            if is_generic(path) and in_family_folder(target):
                if (path, target) in KNOWN_FAMILY_INCLUDES:
                    seen_family.add((path, target))
                else:
                    problems.append(f"src/{path}:{number}: includes {target}, a family's header, but generic "
                                    f"code reaches a family through its record (a trait or a hook)")
            other = layer_folder(target)
            if other is None or other == own or LAYERS[other] < LAYERS[own]:
                continue
            if (path, target) in KNOWN_UPWARD:
                seen_known.add((path, target))
                continue
            if LAYERS[own] == 0:
                problems.append(f"src/{path}:{number}: includes {target}, but {own}/ is the bottom layer and "
                                f"includes nothing of the library outside {own}/")
            else:
                problems.append(f"src/{path}:{number}: includes {target}, but {own}/ (layer {LAYERS[own]}) may "
                                f"include only lower layers, and {other}/ is on layer {LAYERS[other]}")

    problems += folders_spanning_other_layers(sources)

    for path, target in sorted(KNOWN_UPWARD - seen_known):
        problems.append(f"src/{path}: no longer includes {target}: remove the pair from KNOWN_UPWARD "
                        f"in scripts/check_layers.py")
    for path, target in sorted(set(KNOWN_FAMILY_INCLUDES) - seen_family):
        problems.append(f"src/{path}: no longer includes {target}: remove the pair from KNOWN_FAMILY_INCLUDES "
                        f"in scripts/check_layers.py")
    for path, target in KNOWN_UPWARD:
        if layer_folder(path) == "core":
            problems.append(f"src/{path}: core/ may not have known upward includes")

    if problems:
        print("Layering check failed:")
        for problem in problems:
            print("  " + problem)
        return 1
    print(f"Layering check passed: {len(sources)} files, {len(KNOWN_UPWARD)} known upward includes and "
          f"{len(KNOWN_FAMILY_INCLUDES)} known includes of a family folder by generic code left.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
