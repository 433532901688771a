// Detection of the Fibo 2.0 sizes from the tensor catalogue.

#include "model/diffusion/fibo2/fibo2_config.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "core/log.h"
#include "core/util.h"

namespace Fibo2 {

namespace {

// A text shorter than the head simply compares unequal, so no length check is needed here; an
// empty head matches every text.
bool starts_with(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// The length test has to come first: with a shorter text the unsigned subtraction would wrap to a
// huge offset and compare would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The block index at the start of `rest` ("12.attention..." -> 12). A name
// whose index is not a decimal number, or is beyond any network we build,
// cannot be served.
int64_t block_index(const std::string& rest, const std::string& name) {
    size_t digits = 0;
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
        digits++;
    }
    if (digits == 0) {
        throw std::runtime_error("Fibo 2.0: block index is not a number in '" + name + "'");
    }
    // Nine digits always fit an int64_t, so std::stoll below cannot overflow. The test counts
    // digits, not magnitude: ten digits are refused even when they are mostly leading zeros.
    if (digits > 9) {
        throw std::runtime_error("Fibo 2.0: block index out of range in '" + name + "'");
    }
    return std::stoll(rest.substr(0, digits));
}

} // namespace

// Integer division is exact when head_dim is a multiple of 16, which check_buildable demands: 16
// gives 4, 6, 6, all even and summing to the head. A head of 24 would give 6, 9, 9, and an odd
// axis cannot be split into rotary pairs.
std::vector<int> Fibo2Config::rope_axes() const {
    const int quarter = static_cast<int>(head_dim / 4);
    const int rest    = static_cast<int>(3 * head_dim / 8);
    return {quarter, rest, rest};
}

Fibo2Config Fibo2Config::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    Fibo2Config c;
    int64_t layers = 0, refiners = 0, perceiver = 0;
    std::set<int32_t> gated;
    // The dot keeps a prefix such as "model" from also matching names under "model2".
    const std::string head = prefix + ".";
    for (const auto& [name, ts] : tensor_storage_map) {
        if (!starts_with(name, head)) {
            continue;
        }
        const std::string sub    = name.substr(head.size());
        // A tensor with a nonzero w4_convrot_kind records half its logical first extent, so 64
        // here stands for a width of 128. The second extent, ne[1], is used as stored.
        const int64_t     stored = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
        if (sub == "x_embedder.weight") {
            c.channels = stored;
            c.dim      = ts.ne[1];
        } else if (sub == "perceiver.latent_queries") {
            c.num_latents = ts.ne[1];
        } else if (sub == "perceiver.layers.0.cross_attention.to_k.weight") {
            c.text_dim = stored;
            c.fused_kv = false;
        } else if (sub == "perceiver.layers.0.cross_attention.to_kv.weight") {
            c.text_dim = stored;
            c.fused_kv = true;
        } else if (sub == "layers.0.attention.norm_q.weight") {
            // The norm runs over one head, so its length gives the head size directly; the
            // projections would show just the full width.
            c.head_dim = ts.ne[0];
        } else if (sub == "layers.0.feed_forward.w13.weight") {
            // The fused matrix stacks two projections of equal size along its output, so 19072
            // rows mean a hidden width of 9536.
            c.ffn_hidden_dim = ts.ne[1] / 2;
            c.fused_w13      = true;
        } else if (sub == "layers.0.feed_forward.w1.weight") {
            c.ffn_hidden_dim = ts.ne[1];
        } else if (sub == "layers.0.attention.qkv.weight") {
            c.fused_qkv = true;
        }
        // This is a second chain, not a continuation of the first, because a name like
        // "layers.0.attention.norm_q.weight" both gives a size and counts as a block. The substr
        // offsets are the lengths of the matched heads: 7, 14 and 17.
        if (starts_with(sub, "layers.")) {
            const int64_t n = block_index(sub.substr(7), name);
            // The depth is the highest index plus one, whatever order the names come in:
            // "layers.43..." makes it 44.
            layers          = std::max(layers, n + 1);
            if (ends_with(sub, ".cross_attn_gate")) {
                gated.insert(static_cast<int32_t>(n));
            }
        } else if (starts_with(sub, "noise_refiner.")) {
            refiners = std::max(refiners, block_index(sub.substr(14), name) + 1);
        } else if (starts_with(sub, "perceiver.layers.")) {
            perceiver = std::max(perceiver, block_index(sub.substr(17), name) + 1);
        }
    }
    // The counts and the gated list replace the defaults together, and only once a main block was
    // seen. A model with main blocks but no refiner, perceiver layer or gate therefore gets zeros
    // and an empty list, not the defaults.
    if (layers > 0) {
        c.depth                  = layers;
        c.noise_refiner_layers   = refiners;
        c.perceiver_layers       = perceiver;
        // The set yields the indices sorted by number and without repeats, which keeps the list
        // increasing even if "layers.14" was met before "layers.6".
        c.cross_attention_layers.assign(gated.begin(), gated.end());
        LOG_VERBOSE("fibo2: dim = %lld, depth = %lld, head_dim = %lld, text_dim = %lld", (long long)c.dim,
                    (long long)c.depth, (long long)c.head_dim, (long long)c.text_dim);
    }
    return c;
}

// Fibo2Model calls this before it creates any block. The tests on the head size are joined with
// &&, so a head_dim of zero is refused before it could be used as a divisor.
void check_buildable(const Fibo2Config& c) {
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("Fibo 2.0: unsupported model: " + what);
        }
    };
    // Each gated block takes a text bundle of its own after the first; a sixth one would slice
    // beyond the end of the context.
    require(c.cross_attention_layers.size() <= static_cast<size_t>(kMaxCrossAttentionLayers),
            vx_format("%zu cross-attention layers, the text holds bundles for at most %lld",
                      c.cross_attention_layers.size(), (long long)kMaxCrossAttentionLayers));
    // The upper bounds matter because the counts come from tensor names: one stray
    // "layers.999999999" would otherwise ask for a billion blocks.
    require(c.depth >= 1 && c.depth <= kMaxFibo2Blocks && c.noise_refiner_layers >= 0 &&
                c.noise_refiner_layers <= kMaxFibo2Blocks && c.perceiver_layers >= 0 &&
                c.perceiver_layers <= kMaxFibo2Blocks,
            vx_format("%lld layers, %lld refiner layers, %lld perceiver layers", (long long)c.depth,
                      (long long)c.noise_refiner_layers, (long long)c.perceiver_layers));
    // A configuration filled by hand can fail here: depth 8 with the default list leaves layer 14
    // without a block.
    for (int32_t index : c.cross_attention_layers) {
        require(index >= 0 && index < c.depth, vx_format("cross-attention on layer %d of %lld", (int)index,
                                                         (long long)c.depth));
    }
    require(c.channels >= 1 && c.text_dim >= 1 && c.num_latents >= 1 && c.ffn_hidden_dim >= 1,
            vx_format("%lld channels, text width %lld, %lld latent queries, feed-forward width %lld",
                      (long long)c.channels, (long long)c.text_dim, (long long)c.num_latents,
                      (long long)c.ffn_hidden_dim));
    // Every head carries the three rotary axes in whole pairs.
    require(c.head_dim >= 16 && c.head_dim % 16 == 0 && c.dim % c.head_dim == 0,
            vx_format("width %lld in heads of %lld", (long long)c.dim, (long long)c.head_dim));
}

} // namespace Fibo2
