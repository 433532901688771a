"""Writes tiny random-weight model files for tests, benchmarks and demos.

The package behind scripts/make_tiny_models.py, the one script of the
repository that makes such files. Files are deterministic: the same family,
options and seed give the same bytes. Needs only numpy.

  writer.py        tensor sets (values drawn as the tensors are added) and the
                   files they are written to: safetensors, GGUF, JSON
  layers.py        the linear, convolution and norm layers every builder takes
  encoders.py      the text encoders and tokenizer descriptions of several
                   families, and text encoders at their released sizes
  autoencoders.py  the KL and Wan autoencoders of several families
  <family>.py      one module a family, named as its record file in
                   src/families/ (sd.py, flux.py, wan.py, minimax_h3.py, ...),
                   and upscaler.py and detector.py for the image upscalers and
                   the object detector: its docstring says what each of its
                   sets holds, SETS maps a set's name to its writer, FILES
                   names the files each set writes, RELEASED holds the builders
                   of the family's released sizes
  cli.py           the command line: the options, the check of what a set
                   wrote against FILES, `make_tiny_models.py released`

A new family is a module of its own, named in MODULES of cli.py, with its
options in cli.py's parser. What several families take goes into the shared
modules; a family built on another's network (longcat on the Flux transformer)
imports it from that family's module.

Weights: uniform in +-1/sqrt(fan-in) for matrices and kernels, normalisation
weights 1 +- 0.1, other vectors +- 0.1; drawn from numpy's PCG64 generator
seeded with --seed (plus a set's offset), tensor by tensor in the order they
are written.
"""
