// The graph runner of every LLM text encoder: detects the configuration from
// the stored tensors, builds the network, and per run turns token ids, image
// rows, positions and masks made on the host into graph inputs and returns
// the selected hidden states.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ggml_runner.h"
#include "core/tensor.h"
#include "model/te/llm.h"
#include "model/te/llm_config.h"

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

class LLMRunner : public GGMLRunner {
public:
    LLMConfig config;
    bool      enable_vision = false;
    LLM       model;

    // Throws std::runtime_error when the stored layers cannot be built.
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
    // Whether the architecture's sliding layers read a second mask.
    static bool has_sliding_window_mask(LLMArch arch);
    // The attention mask with keys `window` or more positions before the
    // query hidden, window being the largest entry of the layer pattern.
    static void build_sliding_window_mask(const LLMConfig& config, int64_t n_tokens, const float* attention_mask,
                                          std::vector<float>& mask);

private:
    std::string prefix_;

    // Host buffers of the graph last built; graph inputs point into them.
    std::vector<int32_t> input_pos_vec;
    std::vector<float>   attention_mask_vec;
    std::vector<float>   sliding_window_mask_vec;

    // Why the inputs cannot run on this network, or "".
    std::string check_inputs(const vx::Tensor<int>& input_ids, const HostImageEmbeds& image_embeds,
                             const std::vector<HostImageEmbeds>& deepstack_image_embeds) const;
    // check_inputs, logging the problem.
    bool inputs_fit(const vx::Tensor<int>& input_ids, const HostImageEmbeds& image_embeds,
                    const std::vector<HostImageEmbeds>& deepstack_image_embeds);
    ggml_tensor* ids_input(const vx::Tensor<int>& input_ids);
};

} // namespace LLM
