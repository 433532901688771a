// The LLM runner: host position and mask tables, input checks and the graph
// of one text-encoder run.

#include "model/te/llm_runner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "core/util.h"

namespace LLM {

namespace {

// Node capacity of each graph built in this file, for full runs and for the embedding lookup
// alike.
constexpr size_t kGraphNodes = 65536;

// Decides whether the position table holds n or 4 * n values. For QWEN3_5 this depends on the run:
// text alone uses one axis, a prompt with image grids uses four. Positions passed to compute must
// match the same choice.
bool one_position_axis(const LLMConfig& config, const std::vector<ImageGrid>& image_grids) {
    switch (config.arch) {
        case LLMArch::QWEN2_5_VL:
        case LLMArch::QWEN3_VL:
        case LLMArch::BAILING_MOE:
            return false;
        case LLMArch::QWEN3_5:
            return image_grids.empty();
        default:
            return true;
    }
}

// Whether the image grids move the positions (the multi-axis Qwen forms).
bool grids_place_images(LLMArch arch) {
    return arch == LLMArch::QWEN2_5_VL || arch == LLMArch::QWEN3_VL || arch == LLMArch::QWEN3_5;
}

std::string extents_text(const int64_t* ne, int n_dims) {
    std::string out;
    // At least one extent is printed, so a tensor recorded with zero dimensions still shows a
    // number.
    for (int d = 0; d < std::max(n_dims, 1); ++d) {
        out += (d > 0 ? ", " : "") + std::to_string(ne[d]);
    }
    return out;
}

// The projections are sized from the architecture's heads and the widths
// measured from the file: a file made for other heads builds projections of
// other shapes, refused here with what the layout expected.
void require_stored_shapes(const LLMConfig& c, const std::map<std::string, ggml_tensor*>& params,
                           const TensorStorageMap& tensor_storage_map) {
    std::string first;
    size_t mismatches = 0;
    for (const auto& [name, tensor] : params) {
        const auto stored = tensor_storage_map.find(name);
        if (stored == tensor_storage_map.end()) {
            continue; // missing tensors are the loader's to report
        }
        const TensorStorage& record = stored->second;
        bool same                   = true;
        // All GGML_MAX_DIMS extents are compared, so the unused trailing ones must agree too; a
        // different stored rank alone is no mismatch.
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            same = same && record.ne[d] == tensor->ne[d];
        }
        if (same) {
            continue;
        }
        // Only the first mismatch, in name order because params is a std::map, is described in
        // full; the rest are just counted.
        if (mismatches++ == 0) {
            first = vx_format("%s is [%s] in the model file where the layout needs [%s]", name.c_str(),
                              extents_text(record.ne, record.n_dims).c_str(),
                              extents_text(tensor->ne, ggml_n_dims(tensor)).c_str());
        }
    }
    if (mismatches == 0) {
        return;
    }
    // The strings made by the inner vx_format live until this full statement ends, so their
    // c_str() pointers stay valid for the outer call.
    const std::string message = vx_format(
        "%s: the model file does not fit the %s layout (width %lld, %d query and %d key/value heads of %d, "
        "feed-forward width %lld): %s%s",
        llm_arch_to_str[static_cast<int>(c.arch)], llm_arch_to_str[static_cast<int>(c.arch)],
        static_cast<long long>(c.hidden_size), c.num_heads, c.num_kv_heads, c.head_dim,
        static_cast<long long>(c.intermediate_size), first.c_str(),
        mismatches > 1 ? vx_format(" (and %zu more tensors)", mismatches - 1).c_str() : "");
    LOG_ERROR("%s", message.c_str());
    throw std::runtime_error(message);
}

// Rows of an embedding [width, rows, ...] (a rank-1 embedding is one row).
int64_t embed_rows(const vx::Tensor<float>& t) { return t.dim() < 2 ? 1 : t.numel() / t.shape()[0]; }

} // namespace

// Members are initialised in the order the class declares them: config, then enable_vision, then
// model. The model is built from the first two, so moving its declaration above them would hand it
// unset values.
LLMRunner::LLMRunner(LLMArch arch, ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     const std::string& prefix, bool enable_vision_requested,
                     std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(LLMConfig::detect_from_weights(tensor_storage_map, prefix, arch, enable_vision_requested)),
      enable_vision(enable_vision_requested),
      model(config, enable_vision, config.vision_split_qkv),
      prefix_(prefix) {
    if (enable_vision) {
        LOG_VERBOSE("enable llm vision");
        if (config.vision_split_qkv) {
            LOG_VERBOSE("llm vision weights hold separate q_proj, k_proj and v_proj projections");
        }
    }
    // The parameters must exist before they can be collected by name and compared with the file. A
    // mismatch throws from here, so no runner with wrongly shaped projections is ever handed out.
    model.init(params_ctx, tensor_storage_map, prefix_);
    std::map<std::string, ggml_tensor*> params;
    model.get_param_tensors(params, prefix_);
    require_stored_shapes(config, params, tensor_storage_map);
}

std::string LLMRunner::get_desc() { return llm_arch_to_str[static_cast<int>(config.arch)]; }

void LLMRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

// ---- host tables -----------------------------------------------------------------------

std::vector<int32_t> LLMRunner::build_position_ids(const LLMConfig& config, int64_t n_tokens,
                                                   const std::vector<ImageGrid>& image_grids) {
    // Example with four axes, n = 8 and one image at index 2 with a merged 2 x 2 grid. Text gets
    // 0, 1; the image's four rows get temporal 2, 2, 2, 2, height 2, 2, 3, 3 and width 2, 3, 2, 3;
    // the text after it goes on with 4, 5. The fourth axis stays 0.
    const int64_t n = n_tokens;
    if (one_position_axis(config, image_grids)) {
        std::vector<int32_t> pos(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            pos[i] = static_cast<int32_t>(i);
        }
        return pos;
    }
    std::vector<int32_t> pos(static_cast<size_t>(4 * n), 0); // [temporal | height | width | extra]
    for (int64_t i = 0; i < n; ++i) {
        pos[i] = pos[n + i] = pos[2 * n + i] = static_cast<int32_t>(i);
    }
    // BAILING_MOE stops here: it takes the four-axis layout, but its first three axes simply count
    // up and grids are ignored.
    if (!grids_place_images(config.arch)) {
        return pos;
    }
    const int32_t m = config.vision.spatial_merge_size;
    GGML_ASSERT(m > 0);
    // Sum of the advances of the images already placed, the gap between a sequence index and its
    // position value. It is right only if the grids come in increasing index order.
    int64_t shift = 0;
    for (const ImageGrid& grid : image_grids) {
        const int64_t grid_h = grid.h / m;
        const int64_t grid_w = grid.w / m;
        const int64_t end    = int64_t{grid.index} + grid.size;
        // The loops below index pos without further checks, so a grid that leaves the sequence or
        // whose size differs from its merged area must stop here.
        GGML_ASSERT(grid.index >= 0 && end <= n_tokens);
        GGML_ASSERT(grid_h > 0 && grid_w > 0 && grid.size == grid_h * grid_w);
        // An image takes up grid.size places in the sequence but moves the positions on only by
        // its longer merged side. For 2 x 2 that is 2 - 4 = -2, so the text at index 6 gets
        // position 4.
        const int64_t advance = std::max(grid_h, grid_w) - grid.size;
        // Renumbers everything after this image as if it were text. The next image then overwrites
        // its own rows and its tail with the larger shift.
        for (int64_t t = end; t < n; ++t) {
            const auto v = static_cast<int32_t>(t + shift + advance);
            pos[t] = pos[n + t] = pos[2 * n + t] = v;
        }
        // Rows run line by line through the merged grid, so r / grid_w is the line and r % grid_w
        // the column, both counted from the image's starting position.
        for (int64_t r = 0; r < grid.size; ++r) {
            const int64_t p = grid.index + r;
            pos[p]          = static_cast<int32_t>(grid.index + shift);
            pos[n + p]      = static_cast<int32_t>(grid.index + shift + r / grid_w);
            pos[2 * n + p]  = static_cast<int32_t>(grid.index + shift + r % grid_w);
        }
        shift += advance;
    }
    return pos;
}

void LLMRunner::build_attention_mask(const LLMConfig& config, int64_t n_tokens, std::vector<float>& mask) {
    const size_t n = static_cast<size_t>(n_tokens);
    // Takes n * n floats, so memory grows with the square of the sequence: 4096 tokens need 64
    // MiB. Old contents need no clearing, as both branches write each entry.
    mask.resize(n * n);
    if (config.bidirectional_attention) {
        std::fill(mask.begin(), mask.end(), 0.0f);
        return;
    }
    const float hidden = -std::numeric_limits<float>::infinity();
    float*      row    = mask.data();
    for (size_t q = 0; q < n; ++q, row += n) {
        // Query q sees keys 0 to q, itself included. For n = 3, row 1 is 0, 0, -inf.
        std::fill_n(row, q + 1, 0.0f);
        std::fill_n(row + q + 1, n - q - 1, hidden);
    }
}

// Example: a causal mask of 4 tokens whose last key is padding and hidden from each query. Rows 0
// to 2 raise keys to 1, 2 and 3, row 3 finds nothing further, and the result is 3. Without the
// padding, row 3 would raise it to 4.
int64_t LLMRunner::visible_keys(const float* mask, int64_t n_tokens) {
    // A padding value such as -1e9 is not far enough below the row's largest entry, so its key
    // still counts as visible; -inf or the lowest float does hide it.
    constexpr float kHidden = 1e30f;
    int64_t keys = 0;
    // Stops as soon as the last key is found visible, since no later row can raise the count.
    for (int64_t q = 0; q < n_tokens && keys < n_tokens; ++q) {
        const float* row     = mask + q * n_tokens;
        const float  largest = *std::max_element(row, row + n_tokens);
        int64_t      last    = n_tokens - 1;
        // Scans from the right and ends at the keys already counted. In a row that is -inf
        // throughout, the comparison is false for each entry, so a fully hidden query adds
        // nothing.
        while (last >= keys && !(row[last] > largest - kHidden)) {
            --last;
        }
        keys = std::max(keys, last + 1);
    }
    return keys;
}

// In compute this decides two things: whether a second mask is built, and that the first one keeps
// its full width.
bool LLMRunner::has_sliding_window_mask(LLMArch arch) {
    return arch == LLMArch::GEMMA3_12B || arch == LLMArch::GEMMA4_12B || arch == LLMArch::GPT_OSS_20B;
}

void LLMRunner::build_sliding_window_mask(const LLMConfig& config, int64_t n_tokens, const float* attention_mask,
                                          std::vector<float>& mask) {
    const size_t n = static_cast<size_t>(n_tokens);
    // Starting from a copy keeps what the attention mask already hides, causal or padding; the
    // window only hides more.
    mask.assign(attention_mask, attention_mask + n * n);
    int64_t window = 0;
    // Layers with different windows share this one mask, so the widest decides. With no positive
    // entry the mask stays a plain copy.
    for (int32_t w : config.sliding_window_pattern) {
        window = std::max<int64_t>(window, w);
    }
    if (window <= 0) {
        return;
    }
    const float hidden = -std::numeric_limits<float>::infinity();
    // Earlier queries have no key far enough back. With window 4, query 4 loses key 0 and query 6
    // loses keys 0 to 2, so query 6 sees at most 3 to 6: four keys, itself included.
    for (int64_t q = window; q < n_tokens; ++q) {
        std::fill_n(mask.data() + static_cast<size_t>(q) * n, static_cast<size_t>(q - window + 1), hidden);
    }
}

// ---- runs ------------------------------------------------------------------------------

std::string LLMRunner::check_inputs(const vx::Tensor<int>& input_ids, const HostImageEmbeds& image_embeds,
                                    const std::vector<HostImageEmbeds>& deepstack_image_embeds) const {
    if (input_ids.empty()) {
        return "no token ids";
    }
    for (int id : input_ids.values()) {
        // Ids index the rows of the embedding table, so one out of range would read outside it.
        // Image placeholder ids are held to the same range.
        if (id < 0 || id >= config.vocab_size) {
            return vx_format("token id %d is outside the %lld embedding rows", id, (long long)config.vocab_size);
        }
    }
    const auto check_embeds = [&](const HostImageEmbeds& embeds, const char* what) -> std::string {
        for (const auto& [position, embed] : embeds) {
            // Emptiness is tested first because shape()[0] is read right after it, here and in the
            // message.
            if (embed.empty() || embed.shape()[0] != config.hidden_size) {
                return vx_format("%s at position %d has width %lld, the model width is %lld", what, position,
                                 embed.empty() ? 0LL : (long long)embed.shape()[0], (long long)config.hidden_size);
            }
        }
        return "";
    };
    std::string problem = check_embeds(image_embeds, "image embedding");
    for (size_t i = 0; problem.empty() && i < deepstack_image_embeds.size(); ++i) {
        problem = check_embeds(deepstack_image_embeds[i], "deep-stack embedding");
    }
    // Image positions name places in a single sequence, so ids with a second extent above 1, such
    // as [77, 2], are refused once images are given. [77, 1] passes.
    if (problem.empty() && !image_embeds.empty() && input_ids.numel() != input_ids.shape()[0]) {
        problem = "image embeddings need token ids of one sequence";
    }
    return problem;
}

bool LLMRunner::inputs_fit(const vx::Tensor<int>& input_ids, const HostImageEmbeds& image_embeds,
                           const std::vector<HostImageEmbeds>& deepstack_image_embeds) {
    const std::string problem = check_inputs(input_ids, image_embeds, deepstack_image_embeds);
    if (!problem.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), problem.c_str());
    }
    return problem.empty();
}

// Needs ids that have passed inputs_fit, which refuses empty ones; the assertion guards against a
// caller that skips the check.
ggml_tensor* LLMRunner::ids_input(const vx::Tensor<int>& input_ids) {
    ggml_tensor* ids = make_optional_input(input_ids);
    GGML_ASSERT(ids != nullptr);
    return ids;
}

ggml_tensor* LLMRunner::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* input_pos,
                                ggml_tensor* attention_mask, ggml_tensor* sliding_window_mask,
                                const ImageEmbeds& image_embeds, const std::vector<ImageEmbeds>& deepstack_image_embeds,
                                std::set<int> output_layers, bool all_hidden_states) {
    return model.forward(ctx, input_ids, input_pos, attention_mask, sliding_window_mask, image_embeds,
                         deepstack_image_embeds, std::move(output_layers), all_hidden_states);
}

vx::Tensor<float> LLMRunner::compute(int n_threads, const vx::Tensor<int>& input_ids,
                                     const vx::Tensor<float>& attention_mask_tensor,
                                     const HostImageEmbeds& image_embeds, std::set<int> output_layers,
                                     bool all_hidden_states, bool release_after_run,
                                     const std::vector<HostImageEmbeds>& deepstack_image_embeds,
                                     const std::vector<ImageGrid>& image_grids, const vx::Tensor<int>& position_ids) {
    if (!inputs_fit(input_ids, image_embeds, deepstack_image_embeds)) {
        return {};
    }
    // The lambda only describes the run: GGMLRunner::compute receives it and uses it to obtain the
    // graph. The values it uploads sit in member vectors or in the caller's tensors, not in its
    // own locals, because the inputs point at that memory after the lambda has returned.
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf  = new_graph_custom(kGraphNodes);
        ggml_tensor* ids = ids_input(input_ids);

        ImageEmbeds images;
        int64_t     n_tokens = ids->ne[0];
        for (const auto& [position, embed] : image_embeds) {
            images.emplace_back(position, make_optional_input(embed));
            // Each image replaces one placeholder id, hence the - 1: 10 ids with one image of 64
            // rows make 73 positions. Positions and masks are sized by this number, not by the id
            // count.
            n_tokens += embed_rows(embed) - 1;
        }
        std::vector<ImageEmbeds> deepstack;
        for (const auto& layer : deepstack_image_embeds) {
            ImageEmbeds entries;
            for (const auto& [position, embed] : layer) {
                entries.emplace_back(position, make_optional_input(embed));
            }
            deepstack.push_back(std::move(entries));
        }

        input_pos_vec = build_position_ids(config, n_tokens, image_grids);
        if (!position_ids.empty()) {
            // The built-in table is made even when the caller brings positions, because its
            // length, n or 4 * n, is what theirs must match.
            GGML_ASSERT(position_ids.numel() == static_cast<int64_t>(input_pos_vec.size()));
            std::copy(position_ids.values().begin(), position_ids.values().end(), input_pos_vec.begin());
        }
        ggml_tensor* input_pos =
            ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, static_cast<int64_t>(input_pos_vec.size()));
        set_backend_tensor_data(input_pos, input_pos_vec.data());

        ggml_tensor* attention_mask = nullptr;
        const float* mask_values    = nullptr;
        if (attention_mask_tensor.empty()) {
            build_attention_mask(config, n_tokens, attention_mask_vec);
            attention_mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n_tokens, n_tokens);
            set_backend_tensor_data(attention_mask, attention_mask_vec.data());
            mask_values = attention_mask_vec.data();
        } else {
            // Points at the caller's full mask even if a narrowed copy goes to the graph, so the
            // sliding mask below starts from all columns.
            mask_values = attention_mask_tensor.values().data();
            // Keys no query sees are left out of every attention layer: the
            // mask keeps its first `keys` columns and the layers narrow their
            // keys and values to as many.
            const int64_t keys = has_sliding_window_mask(config.arch) ||
                                         attention_mask_tensor.numel() != n_tokens * n_tokens
                                     ? n_tokens
                                     : visible_keys(mask_values, n_tokens);
            // Narrowing changes the row stride from n_tokens to keys, so rows are copied one by
            // one: with 8 tokens and 5 keys, row 2 moves from offset 16 to offset 10. Each query
            // keeps its row; only columns are dropped.
            if (keys < n_tokens) {
                narrowed_mask_vec.resize(static_cast<size_t>(keys * n_tokens));
                for (int64_t q = 0; q < n_tokens; ++q) {
                    std::copy_n(mask_values + q * n_tokens, keys, narrowed_mask_vec.data() + q * keys);
                }
                attention_mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, keys, n_tokens); // [keys, n]
                set_backend_tensor_data(attention_mask, narrowed_mask_vec.data());
            } else {
                attention_mask = make_optional_input(attention_mask_tensor);
            }
        }

        ggml_tensor* sliding_window_mask = nullptr;
        if (has_sliding_window_mask(config.arch)) {
            if (!attention_mask_tensor.empty()) {
                // build_sliding_window_mask copies n_tokens * n_tokens floats from mask_values, so
                // a caller's mask of another size would be read past its end.
                GGML_ASSERT(attention_mask_tensor.numel() == n_tokens * n_tokens);
            }
            // Has to follow the block above, which sets mask_values and, without a caller's mask,
            // fills attention_mask_vec.
            build_sliding_window_mask(config, n_tokens, mask_values, sliding_window_mask_vec);
            sliding_window_mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n_tokens, n_tokens);
            set_backend_tensor_data(sliding_window_mask, sliding_window_mask_vec.data());
        }

        GGMLRunnerContext ctx = get_context(gf);
        // output_layers is copied here rather than moved, so the captured set stays whole if the
        // lambda builds the graph again.
        ggml_tensor* out = forward(&ctx, ids, input_pos, attention_mask, sliding_window_mask, images, deepstack,
                                   output_layers, all_hidden_states);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    // The result must have one dimension more than the ids, the width in front. For ids of shape
    // [77, 1] it is brought back to rank 3, [width, 77, 1], where trailing extents of 1 would
    // otherwise be lost.
    auto result = GGMLRunner::compute(get_graph, n_threads, release_after_run);
    return restore_trailing_singleton_dims(std::move(result), static_cast<int>(input_ids.dim()) + 1);
}

vx::Tensor<float> LLMRunner::compute_input_embeds(int n_threads, const vx::Tensor<int>& input_ids) {
    // Uses the same id checks as compute, with no images to test.
    if (!inputs_fit(input_ids, {}, {})) {
        return {};
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph*      gf  = new_graph_custom(kGraphNodes);
        ggml_tensor*      ids = ids_input(input_ids);
        GGMLRunnerContext ctx = get_context(gf);
        // Expands only the embedding lookup, so no positions or masks are made and no transformer
        // layer runs.
        ggml_build_forward_expand(gf, model.embed(&ctx, ids));
        return gf;
    };
    auto result = GGMLRunner::compute(get_graph, n_threads, true);
    return restore_trailing_singleton_dims(std::move(result), static_cast<int>(input_ids.dim()) + 1);
}

} // namespace LLM
