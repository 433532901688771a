#!/usr/bin/env python3
"""Writes tiny random-weight model files for tests, benchmarks and demos.

  make_tiny_models.py --out DIR [--seed N] [family options] FAMILY...
  make_tiny_models.py released --out DIR FAMILY

The sets are written by the package tiny_models/ beside this script: its
__init__.py tells how it is laid out, each family's module what its sets hold.
--help lists every set with the files it writes, and the options."""
import sys

sys.dont_write_bytecode = True  # no compiled files in the source tree

from tiny_models.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
