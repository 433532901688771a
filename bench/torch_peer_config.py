"""One line about the torch that a benchmark's peer runs in: its version, the
BLAS and oneDNN it was built with and the kind of CPU code it picks, and the
OpenVINO beside it (printed by the benchmark next to its figures)."""
import re
import sys

try:
    import torch
except Exception as e:  # the benchmark prints the line as it is
    print("no torch in %s (%s)" % (sys.executable, str(e).replace("\n", " ")))
    raise SystemExit


def found(pattern, text, default="?"):
    m = re.search(pattern, text)
    return m.group(1).strip() if m else default


config = torch.__config__.show()
blas = found(r"BLAS_INFO=([^,\s]+)", config)
mkl = found(r"Math Kernel Library Version ([\d.]+)", config, "")
onednn = found(r"MKL-DNN (v[\d.]+)", config, "") if torch.backends.mkldnn.is_available() else ""
capability = getattr(torch.backends.cpu, "get_cpu_capability", lambda: "?")()
try:
    import openvino
    second = "openvino " + openvino.get_version().split("-")[0]
except Exception:  # the OpenVINO rows then say it is not available
    second = "no openvino"
print("torch %s (%s): BLAS %s%s, oneDNN %s, CPU code %s; %s" % (
    torch.__version__, sys.executable, blas, " " + mkl if mkl else "", onednn or "none", capability, second))
