# The peer of bench_cond_cache: SHA-256 throughput of Python's hashlib (the
# system's OpenSSL) over the same byte count, median of several runs, in MB/s.
import hashlib
import statistics
import sys
import time

size = int(sys.argv[1])
data = bytes((i * 31 + 7) & 255 for i in range(256)) * (size // 256 + 1)
data = data[:size]
hashlib.sha256(data).digest()
times = []
for _ in range(9):
    t0 = time.perf_counter()
    hashlib.sha256(data).digest()
    times.append(time.perf_counter() - t0)
print("%.1f" % (size / statistics.median(times) / 1e6))
