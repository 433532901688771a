// The HiDream O1 conditioner. It runs no language model (the language model
// is the diffusion network): it writes the chat prompt, tokenizes it, lays
// out the whole sequence (chat tokens with the reference images' vision
// tokens, then one image block for the image to generate and one per
// reference image), and gives the runner the token ids, the three-axis
// positions, the token types (causal chat, full-attention image blocks), the
// image-token mask, the vision embeddings with their places, and the
// reference images resized for the diffusion branch.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "conditioning/conditioner.h"
#include "conditioning/hidream_o1/hidream_o1_vision_runner.h"
#include "core/records/tensor_storage.h"

class DeviceResidencyManager;
class Tokenizer;
struct TokenizerConfig;

namespace HiDreamO1 {

// Vocabulary size and pad id an external tokenizer description is checked against.
inline constexpr int64_t TOKENIZER_VOCAB_SIZE = 151936;
inline constexpr int     TOKENIZER_PAD_ID     = 151643;

// (width, height), both multiples of 32, of a w0 × h0 image scaled to about
// `area` pixels: the largest of the rounded and truncated candidates that
// does not exceed the area (sides may come out 0 for very elongated images).
std::pair<int, int> resize_to_area(int64_t w0, int64_t h0, int64_t area);

class HiDreamO1Conditioner : public Conditioner {
public:
    // The main slot's external tokenizer when one is configured, else the
    // built-in Qwen2 tokenizer; the tokenizer description's errors propagate.
    HiDreamO1Conditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers);
    ~HiDreamO1Conditioner() override = default;

    // An empty record (logged, except for tokenizer failures) when the
    // prompt, the size or a reference image cannot be laid out or the vision
    // tower fails.
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attn_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    std::shared_ptr<Tokenizer>             tokenizer_;
    std::shared_ptr<HiDreamO1VisionRunner> vision_;
};

} // namespace HiDreamO1
