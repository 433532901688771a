#!/usr/bin/env python3
"""The README's and docs/'s examples as they stand, against the server executable.

- The demo of scripts/serve.sh (its model and configuration, written by the
  script's own lines) serves the curl commands of the README's section on
  generating an image, run by bash one by one; each answer shown under a
  command ("# ...", where "..." stands for any text) must match, and a command
  whose shown answer is one word is repeated until it prints it. The PNG the
  first example writes is read with PIL.
- docs/tiny_models.md: its command writes the sets, its configuration file
  serves them, its curl command is answered as shown, and every entry of the
  file makes a PNG of the size the page says.
- The scripts answer --help with their usage at once; the tiny-model script's
  names each set's files, the numpy it needs and the T5 file of the built-in
  tokenizer. The server's leaves out what a CPU-only image server does not use.
- Every option the README and docs/ name is one the server (or the tiny-model
  script) takes, every default the README gives a server key is the one
  --help states, and every default --help states for a key of the library's
  option list (docs/option_keys.md, checked against the code by the test
  suite) is the one that list gives.

Usage: test_docs_examples.py SERVER_BINARY SOURCE_DIR   (temporary files under $VX_TEST_TMPDIR)
"""
import base64
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from PIL import Image

SERVER = ""
ROOT = ""
SCRIPT = ""


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    """The text under a heading line up to the next heading of its level or above (lines in code
    blocks are no headings)."""
    level = len(heading.split(" ")[0])
    lines = text.splitlines()
    start = lines.index(heading)
    fenced = False
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("```"):
            fenced = not fenced
        m = re.match(r"(#+) ", lines[i])
        if not fenced and m and len(m.group(1)) <= level:
            return "\n".join(lines[start:i]) + "\n"
    return "\n".join(lines[start:]) + "\n"


def blocks(text, language):
    return re.findall(r"```%s\n(.*?)```" % language, text, re.S)


def commands(block):
    """(command, shown answer or None) of each command of a shell block: a command runs on over
    lines ending in a backslash and over an open single quote; the comment line after it, if any,
    is its answer."""
    out = []
    lines = block.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip() or line.startswith("#"):
            i += 1
            continue
        command = line
        while (command.endswith("\\") or command.count("'") % 2 == 1) and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        answer = None
        if i + 1 < len(lines) and lines[i + 1].startswith("# "):
            answer = lines[i + 1][2:]
            i += 1
        out.append((command, answer))
        i += 1
    return out


def matches(shown, output):
    pattern = ".*".join(re.escape(part) for part in shown.split("..."))
    return re.fullmatch(pattern, output.strip(), re.S) is not None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, path, body=None, headers=None, timeout=30):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Server:
    """A server process; `argv` runs in `cwd`; ready once its capabilities route answers."""

    def __init__(self, argv, cwd, port):
        self.port = port
        self.log = open(os.path.join(cwd, "server.log"), "wb")
        self.process = subprocess.Popen(argv, cwd=cwd, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        deadline = time.time() + 180
        while time.time() < deadline and self.process.poll() is None:
            try:
                if http(port, "/veltrix/v1/capabilities", timeout=5)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.5)
        self.stop()
        raise AssertionError("the server did not start: " + self.output())

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def wait(self, job_id, seconds=300):
        deadline = time.time() + seconds
        while time.time() < deadline:
            status, body = http(self.port, "/veltrix/v1/jobs/" + job_id)
            job = json.loads(body)
            if job.get("status") in ("completed", "failed", "cancelled"):
                return job
            time.sleep(0.5)
        raise AssertionError("job %s did not finish" % job_id)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def png_size(b64):
    image = Image.open(io.BytesIO(base64.b64decode(b64)))
    image.load()
    return image.format, image.size


class Examples(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("VX_TEST_TMPDIR") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="docs-examples-", dir=base)
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_commands(self, block, port, seconds=300):
        for command, shown in commands(block.replace("127.0.0.1:1234", "127.0.0.1:%d" % port)):
            deadline = time.time() + seconds
            while True:
                result = subprocess.run(["bash", "-c", command], cwd=self.dir, capture_output=True, text=True,
                                        timeout=120)
                self.assertEqual(result.returncode, 0, command + "\n" + result.stderr)
                one_word = shown is not None and re.fullmatch(r"\w+", shown)
                if shown is None or matches(shown, result.stdout) or not one_word or time.time() > deadline:
                    break
                time.sleep(0.5)
            if shown is not None:
                self.assertTrue(matches(shown, result.stdout),
                                "%s\nanswered %s\nshown as %s" % (command, result.stdout, shown))

    def test_readme_requests_on_the_demo_of_serve_sh(self):
        # serve.sh without its build step, with this build's server.
        script = read("scripts/serve.sh").splitlines()
        demo = []
        for line in script:
            if "scripts/build.sh" in line:
                continue
            if line.startswith("ROOT="):
                line = "ROOT=" + json.dumps(ROOT)
            if line.startswith("SERVER="):
                line = "SERVER=" + json.dumps(SERVER)
            demo.append(line)
        with open(os.path.join(self.dir, "serve-demo.sh"), "w") as f:
            f.write("\n".join(demo) + "\n")
        port = free_port()
        env_build = os.path.join(self.dir, "build")
        self.server = Server(["env", "BUILD_DIR=" + env_build, "bash", "serve-demo.sh", "--listen-port", str(port),
                              "--threads", "2"], self.dir, port)

        text = section(read("README.md"), "## Generating an image")
        shell = [b for b in blocks(text, "sh") if "curl" in b]
        self.assertGreaterEqual(len(shell), 4, "the README's curl examples were not found")
        for block in shell:
            self.run_commands(block, port)
        with open(os.path.join(self.dir, "out.png"), "rb") as f:
            self.assertEqual(png_size(base64.b64encode(f.read())), ("PNG", (256, 256)))

        # The defaults of the request-key tables: the capabilities' default request where it holds one,
        # else the library key's default.
        defaults = json.loads(http(port, "/veltrix/v1/capabilities")[1])["defaults"]
        library = option_key_defaults()
        checked = 0
        for path, stated in readme_request_defaults():
            shown = defaults
            for part in path.split("."):
                shown = shown.get(part) if isinstance(shown, dict) else None
            key = (path.replace("sample_params.", "sample.").replace("vae_tiling_params.", "vae_tiling.")
                   .replace("sample_steps", "steps").replace("sample_method", "method"))
            if shown is None and key not in library:
                continue
            checked += 1
            with self.subTest(key=path):
                actual = library[key] if shown is None else json.dumps(shown).strip('"')
                self.assertTrue(same_value(stated, actual), "%s: the README says %s, the code %s" % (path, stated, actual))
        self.assertGreaterEqual(checked, 20)

    def test_tiny_models_page(self):
        page = read("docs/tiny_models.md")
        make = [b for b in blocks(page, "sh") if "make_tiny_models.py" in b and "tiny " in b]
        self.assertEqual(len(make), 2, "the page's commands were not found")
        for block in make:
            command = block.replace("scripts/make_tiny_models.py", SCRIPT)
            result = subprocess.run(["bash", "-c", command], cwd=self.dir, capture_output=True, text=True,
                                    timeout=900)
            self.assertEqual(result.returncode, 0, result.stderr)
        configs = [b for b in blocks(page, "json")]
        self.assertEqual(len(configs), 1)
        config = json.loads(configs[0])
        with open(os.path.join(self.dir, "tiny", "config.json"), "w") as f:
            f.write(configs[0])
        start = "cd tiny && ../build/examples/brelvik-server/brelvik-server --config config.json\n"
        self.assertIn(start, blocks(page, "sh"))
        port = free_port()
        self.server = Server([SERVER, "--config", "config.json", "--listen-port", str(port), "--threads", "2"],
                             os.path.join(self.dir, "tiny"), port)
        curl = [b for b in blocks(page, "sh") if "curl" in b]
        self.assertEqual(len(curl), 1)
        self.run_commands(curl[0], port)
        job = self.server.wait("tiny-flux")
        self.assertEqual(job["status"], "completed", json.dumps(job)[:2000])

        for entry in config["models"]:
            name = entry["name"]
            with self.subTest(entry=name):
                body = {"prompt": "a lighthouse", "model-name": name, "width": 64, "height": 64, "seed": 1,
                        "sample_params": {"sample_steps": 2}}
                status, answer = http(port, "/veltrix/v1/img_gen", json.dumps(body).encode(),
                                      {"Brelvik-Request-ID": "entry-" + name})
                self.assertEqual(status, 202, answer)
                job = self.server.wait("entry-" + name)
                self.assertEqual(job["status"], "completed", json.dumps(job)[:2000])
                side = 512 if name == "minit2i" else 64
                if side != 64:
                    self.assertEqual(job.get("warnings"), ["the size width 64 x height 64 was generated as %d x %d, "
                                                           "the nearest size this model generates" % (side, side)])
                else:
                    self.assertNotIn("warnings", job)
                self.assertEqual(png_size(job["result"]["images"][0]["b64_json"]), ("PNG", (side, side)))


def readme_request_defaults():
    """(key path, default) of the rows of the README's request-key tables whose Default cell is a plain
    value: a number, true or false, or a quoted text."""
    out = []
    prefix = ""
    for line in section(read("README.md"), "### Request keys").splitlines():
        if line.startswith('"sample_params":'):
            prefix = "sample_params."
        elif line.startswith('"hires"'):
            prefix = "hires."
        cells = [c.strip() for c in line.split("|")]
        if len(cells) < 5 or not re.fullmatch(r'"[a-z_]+"', cells[1]):
            continue
        value = cells[3].split(" ")[0]
        if re.fullmatch(r'-?\d+(\.\d+)?|true|false', value) or re.fullmatch(r'"[^"]*"', cells[3]):
            out.append((prefix + cells[1].strip('"'), value.strip('"')))
    return out


def usage(argv):
    result = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout


def help_rows(text):
    """option -> its help text (joined over wrapped lines) of a two-column usage."""
    rows = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"^\s+((?:-\w, )?(--[\w-]+))(?: <\w+>)?\s{2,}(.*)$", line)
        if m:
            current = m.group(2)
            rows[current] = m.group(3).strip()
        elif current and re.match(r"^\s{20,}\S", line):
            rows[current] += " " + line.strip()
        else:
            m = re.match(r"^\s+(-\w, )?(--[\w-]+)\s*$", line)
            current = m.group(2) if m else None
            if current:
                rows[current] = ""
    return rows


def stated_default(text):
    m = re.search(r"\(default: ([^;,)\s]+)", text) or re.search(r"; default: ([^;,)\s]+)", text)
    return m.group(1) if m else None


def option_key_defaults():
    """key -> default of docs/option_keys.md (the first backticked value of its Default column)."""
    out = {}
    for line in read("docs/option_keys.md").splitlines():
        cells = [c.strip() for c in line.split("|")]
        if len(cells) > 4 and cells[1].startswith("`"):
            m = re.match(r"`([^`]*)`", cells[3])
            if m:
                out[cells[1].strip("`")] = m.group(1)
    return out


def same_value(a, b):
    words = {"on": "true", "off": "false"}
    try:
        return abs(float(a) - float(b)) <= 1e-6 * max(1.0, abs(float(a)))
    except ValueError:
        return words.get(a.lower(), a.lower()) == words.get(b.lower(), b.lower())


class OptionsAndDefaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        status, text = usage([SERVER])
        assert status == 0, "the server's --help failed"
        cls.server_help = help_rows(text)
        status, text = usage(["/usr/bin/python3", SCRIPT])
        assert status == 0, "the tiny-model script's --help failed"
        cls.script_options = set(re.findall(r"(--[\w-]+)", text))

    def accepted_by_server(self, option):
        # Given before --help, an option the server knows lets the usage answer with status 0.
        for argv in ([SERVER, option, "1", "--help"], [SERVER, option, "--help"]):
            if subprocess.run(argv, capture_output=True, timeout=60).returncode == 0:
                return True
        return False

    def test_every_option_the_documents_name_exists(self):
        documents = ["README.md"] + ["docs/" + n for n in sorted(os.listdir(os.path.join(ROOT, "docs")))]
        for document in documents:
            # The build tools' own options (cmake --install, pkg-config --libs) are theirs.
            ours = "\n".join(line for line in read(document).splitlines()
                             if "cmake " not in line and "pkg-config" not in line)
            for option in sorted(set(re.findall(r"(?<![\w-])(--[a-z][\w-]*)", ours))):
                with self.subTest(document=document, option=option):
                    if option in self.server_help or option in self.script_options or option == "--config":
                        continue
                    self.assertTrue(self.accepted_by_server(option), option + " is taken by nothing")

    def test_the_scripts_answer_help_with_their_usage(self):
        # Within seconds: a script that ran its job instead would build or test for many minutes.
        for argv in (["bash", "scripts/test.sh"], ["bash", "scripts/bench.sh"],
                     ["/usr/bin/python3", "scripts/check_layers.py"],
                     ["/usr/bin/python3", "scripts/check_family_knowledge.py"],
                     ["/usr/bin/python3", "scripts/make_tiny_models.py"]):
            with self.subTest(script=argv[1]):
                process = subprocess.Popen(argv + ["--help"], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           stdin=subprocess.DEVNULL, text=True, start_new_session=True)
                try:
                    out, err = process.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, 9)  # the script and whatever it started
                    process.communicate()
                    self.fail(argv[1] + " --help ran on instead of printing its usage")
                self.assertEqual(process.returncode, 0, err)
                self.assertRegex(out, r"(?i)usage")
        tiny = usage(["/usr/bin/python3", SCRIPT])[1]
        for text in ("numpy", "/usr/bin/python3", "t5-released", "tiny-t5-released.safetensors",
                     "docs/tiny_models.md"):
            self.assertIn(text, tiny)
        # Each set with the files it writes, as the page names them.
        self.assertRegex(tiny, r"\n  flux +tiny-flux\.safetensors, tiny-t5\.safetensors, tiny-flux-vae\.safetensors")

    def test_help_leaves_out_what_a_cpu_only_image_server_does_not_use(self):
        text = usage([SERVER])[1]
        for word in ("cuda0", "vulkan", "VRAM to", "SageAttention", "sd-webui", "comfyui", "--rpc-servers",
                     "--split-mode", "--offload-to-cpu", "--clip-on-cpu", "--video-frames", "--fps", "--end-img",
                     "--control-video", "--ref-video", "--moe-boundary", "--high-noise-steps", "--high-noise-cfg-scale"):
            self.assertFalse(word in text, word + " is in the usage")
        # Still taken, so that a configuration written for another build starts.
        for option in ("--offload-to-cpu", "--fps", "--high-noise-steps", "--rpc-servers"):
            self.assertTrue(self.accepted_by_server(option), option)

    def test_the_readme_gives_the_server_keys_the_defaults_of_help(self):
        text = read("README.md")
        found = 0
        for key, number in re.findall(r'"([a-z]+(?:-[a-z0-9]+)+)"[^"()]*\((\d+)[;)]', text):
            option = "--" + key
            if option not in self.server_help:
                continue
            found += 1
            with self.subTest(key=key):
                self.assertEqual(stated_default(self.server_help[option]), number, self.server_help[option])
        self.assertGreaterEqual(found, 6)

    def test_help_defaults_of_library_keys_are_the_library_defaults(self):
        library = option_key_defaults()
        aliases = {"--conv-direct": "conv_direct_mode", "--flash-attn": "flash_attn_mode", "--rng": "rng_type", "--sampler-rng": "sampler_rng_type", "--steps": "sample.steps",
                   "--cfg-scale": "sample.guidance.txt_cfg", "--guidance": "sample.guidance.distilled_guidance"}
        checked = 0
        for option, text in sorted(self.server_help.items()):
            default = stated_default(text)
            key = aliases.get(option, option[2:].replace("-", "_"))
            if default is None or key not in library:
                continue
            checked += 1
            with self.subTest(option=option):
                self.assertTrue(same_value(default, library[key]),
                                "%s states %s, the library's %s is %s" % (option, default, key, library[key]))
        self.assertGreaterEqual(checked, 8)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    ROOT = os.path.abspath(sys.argv[2])
    SCRIPT = os.path.join(ROOT, "scripts", "make_tiny_models.py")
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
