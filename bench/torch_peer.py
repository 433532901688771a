"""Reads the data files that the benchmarks write for their torch peers
(bench/bench_torch_peer.h): records of u32 name length, name, u32 rank, rank
x i64 shape (outermost first) and float32 values, into a dict of tensors; a
rank with its top bit set marks a record of raw Q8_0 blocks. Serves the
peers' command loops, under torch.inference_mode() as torch's users run
their networks, telling which attention kernels torch ran, and runs a
peer's computation converted to OpenVINO as a second anchor."""
import collections
import contextlib
import os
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


# The kernels behind torch.nn.functional.scaled_dot_product_attention on
# the CPU, by the names the profiler gives them.
SDPA = "aten::scaled_dot_product_attention"
SDPA_KERNELS = {
    "aten::_scaled_dot_product_flash_attention_for_cpu": "the flash attention CPU kernel",
    "aten::_scaled_dot_product_attention_math": "the math path (unfused)",
    "aten::_scaled_dot_product_fused_attention_overrideable": "a fused kernel of the back-end",
}
attention_calls = collections.Counter()


@contextlib.contextmanager
def quiet_stderr():
    """The profiler's own start and stop lines kept off the benchmark's output."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def profiled(fn, *args):
    """fn(*args), counting the attention calls and kernels it ran (attention_calls)."""
    profile = torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU])
    with quiet_stderr():
        profile.start()
    try:
        return fn(*args)
    finally:
        with quiet_stderr():
            profile.stop()
            for event in profile.key_averages():
                if event.key == SDPA or event.key in SDPA_KERNELS:
                    attention_calls[event.key] += event.count


def attention_line():
    """The answer to "attention": which attention torch ran in the set-up
    commands (each runs the peer's computation once)."""
    calls = attention_calls[SDPA]
    if calls == 0:
        return "no torch.nn.functional.scaled_dot_product_attention call (no attention in this computation)"
    kernels = ["%s %d" % (SDPA_KERNELS[k], attention_calls[k]) for k in SDPA_KERNELS if attention_calls[k]]
    return "torch.nn.functional.scaled_dot_product_attention, %d calls: %s" % (
        calls, ", ".join(kernels) if kernels else "kernel not seen")


# Commands that run the peer's computation without profiling it: the
# timed runs and the cheap questions.
UNPROFILED = {"run", "run_openvino", "threads", "attention", "diff", "openvino"}


def serve(handlers, openvino=None):
    """The command loop of a peer: one command a line on stdin, answered on
    stdout by handlers[<its first word>](<its other words>), by set_threads
    for "threads <count>", or by attention_line for "attention"; errors
    answer "error <text>". Every command but the timed runs and the
    questions is profiled for the attention it runs. With `openvino` (a
    function giving a callable of the peer's computation converted and what
    runs, as openvino_run does), "openvino" converts the computation and
    answers "ready <what runs>", and "run_openvino" answers the
    milliseconds of one run of it."""
    handlers = dict(handlers, threads=set_threads, attention=attention_line)
    if openvino is not None:
        state = {}

        def convert():
            state.clear()  # the previous conversion's memory first
            state["run"], what = openvino()
            return "ready " + what

        handlers.update(openvino=convert, run_openvino=lambda: timed_ms(state["run"]))
    with torch.inference_mode():
        for line in sys.stdin:
            words = line.split()
            try:
                if words[0] not in handlers:
                    raise ValueError("unknown command " + words[0])
                handler = handlers[words[0]]
                answer = handler(*words[1:]) if words[0] in UNPROFILED else profiled(handler, *words[1:])
                print(answer, flush=True)
            except Exception as e:  # the benchmark prints the answer
                print("error", str(e).replace("\n", " "), flush=True)


def openvino_compiled(fn, inputs):
    """fn(*inputs) as a user of OpenVINO runs the same torch code: exported
    with torch.export, converted by openvino.convert_model and compiled for
    the CPU with torch's thread count, F32 precision and the latency hint.
    Returns a callable of inputs of the same shapes giving fn's (first)
    output as a tensor, warmed up by one run on `inputs`, and a line telling
    the version, the settings and the kind of node each attention became."""
    import openvino as ov

    class Computation(torch.nn.Module):
        def forward(self, *xs):
            return fn(*xs)

    inputs = tuple(inputs)
    threads = torch.get_num_threads()
    module = fn if isinstance(fn, torch.nn.Module) else Computation()
    model = ov.convert_model(torch.export.export(module, inputs))
    attention = {op.get_friendly_name() for op in model.get_ordered_ops()
                 if op.get_type_name() == "ScaledDotProductAttention"}
    compiled = ov.Core().compile_model(model, "CPU", {
        "INFERENCE_NUM_THREADS": threads, "INFERENCE_PRECISION_HINT": "f32", "PERFORMANCE_HINT": "LATENCY"})
    del model
    kinds = collections.Counter()
    for op in compiled.get_runtime_model().get_ordered_ops():
        info = op.get_rt_info()
        names = set(info["originalLayersNames"].astype(str).split(",")) if "originalLayersNames" in info else set()
        kinds.update([info["layerType"].astype(str)] * len(names & attention))
    request = compiled.create_infer_request()

    def call(*xs):
        return torch.from_numpy(request.infer([x.numpy() for x in xs], share_inputs=True)[0])

    call(*inputs)
    what = "openvino %s, CPU, %d threads, f32, latency hint; %s" % (
        ov.get_version().split("-")[0], threads,
        "attention: %d ScaledDotProductAttention ops, run as %s" % (
            len(attention), ", ".join("%s %d" % kv for kv in sorted(kinds.items())) or "?")
        if attention else "no attention op")
    return call, what


def openvino_run(fn, inputs):
    """openvino_compiled of fn on `inputs`: a callable of no arguments that
    runs the conversion on them, and what runs."""
    call, what = openvino_compiled(fn, inputs)
    return (lambda: call(*inputs)), what


def serve_runs(step, setup, openvino=None):
    """The command loop of a peer set up from its own arguments, timed in
    turns with the benchmark (vx_bench::TorchPeer and paired_median_ms): one
    command a line on stdin, one answer a line on stdout.
      setup        -> "ready <setup()>" (setup runs the warm-up)
      run          -> milliseconds of one step()
      openvino     -> "ready <what runs>" after converting the computation
                      (openvino(), as openvino_run, when given)
      run_openvino -> milliseconds of one run of the conversion
    Errors answer "error <text>"."""
    serve({"setup": lambda: "ready %s" % setup(), "run": lambda: timed_ms(step)}, openvino)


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
                               make_step(arrays of the file, blocks): a
                               callable, or a function and the tuple of
                               its inputs (which OpenVINO then gets as
                               inputs, its other tensors as constants)
      run                   -> milliseconds of one step
      diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the
                               warm-up step against the array "ours" of the file
      openvino              -> "ready <what runs>" after converting a step
                               given with its inputs (openvino_run)
      run_openvino          -> milliseconds of one run of the conversion
    Errors answer "error <text>"."""
    torch.set_num_threads(int(sys.argv[1]))
    state = {}

    def load(path, blocks):
        step = make_step(read_arrays(path), int(blocks))
        state["fn"], state["inputs"] = step if isinstance(step, tuple) else (step, None)
        state["step"] = lambda: state["fn"](*(state["inputs"] or ()))
        state["first"] = state["step"]()
        return "ready"

    def openvino():
        if state.get("inputs") is None:
            raise ValueError("this peer's step has no OpenVINO conversion")
        return openvino_run(state["fn"], state["inputs"])

    serve({"load": load, "run": lambda: timed_ms(state["step"]), "diff": lambda path: diff_line(state["first"], path)},
          openvino)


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
