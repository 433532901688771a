// The graph runner of every LLM text encoder: detects the configuration from
// the stored tensors, builds the network, and per run turns token ids, image
// rows, positions and masks made on the host into graph inputs and returns
// the selected hidden states.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "core/text/prompt_input.h"
#include "model/te/llm.h"
#include "model/te/llm_config.h"
#include "tokenizers/tokenizer.h"

namespace LLM {

// One image placed in a token sequence.
struct ImageGrid {
    int32_t index = 0; // sequence position of the image's first embedding row
    int32_t size  = 0; // embedding rows (merged tokens)
    int32_t h     = 0; // patch rows of the resized image, before merging
    int32_t w     = 0; // patch columns of the resized image, before merging
};

// (position in the expanded sequence, rows [hidden_size, n]) in increasing
// position order; each entry replaces one placeholder id.
using HostImageEmbeds = std::vector<std::pair<int, vx::Tensor<float>>>;

// A multimodal prompt made ready for LLMRunner::compute.
struct PromptTokens {
    std::vector<int32_t>         tokens;  // text ids and markers; one image-pad id per image
    int32_t                      n_tokens = 0; // sequence positions so far (an image counts all its rows)
    std::vector<float>           weights; // one per sequence position
    std::vector<float>           attention_mask; // filled by the caller's padding step
    HostImageEmbeds              image_embeds;
    std::vector<HostImageEmbeds> deepstack_image_embeds; // one list per deep-stack layer
    std::vector<ImageGrid>       image_grids;

    PromptTokens() = default;
    PromptTokens(PromptTokens&&) = default;
    PromptTokens& operator=(PromptTokens&& other) noexcept {
        tokens                 = std::move(other.tokens);
        n_tokens               = other.n_tokens;
        weights                = std::move(other.weights);
        attention_mask         = std::move(other.attention_mask);
        image_embeds           = std::move(other.image_embeds);
        deepstack_image_embeds = std::move(other.deepstack_image_embeds);
        image_grids            = std::move(other.image_grids);
        other.tokens.clear();
        other.weights.clear();
        other.attention_mask.clear();
        other.image_embeds.clear();
        other.deepstack_image_embeds.clear();
        other.image_grids.clear();
        return *this;
    }
};

// Rows of the learned position table at the four bilinear corners of every
// patch, and their weights.
using PosEmbedIndices = std::array<std::vector<int32_t>, 4>;
using PosEmbedWeights = std::array<std::vector<float>, 4>;

class LLMRunner : public GGMLRunner {
public:
    LLMConfig config;
    bool      enable_vision = false;
    LLM       model;

    // Throws std::runtime_error when the stored layers cannot be built, or
    // when a stored tensor has another shape than the layout gives it (a file
    // of other heads or widths than the architecture's).
    LLMRunner(LLMArch arch, ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
              const std::string& prefix, bool enable_vision,
              std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~LLMRunner() override = default;

    std::string get_desc() override;
    // Every parameter under the runner's prefix.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    const std::string& prefix() const { return prefix_; }

    // Hidden states [width, n_tokens, further extents of input_ids] (see the
    // text model for what output_layers and all_hidden_states select); empty
    // when the inputs do not fit the network (logged) or the run fails.
    // attention_mask and position_ids may be empty for the built-in ones.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<int>& input_ids,
                              const vx::Tensor<float>& attention_mask_tensor, const HostImageEmbeds& image_embeds,
                              std::set<int> output_layers, bool all_hidden_states, bool release_after_run,
                              const std::vector<HostImageEmbeds>& deepstack_image_embeds = {},
                              const std::vector<ImageGrid>& image_grids                   = {},
                              const vx::Tensor<int>& position_ids                         = {});
    // Only the token-embedding lookup: [width, n_ids, ...]; frees the compute
    // buffers after the run.
    vx::Tensor<float> compute_input_embeds(int n_threads, const vx::Tensor<int>& input_ids);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* input_pos,
                         ggml_tensor* attention_mask, ggml_tensor* sliding_window_mask, const ImageEmbeds& image_embeds,
                         const std::vector<ImageEmbeds>& deepstack_image_embeds, std::set<int> output_layers,
                         bool all_hidden_states);

    // ---- host tables ---------------------------------------------------------------------
    // n values (one axis) or 4·n values laid out axis by axis (temporal,
    // height, width, extra) for the multi-axis architectures; images of the
    // grids keep one temporal value and the text after an image continues one
    // past its largest coordinate.
    static std::vector<int32_t> build_position_ids(const LLMConfig& config, int64_t n_tokens,
                                                   const std::vector<ImageGrid>& image_grids);
    // Additive [n, n] mask, query q and key k at q·n + k: causal, or all zero
    // for bidirectional architectures.
    static void build_attention_mask(const LLMConfig& config, int64_t n_tokens, std::vector<float>& mask);
    // How many leading keys of an additive [n, n] mask some query may see:
    // every key past them lies at least 1e30 below the largest entry of each
    // row, so its softmax weight is exactly zero (the padding at the end of a
    // padded prompt). n when the last key counts.
    static int64_t visible_keys(const float* mask, int64_t n_tokens);
    // Whether the architecture's sliding layers read a second mask.
    static bool has_sliding_window_mask(LLMArch arch);
    // The attention mask with keys `window` or more positions before the
    // query hidden, window being the largest entry of the layer pattern.
    static void build_sliding_window_mask(const LLMConfig& config, int64_t n_tokens, const float* attention_mask,
                                          std::vector<float>& mask);

    // ---- vision tables -------------------------------------------------------------------
    // Whether a layout-0 window mask of this patch grid stays within 8192
    // patches (256 MiB); logs the limit when not.
    static bool check_window_mask_size(int64_t grid_h, int64_t grid_w);
    // The window partition of a merged grid of `rows` x `cols` tokens into
    // windows of `window` x `window` tokens (the last row and column cut):
    // window order -> token id in `index`, its inverse in `inverse`; returns
    // the window sizes in patches (tokens · merge²).
    static std::vector<int64_t> build_window_index(int64_t rows, int64_t cols, int64_t window, int32_t merge_size,
                                                   std::vector<int32_t>& index, std::vector<int32_t>& inverse);
    // Additive block-diagonal [n, n] mask of consecutive windows of the given sizes.
    static void build_window_mask(const std::vector<int64_t>& window_sizes, int64_t n, std::vector<float>& mask);
    // Corners and weights of the bilinear sampling of a side x side learned
    // position grid for every patch, in merge-block order.
    static void build_pos_embed_tables(int32_t grid_h, int32_t grid_w, int32_t merge_size, int32_t side,
                                       PosEmbedIndices& indices, PosEmbedWeights& weights);
    // [hidden_size, grid_h · grid_w] interpolated learned positions, merge-block order.
    static ggml_tensor* build_patch_pos_embeds_common(GGMLRunner* runner, ggml_context* compute_ctx,
                                                      GGMLRunnerContext* ctx, std::shared_ptr<VisionModel> vision,
                                                      int32_t grid_h, int32_t grid_w, PosEmbedIndices& pos_embed_indices,
                                                      PosEmbedWeights& pos_embed_weights);

    // ---- vision encoding -----------------------------------------------------------------
    // image [W, H, C, 1] with sides multiples of patch · merge, resized and
    // normalised. Merged tokens [out_hidden_size, tokens]; empty on failure.
    vx::Tensor<float> encode_image(int n_threads, const vx::Tensor<float>& image, bool release_after_run);
    // The merged tokens, then one tensor of the same shape per deep-stack tap.
    std::vector<vx::Tensor<float>> encode_image_outputs(int n_threads, const vx::Tensor<float>& image,
                                                        bool release_after_run);
    // frames [W, H, T, C, 1]: one temporal patch of video frames.
    std::vector<vx::Tensor<float>> encode_video_block_outputs(int n_threads, const vx::Tensor<float>& frames,
                                                              bool release_after_run);
    ggml_cgraph* build_encode_image_graph(const vx::Tensor<float>& image);
    ggml_cgraph* build_encode_image_outputs_graph(const vx::Tensor<float>& image);
    ggml_cgraph* build_encode_video_block_outputs_graph(const vx::Tensor<float>& patches, int grid_h, int grid_w);
    std::vector<ggml_tensor*> encode_image_outputs(GGMLRunnerContext* ctx, ggml_tensor* image);

    // The tower over a graph image [W, H, C, 1]; returns the merged tokens and,
    // with `outputs`, hands out every output (layout 1) or the merged tokens
    // (layout 0). Throws std::invalid_argument past the window-mask limit.
    static ggml_tensor* encode_image_common(GGMLRunner* runner, GGMLRunnerContext* ctx, ggml_tensor* image,
                                            const LLMVisionConfig& vision_params, std::shared_ptr<VisionModel> vision,
                                            std::vector<int32_t>& window_index_vec,
                                            std::vector<int32_t>& window_inverse_index_vec,
                                            std::vector<float>& window_mask_vec, std::vector<float>& pe_vec,
                                            PosEmbedIndices& pos_embed_indices, PosEmbedWeights& pos_embed_weights,
                                            std::vector<ggml_tensor*>* outputs = nullptr);
    // Graph-side patchify: [W, H, C, 1] -> [C·T·p², N] in merge-block order,
    // both frames of each temporal patch the same picture.
    static ggml_tensor* process_image_common(GGMLRunnerContext* ctx, ggml_tensor* image,
                                             const LLMVisionConfig& vision_params);
    // Host-side patchify of one frame block [W, H, T, C, 1].
    static vx::Tensor<float> process_video_block_tensor(const vx::Tensor<float>& frames,
                                                        const LLMVisionConfig& vision_params);

    // ---- prompts -------------------------------------------------------------------------
    // Turns text and image parts into `out`: text ids with their weights, each
    // inline image encoded and written as start marker, one pad id, end
    // marker; the reference images are placed at the positions their keys
    // name. False (logged) when the prompt cannot be prepared.
    bool prepare_prompt(int n_threads, Tokenizer& tokenizer, const std::vector<vx::PromptPart>& parts, int max_tokens,
                        PromptTokens& out, const HostImageEmbeds& image_embeds = {},
                        const std::vector<HostImageEmbeds>& deepstack_image_embeds = {},
                        const std::vector<ImageGrid>& image_grids                   = {});
    // The size an inline prompt image of `arch` is resized to: both sides
    // multiples of `factor` (patch · merge), the pixel count kept within the
    // architecture's limits. (width, height).
    static std::pair<int32_t, int32_t> prompt_image_size(LLMArch arch, int32_t factor, int64_t width, int64_t height);

private:
    std::string prefix_;

    // Host buffers of the graph last built; graph inputs point into them.
    std::vector<int32_t> input_pos_vec;
    std::vector<float>   attention_mask_vec;
    std::vector<float>   narrowed_mask_vec;
    std::vector<float>   sliding_window_mask_vec;
    std::vector<int32_t> window_index_vec;
    std::vector<int32_t> window_inverse_index_vec;
    std::vector<float>   window_mask_vec;
    std::vector<float>   pe_vec;
    PosEmbedIndices      pos_embed_indices;
    PosEmbedWeights      pos_embed_weights;

    // Why the vision entry points cannot take this image, or "".
    std::string check_vision_input(const vx::Tensor<float>& image, bool frames) const;
    // check_vision_input, logging the problem.
    bool vision_input_fits(const vx::Tensor<float>& image, bool frames);
    // The joined outputs of one run split into merged tokens and deep-stack rows.
    std::vector<vx::Tensor<float>> split_outputs(std::optional<vx::Tensor<float>> combined) const;

    // Why the inputs cannot run on this network, or "".
    std::string check_inputs(const vx::Tensor<int>& input_ids, const HostImageEmbeds& image_embeds,
                             const std::vector<HostImageEmbeds>& deepstack_image_embeds) const;
    // check_inputs, logging the problem.
    bool inputs_fit(const vx::Tensor<int>& input_ids, const HostImageEmbeds& image_embeds,
                    const std::vector<HostImageEmbeds>& deepstack_image_embeds);
    ggml_tensor* ids_input(const vx::Tensor<int>& input_ids);
};

} // namespace LLM
