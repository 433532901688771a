#!/usr/bin/env python3
"""Fetches one released file from the model hub into the standard hub cache.

    hub_fetch.py REPOSITORY REVISION FILE SHA256

REVISION is a commit id (a pin, not a branch). The file lands where the hub's
own client keeps it (HF_HUB_CACHE, else HF_HOME/hub, else
~/.cache/huggingface/hub: models--ORG--NAME/blobs/ETAG with the snapshot
link snapshots/REVISION/FILE), so a second call, or a client that knows the
cache, reads it without a download. The content is checked against SHA256
before it is kept. Prints the snapshot path on success; on failure prints one
line naming what failed and exits with 1.

The hub's own variables are honoured: HF_ENDPOINT, HF_TOKEN (never printed),
HF_HUB_OFFLINE, HF_HUB_DOWNLOAD_TIMEOUT, HF_HUB_ETAG_TIMEOUT.
"""
import hashlib
import os
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request


def cache_root():
    if os.environ.get("HF_HUB_CACHE"):
        return os.environ["HF_HUB_CACHE"]
    if os.environ.get("HF_HOME"):
        return os.path.join(os.environ["HF_HOME"], "hub")
    xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(xdg, "huggingface", "hub")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def timeout(name, default):
    try:
        value = float(os.environ.get(name, default))
    except ValueError:
        value = default
    # The hub's client takes very large values for "no limit"; urllib wants a sane number.
    return min(value, 3600.0)


def request(url, method):
    req = urllib.request.Request(url, method=method)
    req.add_header("User-Agent", "veltrix-hub-fetch/1")
    token = os.environ.get("HF_TOKEN")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    return req


def fetch(repo, revision, filename, want_sha):
    repo_dir = os.path.join(cache_root(), "models--" + repo.replace("/", "--"))
    snapshot = os.path.join(repo_dir, "snapshots", revision, filename)
    if os.path.isfile(snapshot) and sha256_of(snapshot) == want_sha:
        return snapshot
    if os.environ.get("HF_HUB_OFFLINE", "0") not in ("", "0", "false", "False"):
        raise RuntimeError(f"{repo}@{revision}/{filename} is not in the hub cache {cache_root()} "
                           "and HF_HUB_OFFLINE is set")

    endpoint = os.environ.get("HF_ENDPOINT", "https://huggingface.co").rstrip("/")
    url = "{}/{}/resolve/{}/{}".format(endpoint, repo, revision, urllib.parse.quote(filename))

    try:
        with urllib.request.urlopen(request(url, "HEAD"), timeout=timeout("HF_HUB_ETAG_TIMEOUT", 30)) as head:
            etag = head.headers.get("X-Linked-Etag") or head.headers.get("ETag") or ""
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"the hub answered {e.code} for {repo}@{revision}/{filename} ({url})")
    except (urllib.error.URLError, OSError) as e:
        raise RuntimeError(f"the hub at {endpoint} cannot be reached for {repo}/{filename}: {e}")
    etag = etag.strip()
    if etag.startswith("W/"):
        etag = etag[2:]
    etag = etag.strip('"') or want_sha

    blobs = os.path.join(repo_dir, "blobs")
    os.makedirs(blobs, exist_ok=True)
    blob = os.path.join(blobs, etag)
    if not (os.path.isfile(blob) and sha256_of(blob) == want_sha):
        fd, partial = tempfile.mkstemp(prefix=etag + ".", suffix=".incomplete", dir=blobs)
        digest = hashlib.sha256()
        try:
            with os.fdopen(fd, "wb") as out, urllib.request.urlopen(
                    request(url, "GET"), timeout=timeout("HF_HUB_DOWNLOAD_TIMEOUT", 60)) as body:
                for block in iter(lambda: body.read(1 << 20), b""):
                    digest.update(block)
                    out.write(block)
            got = digest.hexdigest()
            if got != want_sha:
                raise RuntimeError(f"{repo}@{revision}/{filename} has sha256 {got}, pinned {want_sha}")
            os.chmod(partial, 0o644)
            os.replace(partial, blob)
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"the hub answered {e.code} for {repo}@{revision}/{filename} ({url})")
        except (urllib.error.URLError, OSError) as e:
            raise RuntimeError(f"downloading {repo}/{filename} from {endpoint} failed: {e}")
        finally:
            if os.path.exists(partial):
                os.unlink(partial)

    os.makedirs(os.path.dirname(snapshot), exist_ok=True)
    target = os.path.relpath(blob, os.path.dirname(snapshot))
    link_tmp = snapshot + ".link-" + str(os.getpid())
    os.symlink(target, link_tmp)
    os.replace(link_tmp, snapshot)
    return snapshot


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    _, repo, revision, filename, want_sha = argv
    try:
        print(fetch(repo, revision, filename, want_sha.lower()))
    except RuntimeError as e:
        print("hub_fetch: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
