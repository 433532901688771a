#!/usr/bin/env python3
"""Checks that the library's folders include only downward.

Every source folder of src/ has a layer; a file may include headers of its own
folder (and its sub-folders) and of folders on lower layers, never of a folder
on its own layer or above. core/ is the bottom: it includes nothing of the
library outside core/. Headers outside src/ (the public header, the tensor
library, system and third-party headers) are not checked.

The includes that break the order today are listed in KNOWN_UPWARD, each with
the reason it is still there; the check fails on any other upward include, and
also when a listed one is gone (so the list only shrinks).

Usage: check_layers.py [SRC_DIR]   (default: the src/ folder beside scripts/)
Exit status 0 when the tree keeps its layers, 1 otherwise.
"""
import os
import re
import sys

# Folder (relative to src/, the deepest listed prefix wins) -> layer. Lower
# numbers are lower layers.
LAYERS = {
    "core": 0,              # utilities, host tensors, records, graph helpers, kernels, execution engine
    "model": 1,             # the model version registry and its shared tables (files at model/'s root)
    "tokenizers": 1,
    "name_conversion": 2,   # stored tensor names to internal names (asks the registry)
    "runtime": 2,           # sampling, guidance, step caches, tiling, preprocessing, importance matrix
    "model_io": 3,          # model file readers, the model loader and the model manager
    "model/common": 4,      # network blocks and positional tables
    "model/adapter": 4,     # LoRA
    "model/te": 5,
    "model/vae": 5,
    "model/audio": 5,
    "model/upscaler": 5,
    "model/detector": 5,
    "conditioning": 6,
    "model/diffusion": 7,
    "extensions": 8,
    "model/integrations": 9,
    "pipeline": 10,
    "api": 11,
    "upscaler": 12,         # the public upscaler object, over the pipeline and the option table
    "detailer": 12,         # the object detailer: detection, its image operations, the detailing pass
}

# (including file, included header), both relative to src/: upward includes
# the tree still has. Remove an entry when its include goes.
KNOWN_UPWARD = {
    # The registry's records point at the families' builders and hooks, so its
    # header names their types; its table is collected from the families.
    ("model/model_registry.h", "model/vae/vae.h"),
    ("model/model_registry.h", "model_io/ordered_map.h"),
    ("model/model_registry.h", "model_io/tensor_storage.h"),
    ("model/model_registry.h", "pipeline/model_builders.h"),
    ("model/model_registry.h", "tokenizers/tokenizer_config.h"),
    ("model/model_registry.cpp", "model/integrations/model_families.h"),
    # Reference-image presets carry the rotary layout of their positions.
    ("model/ref_image_presets.h", "model/common/rope.h"),
    # The model manager merges LoRA weights while it loads.
    ("model_io/model_manager.cpp", "model/adapter/lora.h"),
    # The LLM runner tokenizes prompt input records of the conditioning layer.
    ("model/te/llm_runner.h", "conditioning/prompt_input.h"),
    # Conditioners take reference videos (frames) from the video pipeline's records.
    ("conditioning/conditioner.h", "pipeline/video.h"),
    ("conditioning/conditioning_cache.h", "pipeline/video.h"),
    ("conditioning/llm_encoding.cpp", "pipeline/video.h"),
    ("conditioning/llm_prompt_templates.cpp", "pipeline/video.h"),
    # The families' builders fill the pipeline's builder records.
    ("model/integrations/pixart.cpp", "pipeline/model_builders.h"),
    ("model/integrations/sd.cpp", "pipeline/model_builders.h"),
    # Generation info names option keys of the public option table.
    ("pipeline/generation_info.cpp", "api/option_config.h"),
}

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


def main():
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

    for path, target in sorted(KNOWN_UPWARD - seen_known):
        problems.append(f"src/{path}: no longer includes {target}: remove the pair from KNOWN_UPWARD "
                        f"in scripts/check_layers.py")
    for path, target in KNOWN_UPWARD:
        if layer_folder(path) == "core":
            problems.append(f"src/{path}: core/ may not have known upward includes")

    if problems:
        print("Layering check failed:")
        for problem in problems:
            print("  " + problem)
        return 1
    print(f"Layering check passed: {len(sources)} files, {len(KNOWN_UPWARD)} known upward includes left.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
