// Detection of the Flux.3 sizes from the tensor catalogue.

#include "model/diffusion/flux3/flux3_config.h"

#include <algorithm>

#include "core/log.h"
#include "core/records/catalogue_counts.h"

namespace Flux3 {

namespace {

// Derives the transformer's sizes by one pass over the tensor names under a prefix, starting from
// the defaults in the record. Widths come from the shapes of a few known tensors, the flow-map
// flag from a name being present, and block counts from the highest number seen, so the iteration
// order does not matter. What no tensor shows keeps its default.
bool starts_with(const std::string& s, const char* head, size_t n) { return s.compare(0, n, head) == 0; }

} // namespace

Flux3Config Flux3Config::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    Flux3Config c;
    // The dot is part of the match, so prefix "net" does not pick up tensors of "net2".
    const std::string head  = prefix + ".";
    bool    found_text      = false;
    int64_t depth           = 0;
    int64_t single_depth    = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, head.size(), head) != 0) {
            continue;
        }
        const std::string rest = name.substr(head.size());
        const int64_t     ne0  = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
        if (rest == "txt_in.weight") {
            c.context_dim = ne0;
            c.hidden_size = ts.ne[1];
            found_text    = true;
        } else if (rest == "emb_in.image.weight") {
            c.in_channels = ne0;
        } else if (rest == "single_blocks.0.mlp_out.weight") {
            c.mlp_hidden_dim = ne0;
        } else if (rest == "ref_time_in.in_layer.weight") {
            c.flow_map = true;
        }
        static const char kTxt[]    = "txt_mode_blocks.";
        static const char kSingle[] = "single_blocks.";
        if (starts_with(rest, kTxt, sizeof(kTxt) - 1)) {
            // Numbers start at 0, so a highest block 4 means depth 5. Only the text blocks are
            // counted, and the model uses that depth for each stream.
            depth = std::max(depth, block_index_at(rest, sizeof(kTxt) - 1) + 1);
        } else if (starts_with(rest, kSingle, sizeof(kSingle) - 1)) {
            single_depth = std::max(single_depth, block_index_at(rest, sizeof(kSingle) - 1) + 1);
        }
    }
    if (depth >= 1) {
        c.depth = static_cast<int32_t>(depth);
    }
    if (single_depth >= 1) {
        c.single_depth = static_cast<int32_t>(single_depth);
    }
    // The division rounds down: 3072 gives 24, and so does 3100, but the Block constructor then
    // rejects 3100 because 24 * 128 is 3072.
    c.num_heads = static_cast<int32_t>(c.hidden_size / 128);
    if (found_text) {
        LOG_VERBOSE("flux3: hidden_size = %lld, context_dim = %lld, depth = %d, single_depth = %d, flow_map = %s",
                    (long long)c.hidden_size, (long long)c.context_dim, c.depth, c.single_depth,
                    c.flow_map ? "true" : "false");
    }
    return c;
}

} // namespace Flux3
