"""Tensor sets and the files they are written to.

A TensorSet draws each tensor's values as it is added, so a set's bytes follow from its seed and
the order of its tensors: builders add them in file order. Weights: uniform in +-1/sqrt(fan-in)
for matrices and kernels, normalisation weights 1 +- 0.1, other vectors +- 0.1; drawn from
numpy's PCG64 generator seeded with the set's seed, tensor by tensor. A ShapeSet takes the same
builders for names and shapes only (the released sizes), a SetTensors starts from zeros set by hand.
Files: safetensors (F16), GGUF (F16, F32 and random q2_K / q4_0 blocks), JSON descriptions.
"""
import json
import os
import struct

import numpy as np


class TensorSet:
    """Named tensors in write order, with their values drawn as they are added."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.tensors = []

    def add(self, name, shape):
        shape = tuple(int(s) for s in shape)
        if len(shape) >= 2:
            a = 1.0 / np.sqrt(float(np.prod(shape[1:])))
            v = self.rng.uniform(-a, a, size=shape)
        elif ("norm" in name and name.endswith(".weight")) or name.endswith(".gamma"):
            v = 1.0 + self.rng.uniform(-0.1, 0.1, size=shape)
        else:
            v = self.rng.uniform(-0.1, 0.1, size=shape)
        self.tensors.append((name, v.astype(np.float16)))

    def write_safetensors(self, path, metadata=None):
        header, offset = {}, 0
        if metadata:
            header["__metadata__"] = metadata
        for name, v in self.tensors:
            header[name] = {"dtype": "F16", "shape": list(v.shape), "data_offsets": [offset, offset + v.nbytes]}
            offset += v.nbytes
        text = json.dumps(header, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 8)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)))
            f.write(text)
            for _, v in self.tensors:
                f.write(np.ascontiguousarray(v).astype("<f2").tobytes())


def scaled(v, factor):
    """An F16 tensor times `factor`, computed in float64 and stored as F16 again."""
    return (v.astype(np.float64) * factor).astype(np.float16)


class ShapeSet:
    """Names and shapes of a tensor set in write order, without drawing values; a builder's own
    (name, array) entries count by their shape."""

    def __init__(self):
        self.tensors = []

    def add(self, name, shape):
        self.tensors.append((name, tuple(int(s) for s in shape)))

    def shapes(self):
        return [(n, tuple(v.shape) if hasattr(v, "shape") else v) for n, v in self.tensors]


# Component prefixes that stand-alone files (an autoencoder, a text encoder) do not carry.
STANDALONE_PREFIXES = ("first_stage_model.", "text_encoders.t5xxl.transformer.")


def standalone_name(name):
    """`name` without the component prefixes of stand-alone files."""
    for prefix in STANDALONE_PREFIXES:
        name = name[len(prefix):] if name.startswith(prefix) else name
    return name


def renamed(rename):
    """The conversion of a tensor list that renames each tensor by `rename`."""
    return lambda tensors: [(rename(n), v) for n, v in tensors]


def write_sets(args, sets, copies=()):
    """Writes each (name, seed, make) as DIR/<name>.safetensors, without the component prefixes of
    stand-alone files; `copies` holds (name, copy name, convert): the same tensors again, as
    `convert` turns the list of (name, tensor) pairs (other names, split tensors)."""
    copies = {name: (other, convert) for name, other, convert in copies}
    paths = []
    for name, seed, make in sets:
        ts = TensorSet(seed)
        make(ts)
        ts.tensors = [(standalone_name(n), v) for n, v in ts.tensors]
        for out, convert in [(name, None)] + ([copies[name]] if name in copies else []):
            if convert is not None:
                ts.tensors = convert(ts.tensors)
            path = os.path.join(args.out, out + ".safetensors")
            ts.write_safetensors(path, {"format": "pt"})
            paths.append(path)
    return "\n".join(paths)


def write_json(args, name, value, compact=True):
    """Writes `value` as DIR/<name> and returns its path."""
    path = os.path.join(args.out, name)
    with open(path, "w", encoding="utf-8") as f:
        if compact:
            json.dump(value, f, ensure_ascii=False, separators=(",", ":"))
        else:
            json.dump(value, f, ensure_ascii=False)
    return path


def set_values(ts, name, values):
    """Replaces the drawn values of `name` (keeping its place and the generator's state)."""
    if isinstance(ts, ShapeSet):  # shapes only: nothing drawn to replace
        return
    ts.tensors = [(n, np.asarray(values, dtype=np.float16).reshape(v.shape) if n == name else v)
                  for n, v in ts.tensors]


def write_gguf(path, tensors, alignment=32):
    """A GGUF (version 3) file of (name, F32 or F16 array) pairs without metadata; array axes in
    numpy order (the file's extents are reversed)."""
    types = {np.dtype("float32"): 0, np.dtype("float16"): 1}
    return write_gguf_data(path, [(name, tuple(reversed(v.shape)), types[v.dtype],
                                   np.ascontiguousarray(v).astype(v.dtype.newbyteorder("<")).tobytes())
                                  for name, v in tensors], alignment)


def write_gguf_data(path, entries, alignment=32):
    """A GGUF (version 3) file without metadata of (name, extents innermost first, type id, stored
    bytes) entries."""
    text = lambda v: struct.pack("<Q", len(v.encode())) + v.encode()
    head = b"GGUF" + struct.pack("<IQQ", 3, len(entries), 0)
    offset, pads = 0, []
    for name, ne, kind, data in entries:
        head += text(name) + struct.pack("<I", len(ne)) + struct.pack("<%dQ" % len(ne), *ne)
        head += struct.pack("<IQ", kind, offset)
        pads.append(b"\0" * (-len(data) % alignment))
        offset += len(data) + len(pads[-1])
    with open(path, "wb") as f:
        f.write(head + b"\0" * (-len(head) % alignment))
        for (_, _, _, data), pad in zip(entries, pads):
            f.write(data)
            f.write(pad)
    return path


Q4_0 = 2  # the tensor library's type id of 4-bit blocks: an F16 scale d, then 32 nibbles (value (q - 8) d)


Q4_0_SCALE = 2.0 ** -7


Q2_K = 10  # 256 values a block: 16 scale bytes (scale and minimum nibbles), 64 bytes of 2-bit quants, F16 d, dmin


Q2_K_SCALE = 2.0 ** -9


def q2_k_random(rng, rows, cols):
    """Stored bytes of a (rows, cols) q2_K tensor: random scale and quant bytes, every block's d and
    dmin Q2_K_SCALE."""
    blocks = np.empty((rows * (cols // 256), 84), dtype=np.uint8)
    blocks[:, :80] = rng.integers(0, 256, size=(blocks.shape[0], 80), dtype=np.uint8)
    blocks[:, 80:] = np.frombuffer(np.array([Q2_K_SCALE] * 2, dtype="<f2").tobytes(), dtype=np.uint8)
    return blocks.tobytes()


def q4_0_random(rng, rows, cols):
    """Stored bytes of a (rows, cols) q4_0 tensor: random nibbles, every block's scale Q4_0_SCALE."""
    blocks = np.empty((rows * (cols // 32), 18), dtype=np.uint8)
    blocks[:, :2] = np.frombuffer(np.float16(Q4_0_SCALE).astype("<f2").tobytes(), dtype=np.uint8)
    blocks[:, 2:] = rng.integers(0, 256, size=(blocks.shape[0], 16), dtype=np.uint8)
    return blocks.tobytes()


class SetTensors:
    """A tensor set whose values are zeros until set by hand (no generator)."""

    def __init__(self):
        self.tensors = []

    def add(self, name, shape):
        self.tensors.append((name, np.zeros(tuple(int(s) for s in shape), dtype=np.float16)))

    def get(self, name):
        return next(v for n, v in self.tensors if n == name)

    write_safetensors = TensorSet.write_safetensors
