#!/usr/bin/env python3
"""Bounds what the generic layers know of the model families by name.

The generic layers are src/pipeline, src/api, src/runtime and
src/name_conversion (with their sub-folders) and the files at the top of
src/conditioning, src/model/vae and src/model/diffusion (their family folders
are the families' own). Generic code reads the traits and hooks of a version's
record; what it still knows of a family by name is counted here:

- a model version named in code (`VERSION_...` of src/registry/vx_version.h,
  other than VERSION_COUNT, which means "no version");
- a display string of a version in a string literal: a version's name (the
  names the comments of vx_version.h give, as its record shows them), written
  or compared anywhere in the file, or the name a family's diffusion network
  gives itself (its `get_desc()` text or a `desc = "..."` assignment in
  src/model/diffusion/<family>/), compared with == or !=;
- any other identifier that names a family (FluxFlowDenoiser, vace_context,
  pack_ltxav_audio_and_video_latents, WAN:: ...). An identifier is split into
  its words at underscores, at case changes and after digits
  (MiniMaxH3Extra: mini max h3 extra); it names a family when a word is a
  family word (or one with digits after it: wan22, qwen3), or two neighbouring
  words make a family's pair (ZImageExtra: z image). The family words come
  from the tree: the first word of each version's enumerator
  (VERSION_FLUX_FILL: flux) and of each family's record file or folder under
  src/families/ (boogu_image.cpp: boogu); without its last digits too where
  three letters or more remain (ideogram4: ideogram, but sd1 stays sd1); a
  one-letter first word makes a pair with the next (z_image: z image), and so
  does a display name's word in camel case (HiDream: hi dream). FAMILY_WORDS
  and FAMILY_PAIRS below add the few the tree does not give;
  NOT_FAMILY_WORDS takes out the tree's words that are not a family's.

Comments and #include lines are not counted (scripts/check_layers.py checks
what generic files include). The check fails when the count is above BOUND. A
generic file that must still name a version says why in a comment and is
listed in KNOWN_FAMILY_NAMES with that reason; the check fails when a listed
file no longer names a family (so the list only shrinks). Listed files count
towards the bound like any other.

Usage: check_family_knowledge.py [SRC_DIR] [--list]   (default: the src/ folder
beside scripts/; --list prints every counted name with its file and line)
Exit status 0 when the count keeps to the bound, 1 otherwise.
"""
import os
import re
import sys

# The most names the generic layers may hold: the count today (version names,
# display strings and family-named identifiers together). The number only
# falls: a family's knowledge goes into its record's traits and hooks or its
# own folders, not back into the generic layers.
BOUND = 28

# Folders (relative to src/) whose files are generic, sub-folders included.
GENERIC_TREES = ("pipeline", "api", "runtime", "name_conversion")
# Folders whose top-level files are generic (their sub-folders belong to families).
GENERIC_ROOTS = ("conditioning", "model/vae", "model/diffusion")

# Generic file (relative to the repository) -> why it must go on naming a family.
KNOWN_FAMILY_NAMES = {
    "src/name_conversion/name_conversion.cpp": "IP-Adapter files are read against the SD UNet's attention blocks for "
                                               "every version (the SDXL order by the unet_base trait, the SD 1.x "
                                               "order for every other version, one without a UNet included); the "
                                               "versions with the SD UNet (the has_image_unet trait, sd_unet) keep "
                                               "their CLIP encoders in the first two conditioner slots; the LoRA "
                                               "keys under the diffusers transformer block names "
                                               "(flux_style_block_names) are those of every DiT's LoRA files; the KL "
                                               "autoencoder, see name_conversion_autoencoders.cpp",
    "src/name_conversion/name_conversion.h": "the KL autoencoder, see name_conversion_autoencoders.cpp",
    "src/name_conversion/name_conversion_autoencoders.cpp": "the KL autoencoder's diffusers names, which the files "
                                                            "of most families store, go to the names of the SD 1.x "
                                                            "checkpoints (convert_diffusers_vae_to_original_sd1)",
    "src/name_conversion/name_conversion_text_encoders.cpp": "the mixture-of-experts LLM encoders of the LLaDA2 / "
                                                             "Bailing architecture: an encoder architecture's names, "
                                                             "read for the LLM names of every version",
    "src/pipeline/image_upscale.cpp": "the upscaler network is no family's: it loads under its own version id, "
                                      "which selects its tensor-name conversion",
}

# Family words the tree does not give (see the docstring), with what they name.
FAMILY_WORDS = {
    "vace": "Wan's control blocks (VACE)",
    "s2v": "the speech-driven Wan 2.2",
    "i2v": "the image-to-video Wan models",
    "ti2v": "the text-and-image-to-video Wan 2.2",
    "ltx": "the LTX video networks of LTX-AV (LTXVideoVAE, ltx2)",
    "ltxv": "the LTX video networks of LTX-AV",
    "h3": "the ZoduRuv-U3 networks (MiniMaxH3...)",
    "ravav": "R-E3-Ravav",
    "zimage": "Z-Image written as one word",
    "sd35": "SD 3.5",
    "mmdit": "the SD3 network",
    "vega": "SDXL (Vega)",
    "ssd1b": "SDXL (SSD1B)",
    # "flex" alone is not Flex.2's word (see NOT_FAMILY_WORDS); its one-word spellings are.
    "flex2": "Flex.2 written as one word (kFlex2Detection)",
}
# Pairs of neighbouring words that name a family, the tree does not give.
FAMILY_PAIRS = {
    ("mini", "max"): "MiniMax, the ZoduRuv-U3 networks' name in code",
    ("long", "cat"): "LongCat",
    ("flex", "2"): "Flex.2 written as two words (detect_flex_2)",
}
# Words the tree gives that name no family in an identifier.
NOT_FAMILY_WORDS = {
    "esrgan": "the upscaler network, no family's: it loads under a version of its own",
    "lens": "also the plural of len (token_lens)",
    # The tree gives "flex" (VERSION_FLEX_2), but alone it is the flexible window of the spectrum
    # cache (spectrum.flex, the spectrum_flex_window option); Flex.2 is named with its digit:
    # flex2 in FAMILY_WORDS, flex_2 in FAMILY_PAIRS.
    "flex": "a flexible window (the spectrum cache's flex), not Flex.2",
}
# Identifiers whose words look like a family's but are not.
NOT_FAMILY_IDENTIFIERS = {"pid_t"}

VERSION_HEADER = "registry/vx_version.h"
FAMILIES_FOLDER = "families"
NETWORK_FOLDER = "model/diffusion"
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".inc")

ENUMERATOR = re.compile(r'^[ \t]*(VERSION_[A-Z0-9_]+)[ \t]*=[ \t]*\d+[ \t]*,?[ \t]*(?://[ \t]*"([^"]*)")?', re.M)
VERSION_NAME = re.compile(r"\bVERSION_[A-Z0-9_]+\b")
SELF_NAME = re.compile(r'^\s*desc\s*=\s*"([^"]+)"\s*;|\bget_desc\s*\(\s*\)[^{;]*\{\s*return\s+"([^"]+)"\s*;', re.M)
RAW_PREFIX = re.compile(r'(?<![A-Za-z0-9_])(?:u8|u|U|L)?R$')
IDENTIFIER = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")
WORD = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+[0-9]*|[A-Z]+[0-9]*|[0-9]+")
INCLUDE_LINE = re.compile(r"^[ \t]*#[ \t]*include\b.*$", re.M)
TRAILING_DIGITS = re.compile(r"[0-9]+$")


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


def words_of(identifier):
    """An identifier's words, lower-case: split at underscores, at case changes and after digits."""
    return [word.lower() for part in identifier.split("_") for word in WORD.findall(part)]


def without_digits(word):
    return TRAILING_DIGITS.sub("", word)


def family_vocabulary(enumerators, sources):
    """The family words and pairs the tree gives: from the versions' enumerators and display names
    and the families' record files and folders under src/families/ (see the docstring)."""
    names = [name[len("VERSION_"):].lower() for name, _ in enumerators if name != "VERSION_COUNT"]
    for path in sources:
        parts = path.split("/")
        if parts[0] != FAMILIES_FOLDER or len(parts) < 2:
            continue
        if len(parts) > 2:  # a family's folder
            names.append(parts[1])
        elif VERSION_NAME.search(lex(read(sources[path]))[0]):  # a record file: it names its versions
            names.append(os.path.splitext(parts[1])[0])
    words, pairs = set(), set()
    for name in names:
        parts = name.split("_")
        if len(parts[0]) == 1 and len(parts) > 1:
            pairs.add((parts[0], parts[1]))
            continue
        words.add(parts[0])
        if len(without_digits(parts[0])) >= 3:
            words.add(without_digits(parts[0]))
    for _, shown in enumerators:
        for word in re.findall(r"[A-Za-z][A-Za-z0-9]*", shown):
            parts = WORD.findall(word)
            if len(parts) > 1 and word != word.upper() and word != word.lower():
                pairs.add((parts[0].lower(), parts[1].lower()))
    return words, pairs


def names_family(identifier, words, pairs):
    if identifier in NOT_FAMILY_IDENTIFIERS:
        return False
    parts = words_of(identifier)
    for i, word in enumerate(parts):
        if word in words or without_digits(word) in words:
            return True
        if i + 1 < len(parts) and ((word, parts[i + 1]) in pairs or (word, without_digits(parts[i + 1])) in pairs):
            return True
    return False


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
    derived_words, derived_pairs = family_vocabulary(enumerators, sources)
    stale = [f"FAMILY_WORDS: {word} is given by the tree" for word in sorted(FAMILY_WORDS) if word in derived_words]
    stale += [f"FAMILY_PAIRS: {' '.join(pair)} is given by the tree" for pair in sorted(FAMILY_PAIRS)
              if pair in derived_pairs]
    stale += [f"NOT_FAMILY_WORDS: {word} is not given by the tree" for word in sorted(NOT_FAMILY_WORDS)
              if word not in derived_words]
    if stale:
        print("Family-knowledge check failed: remove from the lists of scripts/check_family_knowledge.py:")
        for problem in stale:
            print("  " + problem)
        return 1
    words = (derived_words | set(FAMILY_WORDS)) - set(NOT_FAMILY_WORDS)
    pairs = derived_pairs | set(FAMILY_PAIRS)
    self_names = set()
    for path, full in sources.items():
        if path.startswith(NETWORK_FOLDER + "/") and os.path.dirname(path) != NETWORK_FOLDER:
            for assigned, returned in SELF_NAME.findall(lex(read(full))[1]):
                self_names.add(assigned or returned)

    found = {}  # repository path -> [(line, what)]
    kinds = {"version names": 0, "display strings": 0, "family-named identifiers": 0}
    for path in sorted(sources):
        if not is_generic(path):
            continue
        text = read(sources[path])
        code, _, strings = lex(text)
        hits = []
        for start, end, content in strings:
            if content in display_names or (content in self_names and compared(code, start, end)):
                hits.append((line_of(text, start), f'"{content}"'))
                kinds["display strings"] += 1
        code = INCLUDE_LINE.sub(lambda line: " " * len(line.group(0)), code)
        for match in IDENTIFIER.finditer(code):
            name = match.group(0)
            kind = ("version names" if name in versions else
                    "family-named identifiers" if names_family(name, words, pairs) else None)
            if kind:
                hits.append((line_of(text, match.start()), name))
                kinds[kind] += 1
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
    print(f"Family-knowledge check passed: {total} family names in {len(found)} generic files (bound {BOUND}: "
          f"{', '.join(f'{count} {kind}' for kind, count in kinds.items())}), {listed} of them in the "
          f"{len(KNOWN_FAMILY_NAMES)} files listed with a reason.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
