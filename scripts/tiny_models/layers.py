"""The layers the builders of every family share: linear, convolution and norm weights, and a few
blocks several families have (a routed expert MLP, a vocoder activation, a split fused projection).
"""


def linear(ts, p, fin, fout, bias=True):
    ts.add(p + ".weight", (fout, fin))
    if bias:
        ts.add(p + ".bias", (fout,))


def conv(ts, p, cin, cout, k):
    ts.add(p + ".weight", (cout, cin, k, k))
    ts.add(p + ".bias", (cout,))


def norm(ts, p, c):
    ts.add(p + ".weight", (c,))
    ts.add(p + ".bias", (c,))


def routed_mlp(ts, m, width, expert, experts, routers):
    """A mixture-of-experts feed-forward layer: the routers, the stacked experts and one shared expert."""
    for router in routers:
        ts.add("%s.%s.weight" % (m, router), (experts, width))
        ts.add("%s.%s.expert_bias" % (m, router), (experts,))
    ts.add(m + ".experts.gate_proj.weight", (experts, expert, width))
    ts.add(m + ".experts.up_proj.weight", (experts, expert, width))
    ts.add(m + ".experts.down_proj.weight", (experts, width, expert))
    linear(ts, m + ".shared_experts.gate_proj", width, expert, False)
    linear(ts, m + ".shared_experts.up_proj", width, expert, False)
    linear(ts, m + ".shared_experts.down_proj", expert, width, False)


def split_qkv(name, v, fused, parts):
    """The (name, tensor) pairs of a tensor whose name ends in `fused`: a fused query/key/value
    weight split by rows into three, the ending replaced by `parts` % "q", "k" and "v"; any other
    tensor as it is."""
    if not name.endswith(fused):
        return [(name, v)]
    rows = v.shape[0] // 3
    return [(name[:-len(fused)] + parts % n, v[i * rows:(i + 1) * rows]) for i, n in enumerate("qkv")]


def conv3d(ts, p, cin, cout, k=3):
    kt, kh, kw = k if isinstance(k, tuple) else (k, k, k)
    ts.add(p + ".weight", (cout, cin, kt, kh, kw))
    ts.add(p + ".bias", (cout,))


def vocoder_activation(ts, p, c):
    """A vocoder's anti-aliased activation: its `c` alphas and betas and the 12-tap resampling filters."""
    ts.add(p + ".act.alpha", (c,))
    ts.add(p + ".act.beta", (c,))
    ts.add(p + ".upsample.filter", (1, 1, 12))
    ts.add(p + ".downsample.lowpass.filter", (1, 1, 12))
