"""Reads the data files that the benchmarks write for their torch peers
(bench/bench_torch_peer.h): records of u32 name length, name, u32 rank, rank
x i64 shape (outermost first) and float32 values, into a dict of tensors; a
rank with its top bit set marks a record of raw Q8_0 blocks."""
import resource
import struct
import sys
import time

import numpy as np
import torch


def read_arrays(path):
    out = {}
    with open(path, "rb") as f:
        while True:
            head = f.read(4)
            if len(head) < 4:
                return out
            name = f.read(struct.unpack("<I", head)[0]).decode()
            rank = struct.unpack("<I", f.read(4))[0]
            q8_0 = bool(rank & 0x80000000)
            rank &= 0x7FFFFFFF
            shape = struct.unpack("<%dq" % rank, f.read(8 * rank))
            count = int(np.prod(shape))
            if q8_0:
                out[name] = torch.from_numpy(dequantize_q8_0(f, count).reshape(shape))
            else:
                out[name] = torch.from_numpy(np.frombuffer(f.read(4 * count), dtype="<f4").copy().reshape(shape))


def dequantize_q8_0(f, count):
    """Blocks of an F16 scale and 32 int8 values, as the tensor library
    dequantises them (value = int8 * float32(scale)), read in slices."""
    out = np.empty(count, dtype=np.float32)
    blocks_per_slice = 1 << 20
    for start in range(0, count // 32, blocks_per_slice):
        n = min(blocks_per_slice, count // 32 - start)
        raw = np.frombuffer(f.read(34 * n), dtype=np.uint8).reshape(n, 34)
        scale = raw[:, :2].copy().view("<f2").astype(np.float32)
        out[32 * start:32 * (start + n)] = (raw[:, 2:].view(np.int8).astype(np.float32) * scale).reshape(-1)
    return out


def timed_ms(step):
    """Milliseconds of one step()."""
    t0 = time.perf_counter()
    step()
    return (time.perf_counter() - t0) * 1000.0


def set_threads(count):
    """The peer's "threads <count>": torch's thread count from now on."""
    torch.set_num_threads(int(count))
    return "ready"


def serve(handlers):
    """The command loop of a peer: one command a line on stdin, answered on
    stdout by handlers[<its first word>](<its other words>), or by
    set_threads for "threads <count>"; errors answer "error <text>"."""
    handlers = dict(handlers, threads=set_threads)
    with torch.no_grad():
        for line in sys.stdin:
            words = line.split()
            try:
                if words[0] not in handlers:
                    raise ValueError("unknown command " + words[0])
                print(handlers[words[0]](*words[1:]), flush=True)
            except Exception as e:  # the benchmark prints the answer
                print("error", str(e).replace("\n", " "), flush=True)


def serve_runs(step, setup):
    """The command loop of a peer set up from its own arguments, timed in
    turns with the benchmark (vx_bench::TorchPeer and paired_median_ms): one
    command a line on stdin, one answer a line on stdout.
      setup -> "ready <setup()>" (setup runs the warm-up)
      run   -> milliseconds of one step()
    Errors answer "error <text>"."""
    serve({"setup": lambda: "ready %s" % setup(), "run": lambda: timed_ms(step)})


def diff_line(first, path):
    """How far the array "ours" of the file is from the peer's output `first`."""
    ours = read_arrays(path)["ours"].reshape(first.shape)
    return "max |ours - torch| %.3g, max |torch| %.3g" % (float((ours - first).abs().max()), float(first.abs().max()))


def serve_steps(make_step):
    """The command loop of a peer timing one step of a network, run by the
    benchmark with the thread count as its argument (vx_bench::TorchPeer and
    time_step_against_peer): one command a line on stdin, one answer a line
    on stdout.
      load <file> <blocks>  -> "ready" after one warm-up step of
                               make_step(arrays of the file, blocks)
      run                   -> milliseconds of one step
      diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the
                               warm-up step against the array "ours" of the file
    Errors answer "error <text>"."""
    torch.set_num_threads(int(sys.argv[1]))
    state = {}

    def load(path, blocks):
        state["step"] = make_step(read_arrays(path), int(blocks))
        state["first"] = state["step"]()
        return "ready"

    serve({"load": load, "run": lambda: timed_ms(state["step"]), "diff": lambda path: diff_line(state["first"], path)})


def serve_named(make_runs):
    """The command loop of a peer timing several named runs in turns with the
    benchmark (vx_bench::TorchPeer and paired_median_ms with a run command),
    run with the thread count as its first argument: one command a line on
    stdin, one answer a line on stdout.
      load <file>         -> "ready <peak RSS MiB>" after make_runs(arrays of
                             the file) gave a dict of name -> callable and
                             each ran once (its output kept)
      run <name>          -> milliseconds of one call of that run
      diff <file> <name>  -> "max |ours - torch| <v>, max |torch| <v>" of that
                             run's kept output against the array "ours" of
                             the file
    Errors answer "error <text>"."""
    torch.set_num_threads(int(sys.argv[1]))
    state = {}

    def load(path):
        state["runs"] = make_runs(read_arrays(path))
        state["first"] = {name: run() for name, run in state["runs"].items()}
        return "ready %.1f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)

    serve({"load": load, "run": lambda name: timed_ms(state["runs"][name]),
           "diff": lambda path, name: diff_line(state["first"][name], path)})
