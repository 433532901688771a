# The peer of bench_cond_cache: SHA-256 of Python's hashlib (the system's
# OpenSSL) over the same byte count, timed in turns with the benchmark
# (torch_peer.serve_runs: "setup", then "run" times one hash).
# Arguments: threads (unused), byte count.
import os
import sys
import hashlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_runs  # noqa: E402

size = int(sys.argv[2])
data = bytes((i * 31 + 7) & 255 for i in range(256)) * (size // 256 + 1)
data = data[:size]


def setup():
    hashlib.sha256(data).digest()
    return ""


serve_runs(lambda: hashlib.sha256(data).digest(), setup)
