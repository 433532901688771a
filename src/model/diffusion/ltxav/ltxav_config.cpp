// Detection of the LTX audio-video configuration from the tensor catalogue.

#include "model/diffusion/ltxav/ltxav_config.h"

#include <algorithm>
#include <tuple>

#include "core/log.h"
#include "core/records/catalogue_counts.h"

namespace LTXAV {

namespace {

// Derives the network's configuration from the names and shapes of the stored tensors.
// detect_from_weights starts from the defaults and overwrites a field only when the tensor that
// proves it is found; this lookup returns null for a missing name, which leaves the default in
// place. Widths are read directly, but the split into heads is not visible in a weight's shape, so
// infer_attention_layout works it out from a hint or a list of usual head widths. That split can
// fail to multiply back to the width, which layout_error reports as text.
const TensorStorage* find(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// The input width of a weight: its first extent, doubled for packed 4-bit storage.
int64_t input_width(const TensorStorage& t) { return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0]; }

// The entries of the named gate-logits bias (one per head), else 32.
int64_t head_hint(const TensorStorageMap& map, const std::string& name) {
    // The bias has one entry per head, which makes it direct evidence of the head count; ungated
    // checkpoints lack it and get the fallback.
    const TensorStorage* t = find(map, name);
    return t != nullptr ? t->ne[0] : 32;
}

// References to the fields of one connector in the configuration, so that one routine can fill
// either the video or the audio set. Writes go straight through, and fields that are not written
// keep their defaults.
struct Connector {
    bool& present;
    int64_t& dim;
    int64_t& heads;
    int64_t& head_dim;
    int64_t& layers;
    int64_t& registers;
    bool& gated;
};

// The query weight of block 0 decides whether the connector exists; without it nothing is touched,
// not even the presence flag.
void detect_connector(const TensorStorageMap& map, const std::string& base, Connector c) {
    const TensorStorage* q = find(map, base + ".transformer_1d_blocks.0.attn1.to_q.weight");
    if (q == nullptr) {
        return;
    }
    c.present = true;
    // The second extent of a linear weight is its output width, here heads times head width. The
    // 4-bit packing correction applies to the first extent only.
    c.dim     = q->ne[1];
    std::tie(c.heads, c.head_dim) = LTXAVConfig::infer_attention_layout(
        c.dim, head_hint(map, base + ".transformer_1d_blocks.0.attn1.to_gate_logits.bias"));
    c.layers = count_prefix_blocks(map, base + ".", "transformer_1d_blocks.");
    if (const TensorStorage* r = find(map, base + ".learnable_registers")) {
        c.registers = r->ne[1];
    }
    if (find(map, base + ".transformer_1d_blocks.0.attn1.to_gate_logits.weight") != nullptr) {
        c.gated = true;
    }
}

} // namespace

// Returns the highest block index plus one, not the number of matching tensors: blocks 0 and 2
// alone give 3, and no match gives 0. Taking the maximum makes the result independent of the map's
// order, in which "10" may come before "2".
int64_t count_prefix_blocks(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                            const std::string& marker) {
    int64_t count = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t at = name.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        const size_t begin = at + marker.size();
        const size_t dot   = name.find('.', begin);
        // An index must follow the marker and be closed by a dot; names that end earlier are not
        // block tensors.
        if (begin >= name.size() || dot == std::string::npos) {
            continue;
        }
        count = std::max(count, block_index_at(name, begin) + 1);
    }
    return count;
}

// Returns (heads, head width). A hint that divides the width wins: 4096 with hint 32 gives 32
// heads of 128.
std::pair<int64_t, int64_t> LTXAVConfig::infer_attention_layout(int64_t width, int64_t head_hint) {
    if (head_hint > 0 && width % head_hint == 0) {
        return {head_hint, width / head_hint};
    }
    // Larger head widths are tried first, and a candidate counts only if it leaves 8 to 64 heads.
    // Width 720 with hint 32 is not divisible by 32; 128 and 96 do not divide it either, and 80
    // gives 9 heads.
    for (int64_t k : {128, 96, 80, 64, 48, 40}) {
        if (width % k == 0 && width / k >= 8 && width / k <= 64) {
            return {width / k, k};
        }
    }
    // The division truncates here, so the pair does not multiply back to the width: 100 gives 32
    // heads of 3, which make 96. layout_error turns that into a message.
    if (width % 32 != 0) {
        return {32, width / 32};
    }
    // Reached only when the hint did not divide the width. For example, 352 with hint 0 fits none
    // of the widths above and gives 11 heads of 32.
    if (width / 32 >= 8 && width / 32 <= 64) {
        return {width / 32, 32};
    }
    return {32, width / 32};
}

LTXAVConfig LTXAVConfig::detect_from_weights(const TensorStorageMap& map, const std::string& prefix) {
    LTXAVConfig c;
    const std::string P      = prefix;
    const std::string block0 = P + ".transformer_blocks.0.";
    auto has                 = [&](const std::string& name) { return find(map, name) != nullptr; };

    if (const TensorStorage* t = find(map, P + ".patchify_proj.weight")) {
        // The patch projection maps latent channels to the hidden size, so its input side gives
        // the channels and its output side the stream width.
        c.in_channels = input_width(*t);
        c.hidden_size = t->ne[1];
        std::tie(c.num_attention_heads, c.attention_head_dim) =
            infer_attention_layout(c.hidden_size, head_hint(map, block0 + "attn1.to_gate_logits.bias"));
    }
    if (const TensorStorage* t = find(map, P + ".audio_patchify_proj.weight")) {
        c.audio_in_channels  = input_width(*t);
        // Assumes as many output as input channels until the audio output projection, looked up
        // further down, says otherwise; that lookup has to stay after this one.
        c.audio_out_channels = c.audio_in_channels;
        c.audio_hidden_size  = t->ne[1];
        std::tie(c.audio_num_attention_heads, c.audio_attention_head_dim) =
            infer_attention_layout(c.audio_hidden_size, head_hint(map, block0 + "audio_attn1.to_gate_logits.bias"));
    }
    if (const TensorStorage* t = find(map, P + ".proj_out.weight")) {
        c.out_channels = t->ne[1];
    }
    if (const TensorStorage* t = find(map, P + ".audio_proj_out.weight")) {
        c.audio_out_channels = t->ne[1];
    }
    if (const TensorStorage* t = find(map, block0 + "attn2.to_k.weight")) {
        // The key projection reads the text context, so its input width is the context width.
        c.cross_attention_dim = input_width(*t);
    }
    if (const TensorStorage* t = find(map, block0 + "audio_attn2.to_k.weight")) {
        c.audio_cross_attention_dim = input_width(*t);
    }
    if (has(block0 + "prompt_scale_shift_table")) {
        // The layer allocates its prompt tables and the nine-row scale-shift tables on this flag.
        c.cross_attention_adaln = true;
    }
    if (has(block0 + "attn1.to_gate_logits.weight") || has(block0 + "audio_attn1.to_gate_logits.weight")) {
        c.gated_self_attention = true;
    }
    if (has(block0 + "attn2.to_gate_logits.weight") || has(block0 + "audio_attn2.to_gate_logits.weight")) {
        c.gated_cross_attention = true;
    }
    // The bias is switched off only when both linears lack it; a single bias tensor keeps the
    // default. A checkpoint without the audio feed-forward also ends with audio_ff_bias false
    // below.
    if (!has(block0 + "ff.net.0.proj.bias") && !has(block0 + "ff.net.2.bias")) {
        c.ff_bias = false;
    }
    if (!has(block0 + "audio_ff.net.0.proj.bias") && !has(block0 + "audio_ff.net.2.bias")) {
        c.audio_ff_bias = false;
    }
    if (has(P + ".keyframes_abs_pos_embedding")) {
        c.has_keyframes_abs_pos_embedding = true;
    }
    // Connector layers share the prefix but are named "transformer_1d_blocks.", which does not
    // contain this marker, so they are not counted.
    c.num_layers = count_prefix_blocks(map, P + ".", "transformer_blocks.");

    // The braces fill Connector by position, so the order must follow its fields; swapping two of
    // the integers would still compile.
    detect_connector(map, P + ".video_embeddings_connector",
                     {c.has_video_connector, c.video_connector_dim, c.video_connector_heads,
                      c.video_connector_head_dim, c.video_connector_layers, c.video_connector_registers,
                      c.video_connector_gated_attention});
    detect_connector(map, P + ".audio_embeddings_connector",
                     {c.has_audio_connector, c.audio_connector_dim, c.audio_connector_heads,
                      c.audio_connector_head_dim, c.audio_connector_layers, c.audio_connector_registers,
                      c.audio_connector_gated_attention});

    LOG_VERBOSE("ltxav: num_layers = %lld, hidden_size = %lld, num_attention_heads = %lld, audio_hidden_size = %lld, "
                "audio_num_attention_heads = %lld",
                (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_attention_heads,
                (long long)c.audio_hidden_size, (long long)c.audio_num_attention_heads);
    return c;
}

// Reports the first layout whose heads and head width do not make up its width, and an empty
// string when they all do.
std::string LTXAVConfig::layout_error() const {
    struct Layout {
        const char* what;
        int64_t width, heads, head_dim;
    };
    // An absent connector enters with width 0 and 0 heads, so its product is 0 and it passes
    // whatever head width it holds.
    const Layout layouts[] = {
        {"video stream", hidden_size, num_attention_heads, attention_head_dim},
        {"audio stream", audio_hidden_size, audio_num_attention_heads, audio_attention_head_dim},
        {"video embeddings connector", has_video_connector ? video_connector_dim : 0,
         has_video_connector ? video_connector_heads : 0, video_connector_head_dim},
        {"audio embeddings connector", has_audio_connector ? audio_connector_dim : 0,
         has_audio_connector ? audio_connector_heads : 0, audio_connector_head_dim},
    };
    for (const Layout& l : layouts) {
        if (l.heads * l.head_dim != l.width) {
            return "ltxav: the " + std::string(l.what) + " is " + std::to_string(l.width) + " wide, but its " +
                   std::to_string(l.heads) + " heads of " + std::to_string(l.head_dim) + " make " +
                   std::to_string(l.heads * l.head_dim);
        }
    }
    return "";
}

} // namespace LTXAV
