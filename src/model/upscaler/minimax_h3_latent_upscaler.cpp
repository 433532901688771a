/*
 * Rebuilds an upscaling network from a checkpoint's tensor names and shapes, then runs it on
 * 24-channel video latents. Detection yields a config with ascending block lists; the network
 * registers one block per index under the checkpoint's own names, and the chain loop later finds
 * the blocks by those same names. The runner holds config and network together and leaves the
 * network null when the config is refused, which its other methods test for. A compute call checks
 * the input, normalises it, runs stage A, resizes the features on the host, runs stage B and
 * undoes the normalisation. The two stages are separate graphs, so only host tensors pass between
 * them.
 */
#include "model/upscaler/minimax_h3_latent_upscaler.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/tensor/interpolate.h"
#include "model/upscaler/upscaler_common.h"
#include "model/upscaler/video_upsampling_blocks.h"

namespace MiniMaxH3VUpsampler {

namespace {

using LTXVUpsampler::VideoGroupNorm;
using vx::ggml_graph_cut::mark_graph_cut;

constexpr int     kNormGroups = 32;
constexpr float   kNormEps    = 1e-5f;
// The lower bound of a graph's node budget; run_stage raises it when the block count and kernel
// call for more.
constexpr size_t  kGraphNodes = 8192;
// Fixes the length of both statistics tables, so compute() refuses a model or an input with
// another channel count.
constexpr int64_t kChannels   = 24;

// Per-channel statistics of the latents the upscaler was trained on.
constexpr float kLatentMean[kChannels] = {
    0.85809034f,  -0.96065915f, 1.066164f,    -0.50903255f, -0.2727582f,   -1.3675414f, -0.2553255f, -0.26907554f,
    -0.5376841f,  -0.04640973f, 0.66573703f,  0.19690128f,  -0.5460608f,   -0.4035342f, -0.23683025f, 0.25928453f,
    -0.30133945f, 0.21134199f,  -1.1206849f,  0.35819334f,  -0.042251438f, 0.260483f,   0.22864093f, 0.7056032f};
// In the same channel order as the means. It divides on the way in and multiplies on the way out,
// so no entry may be zero.
constexpr float kLatentStd[kChannels] = {
    1.2223774f, 1.2767264f, 1.6831775f, 1.7549455f, 1.5636216f, 2.1941435f, 0.9653138f,  1.0569886f,
    0.8419489f, 0.7729953f, 1.8955938f, 0.94684184f, 0.79968095f, 0.449889f, 0.71974f,    0.6936293f,
    2.961095f,  2.76942f,   3.0496185f, 2.1088054f, 3.2762263f, 3.1627357f, 2.2816813f, 2.6127844f};

// Shapes the table as [1, 1, 1, 24] so that it broadcasts over width, height and frames. Taking
// the array by reference makes its length part of the type, so a table of another length does not
// compile.
vx::Tensor<float> channel_stats(const float (&values)[kChannels]) {
    vx::Tensor<float> t({1, 1, 1, kChannels});
    t.values().assign(values, values + kChannels);
    return t;
}

// A cubic kernel at stride 1 with k / 2 padding keeps W, H and T for odd k: with k = 3 the extent
// is T + 2 - 3 + 1 = T, and k = 1 needs no padding. An even k would grow each extent by one and
// break the residual sums.
std::shared_ptr<Conv3d> conv3d(int64_t in, int64_t out, int k) {
    return std::make_shared<Conv3d>(in, out, std::tuple{k, k, k}, std::tuple{1, 1, 1}, std::tuple{k / 2, k / 2, k / 2});
}

std::shared_ptr<VideoGroupNorm> group_norm(int64_t channels) {
    return std::make_shared<VideoGroupNorm>(kNormGroups, channels, kNormEps);
}

// Runs a child block by its registered name. An unknown name throws from at(), but the cast is
// unchecked, so the name must belong to a UnaryBlock.
ggml_tensor* unary(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(block.blocks.at(name))->forward(ctx, x);
}

// The same lookup for the norms; only names registered through group_norm() may be passed, as the
// cast is unchecked here too.
ggml_tensor* norm(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<VideoGroupNorm>(block.blocks.at(name))->forward(ctx, x);
}

// Gives the weight as the adapter patches it, or the tensor itself when no adapter is set. The
// name must be the full dotted one, because it is what the adapter receives to tell weights apart.
ggml_tensor* adapted(GGMLRunnerContext* ctx, ggml_tensor* w, const std::string& name) {
    return ctx->weight_adapter ? ctx->weight_adapter->patch_weight(ctx, w, name) : w;
}

// rfind from position 0 can match only at the start, so the rest of the string is not searched. An
// empty head matches every name, which is how an empty prefix takes in the whole catalogue.
bool starts_with(const std::string& s, const char* head) {
    return s.rfind(head, 0) == 0;
}

// False, with the first index of 0 .. largest that names no block of the
// chain (or its first negative index), when the indices leave a gap.
bool runs_without_gap(const std::set<int32_t>& res, const std::set<int32_t>& temporal, int64_t* gap) {
    // The kinds are merged because one chain numbers its residual and temporal blocks together; an
    // index found in both sets counts once.
    std::set<int32_t> all = res;
    all.insert(temporal.begin(), temporal.end());
    // The set is ordered, so its first element is the smallest and one test covers all negative
    // indices.
    if (!all.empty() && *all.begin() < 0) {
        *gap = *all.begin();
        return false;
    }
    // Walks the sorted indices beside a counter: for {0, 1, 3} the counter stands at 2 when 3
    // comes up, so the gap is 2. Empty sets pass. The counter is 64-bit, so it can step past the
    // largest 32-bit index.
    int64_t expected = 0;
    for (int32_t i : all) {
        if (i != expected) {
            *gap = expected;
            return false;
        }
        ++expected;
    }
    return true;
}

// Extent 2 of the first "<chain><i>.dwconv.weight" over the indices; 0 when none exists.
int32_t dwconv_kernel(const TensorStorageMap& map, const std::string& chain_prefix, const std::vector<int32_t>& ids) {
    for (int32_t i : ids) {
        auto it = map.find(chain_prefix + std::to_string(i) + ".dwconv.weight");
        if (it != map.end()) {
            // Extent 2 holds the taps, as in the [1, 1, k, ch] weight the block creates. Clamping
            // first keeps an outsized extent from wrapping to a different number in the cast.
            return static_cast<int32_t>(std::clamp<int64_t>(it->second.ne[2], INT32_MIN, INT32_MAX));
        }
    }
    return 0;
}

// Binary search needs an ascending list; detection fills the lists from ordered sets.
bool contains(const std::vector<int32_t>& list, int32_t i) {
    return std::binary_search(list.begin(), list.end(), i);
}

// Relies on ascending lists, where back() is the maximum. Two empty lists give 0, the same as a
// list holding only block 0, so the caller must know that the chain has a block.
int32_t largest_index(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    int32_t n = 0;
    if (!a.empty()) {
        n = std::max(n, a.back());
    }
    if (!b.empty()) {
        n = std::max(n, b.back());
    }
    return n;
}

} // namespace

// ---- configuration -----------------------------------------------------------------------

MiniMaxH3LatentUpscalerConfig MiniMaxH3LatentUpscalerConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                                   const std::string& prefix) {
    // Starts with `valid` false, so each early return below hands back a refused config, whatever
    // fields were already filled in.
    MiniMaxH3LatentUpscalerConfig config;
    // The added dot keeps prefix "up" from also matching names that start with "upper.".
    const std::string      p      = prefix.empty() ? "" : prefix + ".";
    auto                   lookup = [&](const std::string& name) -> const TensorStorage* {
        auto it = tensor_storage_map.find(p + name);
        return it != tensor_storage_map.end() ? &it->second : nullptr;
    };

    const TensorStorage* conv_in = lookup("conv_in.weight");
    if (conv_in == nullptr) {
        LOG_ERROR("h3 latent upsampler: 'conv_in.weight' not found under prefix '%s'", prefix.c_str());
        return config;
    }
    // A bias has one value per output channel, so its length is the working width. The weight's
    // own shape is consulted only without a bias, and if neither applies the default of 512 stays.
    if (const TensorStorage* b = lookup("conv_in.bias")) {
        config.mid_channels = b->ne[0];
    } else if (conv_in->n_dims == 5) {
        config.mid_channels = conv_in->ne[0];
    }
    // The output convolution maps back to latent channels, so the length of its bias gives the
    // latent channel count.
    if (const TensorStorage* b = lookup("conv_out.bias")) {
        config.in_channels = b->ne[0];
    } else if (conv_in->n_dims == 5) {
        config.in_channels = conv_in->ne[1];
    }
    if (config.mid_channels <= 0 || config.in_channels <= 0) {
        LOG_ERROR("h3 latent upsampler: could not infer channel counts from the checkpoint");
        return config;
    }
    // This layer maps d to d, so its first extent gives the embedding width. For a storage kind
    // other than 0 the recorded extent is doubled: 32 is read as 64. Without the weight the
    // default of 64 stays.
    if (const TensorStorage* e = lookup("embed.2.weight"); e != nullptr && e->n_dims >= 1) {
        const int64_t d  = e->w4_convrot_kind != 0 ? e->ne[0] * 2 : e->ne[0];
        config.embed_dim = static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
    }

    // Sets, because a block contributes several names (weights and biases of several layers) that
    // must collapse into one index, and because they iterate in ascending order.
    std::set<int32_t> in_res, in_temporal, out_res, out_temporal;
    for (const auto& [name, storage] : tensor_storage_map) {
        if (!starts_with(name, p.c_str())) {
            continue;
        }
        const std::string r = name.substr(p.size());
        std::set<int32_t>* res      = nullptr;
        std::set<int32_t>* temporal = nullptr;
        std::string        tail;
        if (starts_with(r, "in_blocks.")) {
            res = &in_res, temporal = &in_temporal, tail = r.substr(10);
        } else if (starts_with(r, "out_blocks.")) {
            res = &out_res, temporal = &out_temporal, tail = r.substr(11);
        } else {
            continue;
        }
        int32_t index = 0;
        size_t  dot   = 0;
        if (!vx::upscaler::parse_block_index(tail, 0, &index, &dot)) {
            continue;
        }
        // For "in_blocks.3.dwconv.weight" the tail is "3.dwconv.weight", the index 3, and this
        // leaves "dwconv.weight".
        const std::string sub = tail.substr(dot + 1);
        // The layer name decides the kind of block. A temporal block's "norm." matches no branch,
        // so that block is recognised by its dwconv or pwconv alone.
        if (starts_with(sub, "dwconv.") || starts_with(sub, "pwconv.")) {
            temporal->insert(index);
        } else if (starts_with(sub, "in_layers.") || starts_with(sub, "out_norm.") ||
                   starts_with(sub, "out_layers.") || starts_with(sub, "emb_layers.")) {
            res->insert(index);
        } else if (starts_with(sub, "attn.")) {
            LOG_ERROR("h3 latent upsampler: attention blocks are not supported by the v1 runner");
            return config;
        }
    }
    // Copying from the sets leaves the vectors ascending and free of duplicates, which contains()
    // and largest_index() depend on.
    config.in_res.assign(in_res.begin(), in_res.end());
    config.in_temporal.assign(in_temporal.begin(), in_temporal.end());
    config.out_res.assign(out_res.begin(), out_res.end());
    config.out_temporal.assign(out_temporal.begin(), out_temporal.end());
    // Each chain needs at least one residual block, while temporal blocks may be absent. This also
    // means that largest_index() never sees two empty lists for an accepted config.
    if (config.in_res.empty() || config.out_res.empty()) {
        LOG_ERROR("h3 latent upsampler: no res blocks found in the checkpoint");
        return config;
    }
    // A chain runs every index up to its largest; a missing one has no block to run.
    const struct {
        const char*              chain;
        const std::set<int32_t>& res;
        const std::set<int32_t>& temporal;
    } chains[] = {{"in_blocks", in_res, in_temporal}, {"out_blocks", out_res, out_temporal}};
    for (const auto& c : chains) {
        int64_t gap = 0;
        if (!runs_without_gap(c.res, c.temporal, &gap)) {
            LOG_ERROR("h3 latent upsampler: %s has no block %lld (its indices must run from 0 without a gap)",
                      c.chain, static_cast<long long>(gap));
            return config;
        }
    }

    // One kernel length serves both chains. The input chain's value wins, the output chain is
    // asked only when the first has none, and 1 is the fallback, so the temporal filter has at
    // least one tap.
    const int32_t k_in = dwconv_kernel(tensor_storage_map, p + "in_blocks.", config.in_temporal);
    if (k_in >= 1) {
        config.temporal_kernel = k_in;
    } else {
        const int32_t k_out    = dwconv_kernel(tensor_storage_map, p + "out_blocks.", config.out_temporal);
        config.temporal_kernel = k_out > 1 ? k_out : 1;
    }
    // Set only after all the checks above have passed. The embedding width is not among them; the
    // runner's constructor tests it.
    config.valid = true;
    LOG_VERBOSE("h3 latent upsampler: in_channels = %lld, mid_channels = %lld, in_res = %zu, in_temporal = %zu, "
                "out_res = %zu, out_temporal = %zu, temporal_kernel = %d, embed_dim = %d",
                static_cast<long long>(config.in_channels), static_cast<long long>(config.mid_channels),
                config.in_res.size(), config.in_temporal.size(), config.out_res.size(), config.out_temporal.size(),
                config.temporal_kernel, config.embed_dim);
    return config;
}

// ---- blocks ------------------------------------------------------------------------------

MiniMaxH3Embed::MiniMaxH3Embed(int32_t embed_dim) : embed_dim(embed_dim) {}

// The keys follow the checkpoint's numbering; index 1 is the activation, which has no parameters.
void MiniMaxH3Embed::init_params(ggml_context*, const TensorStorageMap&, std::string) {
    blocks["0"] = std::make_shared<Linear>(1, embed_dim, true);
    blocks["2"] = std::make_shared<Linear>(embed_dim, embed_dim, true);
}

ggml_tensor* MiniMaxH3Embed::forward(GGMLRunnerContext* ctx, ggml_tensor* s) {
    // Linear expects the feature extent first: one feature, one row. The reshape requires s to
    // hold exactly one value.
    ggml_tensor* e = ggml_reshape_2d(ctx->ggml_ctx, s, 1, 1);
    // The activation may overwrite the linear output because nothing else reads it.
    e              = ggml_silu_inplace(ctx->ggml_ctx, unary(*this, "0", ctx, e)); // [d, 1]
    return unary(*this, "2", ctx, e);                                             // [d, 1]
}

MiniMaxH3ResBlock::MiniMaxH3ResBlock(int64_t channels, int32_t embed_dim) : channels(channels), embed_dim(embed_dim) {}

void MiniMaxH3ResBlock::init_params(ggml_context*, const TensorStorageMap&, std::string) {
    blocks["in_layers.0"]  = group_norm(channels);
    blocks["in_layers.2"]  = conv3d(channels, channels, 3);
    // Twice the channels, because one projection supplies both the scale and the shift.
    blocks["emb_layers.1"] = std::make_shared<Linear>(embed_dim, 2 * channels, true);
    blocks["out_norm"]     = group_norm(channels);
    blocks["out_layers.2"] = conv3d(channels, channels, 3);
}

ggml_tensor* MiniMaxH3ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e) {
    ggml_context* c = ctx->ggml_ctx;
    // In place on the norm's result, not on x, which is still needed for the sum at the end.
    ggml_tensor*  h = ggml_silu_inplace(c, norm(*this, "in_layers.0", ctx, x));
    h               = unary(*this, "in_layers.2", ctx, h); // [W, H, T, ch]

    // Not in place: e is shared by all residual blocks of the chain, and overwriting it would hand
    // the next block an already activated embedding.
    ggml_tensor* p = unary(*this, "emb_layers.1", ctx, ggml_silu(c, e)); // [2*ch, 1]
    p              = ggml_reshape_1d(c, ggml_cont(c, p), 2 * channels);
    // The first half of the projection is the scale, the second the shift: with 512 channels,
    // values 0..511 and 512..1023. The [1, 1, 1, ch] shape applies one value per channel across
    // all positions and frames.
    ggml_tensor* scale = ggml_reshape_4d(c, ggml_ext_slice(ctx, p, 0, 0, channels), 1, 1, 1, channels);
    ggml_tensor* shift = ggml_reshape_4d(c, ggml_ext_slice(ctx, p, 0, channels, 2 * channels), 1, 1, 1, channels);

    h = norm(*this, "out_norm", ctx, h);
    // Multiplies by 1 + scale, so a projection of all zeros leaves the normalised features as they
    // are.
    h = ggml_mul_inplace(c, h, ggml_scale_bias(c, scale, 1.0f, 1.0f));
    h = ggml_add_inplace(c, h, shift);
    h = ggml_silu_inplace(c, h);
    return ggml_add(c, unary(*this, "out_layers.2", ctx, h), x);
}

MiniMaxH3TemporalDWConv3d::MiniMaxH3TemporalDWConv3d(int64_t channels, int32_t kernel) : channels(channels), kernel(kernel) {}

void MiniMaxH3TemporalDWConv3d::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    // Kept for forward(), which hands the weights to the adapter by full name. This block owns its
    // parameters directly instead of going through child blocks.
    this->prefix     = prefix;
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, 1, kernel, channels);
    params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

ggml_tensor* MiniMaxH3TemporalDWConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    // The adapter patches the weight first, and the cast then brings the result to F32 to match
    // the input.
    ggml_tensor*  w = ggml_cast(c, adapted(ctx, params["weight"], prefix + "weight"), GGML_TYPE_F32); // [1, 1, k, ch]
    if (x->type != GGML_TYPE_F32) {
        x = ggml_cast(c, x, GGML_TYPE_F32);
    }
    // Taken before padding, as the output must have this many frames.
    const int64_t frames = x->ne[2];
    ggml_tensor*  padded = x;
    if (kernel > 1) {
        const int    pad  = kernel / 2;
        // Scaling a slice of the input by 0 gives a blank frame of matching width, height and
        // channels without a separate graph input.
        ggml_tensor* zero = ggml_scale(c, ggml_ext_slice(ctx, x, 2, 0, 1), 0.0f); // [W, H, 1, ch]
        ggml_tensor* zeros = zero;
        // Starts at 1 because one blank frame already exists: k = 5 needs two per side and adds
        // one here, while k = 3 adds none.
        for (int i = 1; i < pad; ++i) {
            zeros = ggml_concat(c, zeros, zero, 2);
        }
        padded = ggml_concat(c, ggml_concat(c, zeros, x, 2), zeros, 2); // [W, H, T + 2*pad, ch]
    }
    ggml_tensor* y = nullptr;
    // Adds one tap at a time over whole videos: output frame f is the sum of w[t] * x[f + t -
    // pad]. With k = 5, frame 0 reads frames -2..2, the first two of them blank. The last slice
    // ends at T + k - 1, which stays within the padded length. At least one tap is needed, or y
    // would stay null.
    for (int t = 0; t < kernel; ++t) {
        ggml_tensor* frames_t = ggml_ext_slice(ctx, padded, 2, t, t + frames); // [W, H, T, ch]
        ggml_tensor* term     = ggml_mul(c, frames_t, ggml_ext_slice(ctx, w, 2, t, t + 1));
        y                 = y == nullptr ? term : ggml_add(c, y, term);
    }
    ggml_tensor* b = adapted(ctx, params["bias"], prefix + "bias");
    return ggml_add(c, y, ggml_reshape_4d(c, b, 1, 1, 1, channels)); // [W, H, T, ch]
}

MiniMaxH3TemporalConv::MiniMaxH3TemporalConv(int64_t channels, int32_t kernel) : channels(channels), kernel(kernel) {}

// dwconv filters each channel along the frames on its own; pwconv then mixes the channels at each
// position.
void MiniMaxH3TemporalConv::init_params(ggml_context*, const TensorStorageMap&, std::string) {
    blocks["dwconv"] = std::make_shared<MiniMaxH3TemporalDWConv3d>(channels, kernel);
    blocks["pwconv"] = conv3d(channels, channels, 1);
    blocks["norm"]   = group_norm(channels);
}

ggml_tensor* MiniMaxH3TemporalConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Works on the norm's output, so x stays intact for the sum below.
    ggml_tensor* h = ggml_silu_inplace(ctx->ggml_ctx, norm(*this, "norm", ctx, x));
    h              = unary(*this, "pwconv", ctx, unary(*this, "dwconv", ctx, h));
    return ggml_add(ctx->ggml_ctx, x, h);
}

// Registers the blocks under the checkpoint's names and with its sizes; the parameters themselves
// are created later, when the runner calls init().
MiniMaxH3LatentUpscaler::MiniMaxH3LatentUpscaler(const MiniMaxH3LatentUpscalerConfig& config) : config(config) {
    const int64_t m = config.mid_channels;
    for (const char* chain : {"in_blocks.", "out_blocks."}) {
        // The first letter tells the two chain names apart, so a renamed chain needs this test
        // changed as well.
        const bool in = chain[0] == 'i';
        for (int32_t i : in ? config.in_res : config.out_res) {
            blocks[chain + std::to_string(i)] = std::make_shared<MiniMaxH3ResBlock>(m, config.embed_dim);
        }
        // An index in both lists is a temporal block, as the chain runs it.
        for (int32_t i : in ? config.in_temporal : config.out_temporal) {
            blocks[chain + std::to_string(i)] = std::make_shared<MiniMaxH3TemporalConv>(m, config.temporal_kernel);
        }
    }
    blocks["conv_in"]  = conv3d(config.in_channels, m, 3);
    blocks["norm_out"] = group_norm(m);
    blocks["conv_out"] = conv3d(m, config.in_channels, 3);
    blocks["embed"]    = std::make_shared<MiniMaxH3Embed>(config.embed_dim);
}

// Runs blocks 0 to the largest index in order. Each index needs a registered block, or at()
// throws; the gap check during detection ensures that.
ggml_tensor* MiniMaxH3LatentUpscaler::run_chain(GGMLRunnerContext* ctx, const std::string& chain,
                                         const std::vector<int32_t>& res, const std::vector<int32_t>& temporal,
                                         ggml_tensor* h, ggml_tensor* e) {
    const int32_t n = largest_index(res, temporal);
    for (int32_t i = 0; i <= n; ++i) {
        const std::string name = chain + "." + std::to_string(i);
        // Temporal is tested first, in line with the constructor, where the temporal block
        // replaces a residual one of the same index. The casts are unchecked, so both places must
        // keep the same precedence.
        if (contains(temporal, i)) {
            h = std::static_pointer_cast<MiniMaxH3TemporalConv>(blocks.at(name))->forward(ctx, h);
        } else {
            h = std::static_pointer_cast<MiniMaxH3ResBlock>(blocks.at(name))->forward(ctx, h, e);
        }
        // Each block's output gets its own cut name, such as "h3_latent_upscaler.in_blocks.0".
        mark_graph_cut(h, "h3_latent_upscaler." + name, "x");
    }
    return h;
}

ggml_tensor* MiniMaxH3LatentUpscaler::forward_stage_a(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s) {
    ggml_tensor* h = unary(*this, "conv_in", ctx, x); // [W, H, T, m]
    mark_graph_cut(h, "h3_latent_upscaler.conv_in", "x");
    ggml_tensor* e = std::static_pointer_cast<MiniMaxH3Embed>(blocks.at("embed"))->forward(ctx, s);
    return run_chain(ctx, "in_blocks", config.in_res, config.in_temporal, h, e); // [W, H, T, m]
}

ggml_tensor* MiniMaxH3LatentUpscaler::forward_stage_b(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* s) {
    // Stage B is a graph of its own, so the embedding is computed again from the same s instead of
    // being carried over from stage A.
    ggml_tensor* e = std::static_pointer_cast<MiniMaxH3Embed>(blocks.at("embed"))->forward(ctx, s);
    h              = run_chain(ctx, "out_blocks", config.out_res, config.out_temporal, h, e); // [W', H', T, m]
    h              = ggml_silu_inplace(ctx->ggml_ctx, norm(*this, "norm_out", ctx, h));
    ggml_tensor* y = unary(*this, "conv_out", ctx, h); // [W', H', T, c]
    mark_graph_cut(y, "h3_latent_upscaler.conv_out", "x");
    return y;
}

// ---- runner ------------------------------------------------------------------------------

MiniMaxH3LatentUpscalerRunner::MiniMaxH3LatentUpscalerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                               const std::string& prefix,
                                               std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(MiniMaxH3LatentUpscalerConfig::detect_from_weights(tensor_storage_map, prefix)),
      prefix_(prefix) {
    // Repeats the size tests because `valid` says nothing about the embedding width. Returning
    // here leaves net_ null, and the object stays usable only for calls that report or skip a
    // missing network.
    if (!config.valid || config.embed_dim <= 0 || config.mid_channels <= 0) {
        LOG_ERROR("unsupported H3 latent upsampler config: in_channels=%lld mid_channels=%lld embed_dim=%d "
                  "temporal_kernel=%d",
                  static_cast<long long>(config.in_channels), static_cast<long long>(config.mid_channels),
                  config.embed_dim, config.temporal_kernel);
        return;
    }
    net_ = std::make_unique<MiniMaxH3LatentUpscaler>(config);
    net_->init(params_ctx, tensor_storage_map, prefix_);
}

MiniMaxH3LatentUpscalerRunner::~MiniMaxH3LatentUpscalerRunner() {
    // Drops the network while the base class, whose params_ctx its parameters were created in,
    // still exists.
    net_.reset();
}

void MiniMaxH3LatentUpscalerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (net_) {
        net_->get_param_tensors(tensors, prefix_);
    }
}

std::optional<vx::Tensor<float>> MiniMaxH3LatentUpscalerRunner::run_stage(int n_threads, const vx::Tensor<float>& input,
                                                                   const vx::Tensor<float>& scale, bool stage_a) {
    // Room for the usual 8192 nodes, more for a checkpoint with very many
    // blocks or a very long temporal kernel.
    const auto   blocks = static_cast<size_t>(stage_a ? config.in_res.size() + config.in_temporal.size()
                                                      : config.out_res.size() + config.out_temporal.size());
    // With a kernel of 5 a block is allotted 96 + 40 = 136 nodes: 20 blocks come to 2976, so 8192
    // is used, while 60 blocks come to 8416 and raise the budget.
    const size_t nodes  = std::max(kGraphNodes, 256 + blocks * (96 + 8 * static_cast<size_t>(config.temporal_kernel)));
    // Captures by reference, which holds because the lambda is used only during the compute call
    // below, while the input and scale are alive.
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(nodes);
        ggml_tensor* x  = make_optional_input(input); // [W, H, T, C]
        ggml_tensor* s  = make_optional_input(scale); // [1]
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, stage_a ? net_->forward_stage_a(&ctx, x, s) : net_->forward_stage_b(&ctx, x, s));
        return gf;
    };
    std::optional<vx::Tensor<float>> out = GGMLRunner::compute(get_graph, n_threads, false, false);
    // Called before the result is looked at, so a failed run is ended as well and stage B never
    // starts inside stage A's run.
    runner_end();
    return out;
}

vx::Tensor<float> MiniMaxH3LatentUpscalerRunner::compute(int n_threads, const vx::Tensor<float>& x, int64_t target_w,
                                                  int64_t target_h) {
    if (!net_) {
        LOG_ERROR("H3 latent upsampler is not loaded");
        return {};
    }
    // Has to come before the tests below, which read shape entries 3 and 4.
    if (x.dim() != 4 && x.dim() != 5) {
        LOG_ERROR("H3 latent upsampler expects a 4D or 5D video latent, got dim=%lld", static_cast<long long>(x.dim()));
        return {};
    }
    if (x.dim() == 5 && x.shape()[4] != 1) {
        LOG_ERROR("H3 latent upsampler currently supports batch size 1, got batch=%lld",
                  static_cast<long long>(x.shape()[4]));
        return {};
    }
    if (config.in_channels != kChannels || x.shape()[3] != kChannels) {
        LOG_ERROR("H3 latent upsampler requires 24 channels, got model=%lld input=%lld",
                  static_cast<long long>(config.in_channels), static_cast<long long>(x.shape()[3]));
        return {};
    }
    const int64_t w = x.shape()[0], h = x.shape()[1], t = x.shape()[2];
    // A zero width or height must be caught before the ratios below divide by them.
    if (x.numel() == 0) {
        LOG_ERROR("H3 latent upsampler expects a non-empty latent, got %lldx%lldx%lld", static_cast<long long>(w),
                  static_cast<long long>(h), static_cast<long long>(t));
        return {};
    }
    if (target_w <= 0 || target_h <= 0) {
        LOG_ERROR("H3 latent upsampler target latent size must be positive, got %lldx%lld",
                  static_cast<long long>(target_w), static_cast<long long>(target_h));
        return {};
    }
    if (target_w % 2 != 0 || target_h % 2 != 0) {
        LOG_ERROR("H3 latent upsampler target latent size must be even (pixel size a multiple of 32), got %lldx%lld",
                  static_cast<long long>(target_w), static_cast<long long>(target_h));
        return {};
    }
    // One factor describes both axes, the mean of the two ratios: 40x24 to 80x48 gives 2, and
    // 40x24 to 60x48 gives (1.5 + 2) / 2 = 1.75.
    const float sigma = (static_cast<float>(target_w) / static_cast<float>(w) +
                         static_cast<float>(target_h) / static_cast<float>(h)) *
                        0.5f;
    // An unchanged size gives 1 and passes, so the network can also run without enlarging.
    if (sigma < 0.999f) {
        LOG_ERROR("H3 latent upsampler only supports upscaling (scale >= 1.0), got %.3f", sigma);
        return {};
    }

    const vx::Tensor<float> mean  = channel_stats(kLatentMean);
    const vx::Tensor<float> std   = channel_stats(kLatentStd);
    // Channel 0 with a value of about 2.0805, one deviation above its mean, becomes about 1. The
    // last line of this method applies the exact inverse with the same two tensors.
    const vx::Tensor<float> z     = (x - mean) / std;
    // The network is conditioned on the enlargement beyond 1: doubling gives 1.0, an unchanged
    // size 0. Both stages must receive the same value.
    const vx::Tensor<float> scale = vx::Tensor<float>::from_vector({sigma - 1.0f});

    std::optional<vx::Tensor<float>> features = run_stage(n_threads, z, scale, true);
    if (!features || features->empty()) {
        LOG_ERROR("H3 latent upsampler stage A (in-block chain) failed");
        return {};
    }
    // Only width and height are replaced; frames and channels keep stage A's extents, so
    // 40x24x9x512 becomes 80x48x9x512.
    std::vector<int64_t> shape = features->shape();
    shape[0]                   = target_w;
    shape[1]                   = target_h;
    const vx::Tensor<float> resized =
        vx::ops::interpolate(*features, shape, vx::ops::InterpolateMode::Bilinear, false, false);
    if (resized.empty()) {
        LOG_ERROR("H3 latent upsampler middle spatial interpolate failed: %lldx%lld -> %lldx%lld",
                  static_cast<long long>(w), static_cast<long long>(h), static_cast<long long>(target_w),
                  static_cast<long long>(target_h));
        return {};
    }
    std::optional<vx::Tensor<float>> y = run_stage(n_threads, resized, scale, false);
    if (!y || y->empty()) {
        LOG_ERROR("H3 latent upsampler stage B (out-block chain) failed");
        return {};
    }
    // An extent beyond the result's rank counts as 1, so a result with fewer dimensions is
    // compared without reading past its shape.
    auto extent = [&](size_t i) { return i < static_cast<size_t>(y->dim()) ? y->shape()[i] : int64_t{1}; };
    if (extent(0) != target_w || extent(1) != target_h || extent(2) != t) {
        LOG_ERROR("H3 latent upsampler output shape mismatch: got %lldx%lldx%lld expected %lldx%lldx%lld",
                  static_cast<long long>(extent(0)), static_cast<long long>(extent(1)),
                  static_cast<long long>(extent(2)), static_cast<long long>(target_w),
                  static_cast<long long>(target_h), static_cast<long long>(t));
        return {};
    }
    // Returns to the latent's original value range, then brings the result to the input's rank: a
    // 5-D input gets its trailing batch extent of 1 back.
    return GGMLRunner::restore_trailing_singleton_dims((*y) * std + mean, static_cast<int>(x.dim()));
}

} // namespace MiniMaxH3VUpsampler
