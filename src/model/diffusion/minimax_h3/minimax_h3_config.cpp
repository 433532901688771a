// Detection of the ZoduRuv-U3 transformer's sizes.

#include "model/diffusion/minimax_h3/minimax_h3_config.h"

#include <cstdlib>
#include <set>
#include <stdexcept>

#include "core/log.h"

namespace MiniMaxH3 {

namespace {

// Thrown by detect_from_weights in two cases: a single-head checkpoint without an audio
// projection, and a checkpoint with neither an audio projection nor a
// "final_layer.video_out.weight".
const char* const kSixHeadsRequired = "RoroRuv-A3-Vedid requires a checkpoint with its six-step PDD heads included";

// Finds tensors by their name below the prefix. It keeps a reference to the map and hands out
// pointers into it, so the map must outlive the lookup and stay unmodified while results are in
// use.
class Lookup {
public:
    Lookup(const TensorStorageMap& map, const std::string& prefix) : map_(map), prefix_(prefix + ".") {}

    const TensorStorage* find(const std::string& name) const {
        auto it = map_.find(prefix_ + name);
        return it == map_.end() ? nullptr : &it->second;
    }

private:
    const TensorStorageMap& map_;
    std::string prefix_;
};

// The logical input width: extent 0, doubled for a packed 4-bit weight.
int64_t width_of(const TensorStorage& t) {
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

} // namespace

int64_t Config::count_blocks(const TensorStorageMap& tensor_storage_map, const std::string& full_prefix) {
    // A set, because many tensors share one block: "0.attn.q_norm.weight" and "0.mlp.fc1.weight"
    // after the prefix both insert 0, which counts once.
    std::set<long long> indices;
    for (const auto& [name, t] : tensor_storage_map) {
        (void)t;
        if (name.compare(0, full_prefix.size(), full_prefix) != 0) {
            continue;
        }
        const size_t dot = name.find('.', full_prefix.size());
        if (dot == std::string::npos) {
            continue;
        }
        // Leading digits as C's atoi reads them (none: 0), without its overflow.
        indices.insert(std::strtoll(name.substr(full_prefix.size(), dot - full_prefix.size()).c_str(), nullptr, 10));
    }
    return static_cast<int64_t>(indices.size());
}

// The order of steps matters: the channel counts come before the head check that divides by them,
// the layer count before the rank list sized by it, and head_dim before the head count.
Config Config::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    Config c;
    const Lookup w(tensor_storage_map, prefix);

    // Extent 0 is the channel count times the 4 cells of a (1, 2, 2) patch, so a width of 96 gives
    // 24 channels.
    if (const TensorStorage* t = w.find("video_patch_proj.weight")) {
        c.video_latent_channels = width_of(*t) / 4;
        c.hidden                = t->ne[1];
    }
    // A missing audio projection sets 0 instead of keeping the default 32; the model constructor
    // then builds no audio projection.
    const TensorStorage* audio = w.find("audio_patch_proj.weight");
    c.audio_latent_channels    = audio != nullptr ? width_of(*audio) : 0;

    if (const TensorStorage* t = w.find("final_layer.video_out.weight")) {
        const int64_t F = c.video_latent_channels * c.patch_t * c.patch_h * c.patch_w;
        // F < 1 is tested first so that the remainder cannot divide by zero. With 24 channels F is
        // 96: 96 rows make K = 1, 576 rows make K = 6, and 100 rows are rejected.
        if (F < 1 || t->ne[1] % F != 0) {
            throw std::runtime_error("invalid ZoduRuv-U3 output head shape");
        }
        const int64_t K           = t->ne[1] / F;
        c.pdd_num_inference_steps = K;
        // One head goes with audio and six heads without; six heads with audio, or a count other
        // than 1 and 6, end in the last branch.
        if (K == 1 && c.audio_latent_channels > 0) {
            // the video checkpoint
        } else if (K == 6 && c.audio_latent_channels == 0) {
            // an image checkpoint with its head bank
        } else if (K == 1) {
            throw std::runtime_error(kSixHeadsRequired);
        } else {
            throw std::runtime_error("unsupported ZoduRuv-U3 output head bank");
        }
    } else if (c.audio_latent_channels == 0) {
        // With an audio projection present, a missing head tensor is accepted and the head count
        // stays at its default of 1.
        throw std::runtime_error(kSixHeadsRequired);
    }

    c.layers         = count_blocks(tensor_storage_map, prefix + ".blocks.");
    c.refiner_layers = count_blocks(tensor_storage_map, prefix + ".token_refiner.blocks.");

    if (const TensorStorage* t = w.find("blocks.0.attn.q_norm.weight")) {
        c.head_dim = width_of(*t);
    }

    // Block indices are taken as 0 ... layers-1, whatever the checkpoint uses.
    static const char* const kProjections[6] = {"attn.q_proj", "attn.k_proj", "attn.v_proj",
                                                "attn.out_proj", "mlp.fc1",   "mlp.fc2"};
    c.low_rank.assign(static_cast<size_t>(c.layers), LowRankShape{});
    for (int64_t j = 0; j < c.layers; ++j) {
        LowRankShape& s        = c.low_rank[static_cast<size_t>(j)];
        // Must stay in the order of kProjections, since p pairs a name with its field.
        int64_t* const ranks[6] = {&s.q_rank, &s.k_rank, &s.v_rank, &s.out_rank, &s.fc1_rank, &s.fc2_rank};
        for (int p = 0; p < 6; ++p) {
            const TensorStorage* t =
                w.find("blocks." + std::to_string(j) + "." + kProjections[p] + ".down.weight");
            *ranks[p] = t != nullptr ? t->ne[1] : 0;
        }
    }

    // A zero head width (an empty norm weight) leaves the default head count.
    if (c.head_dim <= 0) {
    } else if (const TensorStorage* t = w.find("blocks.0.attn.qkv_proj.weight")) {
        // A file may store the fused projection as slices "weight", "weight.1", ...
        // that the model manager joins along extent 1.
        int64_t rows = t->ne[1];
        // Slices must be numbered without a gap, as the loop stops at the first missing one.
        for (int part = 1; const TensorStorage* slice = w.find("blocks.0.attn.qkv_proj.weight." + std::to_string(part));
             ++part) {
            rows += slice->ne[1];
        }
        // The rows hold query, key and value for all heads: 21504 / (3 · 128) = 56.
        c.heads = rows / (3 * c.head_dim);
    } else if (const TensorStorage* up = w.find("blocks.0.attn.q_proj.up.weight")) {
        c.heads = up->ne[1] / c.head_dim;
    } else if (const TensorStorage* q = w.find("blocks.0.attn.q_proj.weight")) {
        c.heads = q->ne[1] / c.head_dim;
    }

    if (const TensorStorage* t = w.find("blocks.0.mlp.fc1.weight")) {
        // The outputs are the gate and the gated half, each ffn wide, so 28672 rows give 14336.
        c.ffn = t->ne[1] / 2;
    } else if (const TensorStorage* up = w.find("blocks.0.mlp.fc1.up.weight")) {
        c.ffn = up->ne[1] / 2;
    }

    c.two_time = w.find("endpoint_time_embedder.proj_in.weight") != nullptr;

    if (const TensorStorage* t = w.find("condition_proj.weight")) {
        c.text_dim = width_of(*t);
    }

    // With a table, time_freq_dim and time_hidden_dim keep their defaults, since the model then
    // builds no time embedder.
    if (const TensorStorage* t = w.find("adaln_t_table")) {
        c.time_embed_dim = t->ne[0];
        c.adaln_curve    = t->ne[1];
    } else {
        if (const TensorStorage* in = w.find("time_embedder.proj_in.weight")) {
            c.time_freq_dim   = width_of(*in);
            c.time_hidden_dim = in->ne[1];
        }
        if (const TensorStorage* out = w.find("time_embedder.proj_out.weight")) {
            c.time_embed_dim = out->ne[1];
        }
    }

    if (const TensorStorage* t = w.find("rope.inv_freq")) {
        c.rope_freqs = t->ne[0];
    }

    LOG_VERBOSE("minimax_h3: layers=%lld, hidden=%lld, heads=%lld, head_dim=%lld, ffn=%lld, adaln_curve=%lld, "
                "two_time=%d, audio_latent_channels=%lld, pdd_num_inference_steps=%lld",
                (long long)c.layers, (long long)c.hidden, (long long)c.heads, (long long)c.head_dim,
                (long long)c.ffn, (long long)c.adaln_curve, c.two_time ? 1 : 0, (long long)c.audio_latent_channels,
                (long long)c.pdd_num_inference_steps);
    return c;
}

} // namespace MiniMaxH3
