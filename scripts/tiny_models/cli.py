"""The command line of make_tiny_models.py: the sets of the family modules, the check of what each
set wrote, and the shapes of the released sizes (`make_tiny_models.py released`)."""
import argparse
import importlib
import os
import sys
import textwrap

from . import __doc__ as OVERVIEW
from .writer import ShapeSet, standalone_name, write_json

# The modules that write sets: one a family, named as its record file in src/families/, then the
# image upscalers' and the object detector's. A new family's module is added here.
MODULES = ("anima", "boogu_image", "ernie_image", "fibo2", "flux", "flux2", "flux3", "hidream_o1", "hunyuan_video",
           "ideogram4", "iris", "krea2", "lens", "lingbot_video", "llada_image", "longcat", "ltxav", "mage_flow",
           "ming_image", "minimax_h3", "minit2i", "moss_image", "pid", "pixart", "qwen_image", "sd", "sd3",
           "sensenova_u1", "wan", "z_image", "z_image_l2p", "upscaler", "detector")


def merged(table):
    """The dicts named `table` of the modules in one (a name two modules give is an error)."""
    found = {}
    for name in MODULES:
        for key, value in getattr(importlib.import_module("." + name, __package__), table, {}).items():
            if key in found:
                raise SystemExit("make_tiny_models.py: %s[%r] is given twice (again in tiny_models/%s.py)"
                                 % (table, key, name))
            found[key] = value
    return found


# Set name -> its writer, which writes the set's files into args.out and returns their paths, one a
# line.
FAMILIES = merged("SETS")
# The files each family's set writes into --out, in the order it writes them. A name followed by
# " (with ...)" is written only under that option. Every run checks what a writer wrote against its
# entry, and --help lists the sets from here.
FILES = merged("FILES")
# Names and shapes (no values) of each family's largest released version, file by file, written by
# the builders at the released widths; bench/bench_released_sizes writes the files from them.
# family: [(context option of the file, builder), ...]; a "json" entry names a tokenizer description
# that the benchmark hands to the family's T5 conditioner, a "tokenizer" entry one that the context
# reads from its "tokenizer" option.
RELEASED = merged("RELEASED")


# Which T5 encoder file goes with which tokenizer.
T5_HELP = """T5 encoders: tiny-t5-released.safetensors (t5-released) holds the full 32128-row table of the
released T5 tokenizer, so it runs with the build's own T5 tokenizer: give it as the "t5xxl" of a
Flux or MiniT2I entry (tiny-t5-released-4096.safetensors, 4096 wide, as the one of an SD3 entry).
tiny-t5.safetensors (flux, minit2i) indexes the rows of its own small tiny-t5-tokenizer.json, which
only the tests hand to the library: with the built-in tokenizer a prompt's ids fall outside its
table and the job fails."""


def file_name(entry):
    """The file name of a FILES entry, without its condition."""
    return entry.split(" (", 1)[0]


def check_written(family, written):
    """Fails unless `written` (the writer's paths, one a line) holds the family's FILES entry: every
    unconditional file and no file the entry does not name."""
    names = [os.path.basename(path) for path in written.split("\n") if path]
    entries = FILES.get(family)
    if entries is None:
        sys.exit("make_tiny_models.py: the %s set has no FILES entry (it wrote %s)" % (family, " ".join(names)))
    required = [e for e in entries if " (" not in e]
    allowed = [file_name(e) for e in entries]
    if any(name not in names for name in required) or any(name not in allowed for name in names):
        sys.exit("make_tiny_models.py: the %s set wrote %s, its FILES entry names %s"
                 % (family, " ".join(names), " ".join(entries)))


def sets_help():
    """The --help text of the sets: each family with the files it writes."""
    width = max(len(f) for f in FAMILIES) + 2
    lines = ["sets (FAMILY: the files it writes into --out):"]
    for family in sorted(FAMILIES):
        text = ", ".join(FILES.get(family, ("(no FILES entry)",)))
        lines += textwrap.wrap(text, 100, initial_indent="  " + family.ljust(width),
                               subsequent_indent=" " * (width + 2), break_on_hyphens=False)
    return "\n".join(lines)


def write_released(argv):
    """released --out DIR FAMILY: DIR/shapes.txt holds "file <option>" and then one
    "<name> <extent>..." line per tensor (outermost extent first); "json <path>" names a description."""
    parser = argparse.ArgumentParser(prog="make_tiny_models.py released")
    parser.add_argument("--out", required=True)
    parser.add_argument("family", choices=sorted(RELEASED))
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    lines = []
    for option, make in RELEASED[args.family]:
        if option == "json":
            lines.append("json " + write_json(args, "tokenizer.json", make(), compact=False))
            continue
        if option == "tokenizer":  # a description the context is given as its "tokenizer" option
            lines.append("option tokenizer " + write_json(args, "tokenizer-option.json", make()))
            continue
        ts = ShapeSet()
        make(ts)
        lines.append("file " + option)
        for name, shape in ts.shapes():
            name = name if option == "model_path" else standalone_name(name)
            lines.append(" ".join([name] + [str(s) for s in shape]))
    path = os.path.join(args.out, "shapes.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(path)
    return 0


def main(argv):
    if argv[:1] == ["released"]:
        return write_released(argv[1:])
    parser = argparse.ArgumentParser(
        description=OVERVIEW.split("\n\n")[0] + " Needs numpy: Debian's /usr/bin/python3 has it (python3-numpy).",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=sets_help() + "\n\n" + T5_HELP + "\n\nHow to serve them: docs/tiny_models.md.")
    parser.add_argument("--out", required=True, help="folder for the files (created when missing)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--unet-channels", type=int, default=32,
                        help="sd1, sd1-lora, sd1-motion, sdxl: UNet base channels (multiple of 32)")
    parser.add_argument("--clip-layers", type=int, default=1, help="sd1, sd3, sdxl: CLIP-L encoder layers")
    parser.add_argument("--motion-gain", type=float, default=1.0,
                        help="sd1-motion: output projection gain, positional tables at unit scale (1: as drawn)")
    parser.add_argument("--clip-h-layers", type=int, default=3, help="sd2: CLIP ViT-H text encoder layers")
    parser.add_argument("--vae-channels", type=int, default=128,
                        help="autoencoder base channels (multiple of 32; the loaders take 128)")
    parser.add_argument("--lora-rank", type=int, default=4, help="sd1-lora, sd1-merged: LoRA rank")
    parser.add_argument("--lora-multiplier", type=float, default=1.0, help="sd1-merged: LoRA multiplier")
    parser.add_argument("--mmdit-width", type=int, default=96, help="sd3: transformer width (multiple of the depth)")
    parser.add_argument("--mmdit-depth", type=int, default=24,
                        help="sd3: joint blocks, also the head count (the loader builds at least 24)")
    parser.add_argument("--pixart-depth", type=int, default=2, help="pixart: transformer blocks")
    parser.add_argument("--pixart-t5-blocks", type=int, default=1, help="pixart: T5 encoder blocks (0: no encoder)")
    parser.add_argument("--hidream-o1-layers", type=int, default=2, help="hidream-o1: language-model layers")
    parser.add_argument("--ip-tokens", type=int, default=4, help="sd1-ip-adapter: image tokens")
    parser.add_argument("--qwen-image-layers", type=int, default=2,
                        help="qwen-image, qwen-image-layered, qwen-image-2-1: transformer blocks")
    parser.add_argument("--wan-vae-dim", type=int, default=8,
                        help="qwen-image, qwen-image-layered, qwen-image-2-1, wan: Wan autoencoder base width")
    parser.add_argument("--wan-layers", type=int, default=2, help="wan, wan-high-noise: transformer blocks")
    parser.add_argument("--clip-vision-layers", type=int, default=1, help="clip-vision-h: encoder layers")
    parser.add_argument("--z-image-layers", type=int, default=4, help="z-image, z-image-l2p: main transformer blocks")
    parser.add_argument("--z-image-control-layers", type=int, default=2, help="z-image: control layers")
    parser.add_argument("--qwen3-layers", type=int, default=36,
                        help="z-image, z-image-l2p, mage-flow, ovis, boogu-image: Qwen3 encoder layers (at least "
                             "the deepest hidden layer the family's conditioner reads)")
    parser.add_argument("--z-image-l2p-decoder-gain", type=float, default=1.0,
                        help="z-image-l2p: factor on the local decoder's kernels (its deep path, through the "
                             "transformer's features, fades at 1)")
    parser.add_argument("--mage-flow-layers", type=int, default=2, help="mage-flow: transformer blocks")
    parser.add_argument("--z-image-control-refiners", type=int, default=2,
                        help="z-image-control: control refiner blocks")
    parser.add_argument("--z-image-control-no-embedder", action="store_true",
                        help="z-image-control: leave out the control embedder")
    parser.add_argument("--ming-image-layers", type=int, default=2, help="ming-image: main transformer blocks")
    parser.add_argument("--flux-double-blocks", type=int, default=1, help="flux: double-stream blocks")
    parser.add_argument("--flux-single-blocks", type=int, default=1, help="flux: single-stream blocks")
    parser.add_argument("--flux3-blocks", type=int, default=2,
                        help="flux3, flux3-diffusers: blocks per stream and single blocks")
    parser.add_argument("--krea2-layers", type=int, default=2, help="krea2, krea2-diffusers: single-stream blocks")
    parser.add_argument("--lens-layers", type=int, default=2, help="lens: transformer blocks")
    parser.add_argument("--llada-image-layers", type=int, default=2, help="llada_image: transformer blocks")
    parser.add_argument("--ideogram4-layers", type=int, default=2, help="ideogram4: transformer layers")
    parser.add_argument("--minit2i-double-blocks", type=int, default=2, help="minit2i: joint blocks (at least 1)")
    parser.add_argument("--iris-depth", type=int, default=2,
                        help="iris: trunk blocks (at least 2: one two-stream, then single-stream)")
    parser.add_argument("--pid-depth", type=int, default=2, help="pid: patch blocks")
    parser.add_argument("--gemma2-layers", type=int, default=2, help="pid: Gemma 2 encoder layers")
    parser.add_argument("--sensenova-u1-layers", type=int, default=2, help="sensenova-u1: language-model layers")
    parser.add_argument("--fibo2-layers", type=int, default=3, help="fibo2: main transformer blocks (at least 2)")
    parser.add_argument("--anima-layers", type=int, default=2, help="anima: transformer blocks")
    parser.add_argument("--ernie-image-layers", type=int, default=2, help="ernie-image: transformer blocks")
    parser.add_argument("--boogu-image-layers", type=int, default=1, help="boogu-image: single-stream blocks")
    parser.add_argument("--moss-image-layers", type=int, default=3, help="moss-image: joint blocks")
    parser.add_argument("--esrgan-blocks", type=int, default=1, help="esrgan: residual-in-residual blocks")
    parser.add_argument("--esrgan-scale", type=int, default=4, choices=(1, 2, 4), help="esrgan: enlargement")
    parser.add_argument("--mosr-blocks", type=int, default=2, help="mosr: gated blocks")
    parser.add_argument("--mosr-scale", type=int, default=2, help="mosr: enlargement")
    parser.add_argument("--yolov8-reg-max", type=int, default=16, help="yolov8, yolov8-square: distance bins a box side (at least 2 for yolov8-square)")
    parser.add_argument("--yolov8-classes", type=int, default=2, help="yolov8: classes")
    parser.add_argument("families", nargs="+", choices=sorted(FAMILIES), metavar="FAMILY",
                        help="the sets to write (listed below)")
    args = parser.parse_args(argv)
    for name, value in (("--unet-channels", args.unet_channels), ("--vae-channels", args.vae_channels)):
        if value <= 0 or value % 32 != 0:
            parser.error("%s must be a positive multiple of 32" % name)
    if args.clip_layers < 0:
        parser.error("--clip-layers must not be negative")
    if min(args.flux_double_blocks, args.flux_single_blocks) < 0:
        parser.error("--flux-double-blocks and --flux-single-blocks must not be negative")
    if args.ip_tokens <= 0 or args.clip_vision_layers <= 0:
        parser.error("--ip-tokens and --clip-vision-layers must be positive")
    if args.lora_rank <= 0:
        parser.error("--lora-rank must be positive")
    if args.mmdit_depth <= 0 or args.mmdit_width <= 0 or args.mmdit_width % args.mmdit_depth != 0:
        parser.error("--mmdit-width must be a positive multiple of the positive --mmdit-depth")
    if args.pixart_depth <= 0:
        parser.error("--pixart-depth must be positive")
    if args.pixart_t5_blocks < 0:
        parser.error("--pixart-t5-blocks must not be negative")
    if min(args.z_image_layers, args.qwen3_layers, args.mage_flow_layers) <= 0:
        parser.error("--z-image-layers, --qwen3-layers and --mage-flow-layers must be positive")
    if min(args.z_image_control_layers, args.z_image_control_refiners) < 0:
        parser.error("--z-image-control-layers and --z-image-control-refiners must not be negative")
    if args.flux3_blocks <= 0:
        parser.error("--flux3-blocks must be positive")
    if args.krea2_layers <= 0:
        parser.error("--krea2-layers must be positive")
    if min(args.qwen_image_layers, args.wan_vae_dim) <= 0:
        parser.error("--qwen-image-layers and --wan-vae-dim must be positive")
    if args.wan_layers <= 0:
        parser.error("--wan-layers must be positive")
    if args.lens_layers <= 0:
        parser.error("--lens-layers must be positive")
    if args.hidream_o1_layers <= 0:
        parser.error("--hidream-o1-layers must be positive")
    if args.llada_image_layers <= 0:
        parser.error("--llada-image-layers must be positive")
    if args.ideogram4_layers <= 0:
        parser.error("--ideogram4-layers must be positive")
    if args.minit2i_double_blocks < 1:
        parser.error("--minit2i-double-blocks must be at least 1")
    if args.iris_depth < 2:
        parser.error("--iris-depth must be at least 2")
    if min(args.pid_depth, args.gemma2_layers) <= 0:
        parser.error("--pid-depth and --gemma2-layers must be positive")
    if args.sensenova_u1_layers <= 0:
        parser.error("--sensenova-u1-layers must be positive")
    if args.fibo2_layers < 2:
        parser.error("--fibo2-layers must be at least 2 (block 1 cross-attends to the text)")
    if args.ernie_image_layers <= 0:
        parser.error("--ernie-image-layers must be positive")
    if args.boogu_image_layers <= 0:
        parser.error("--boogu-image-layers must be positive")
    if args.moss_image_layers <= 0:
        parser.error("--moss-image-layers must be positive")
    if min(args.esrgan_blocks, args.mosr_blocks, args.mosr_scale) <= 0:
        parser.error("--esrgan-blocks, --mosr-blocks and --mosr-scale must be positive")
    if args.yolov8_reg_max <= 0 or args.yolov8_classes <= 0:
        parser.error("--yolov8-reg-max and --yolov8-classes must be positive")
    if "yolov8-square" in args.families and args.yolov8_reg_max < 2:
        parser.error("yolov8-square needs --yolov8-reg-max 2 or more")
    os.makedirs(args.out, exist_ok=True)
    for family in args.families:
        written = FAMILIES[family](args)
        check_written(family, written)
        print(written)
    return 0
