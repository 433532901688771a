// The LLaDA-Image conditioner: the prompt in the LLaDA2 chat format goes
// through the query former (256 query tokens distilled from its token
// embeddings), the LLaDA2 language model reads the prompt followed by those
// queries, and the text projection turns its final states into the caption
// features of the diffusion transformer. For editing, the first reference
// image at half the output size becomes SigVQ code tokens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "model/te/llada_image_connectors.h"
#include "model/te/llm_runner.h"

class DeviceResidencyManager;
class Tokenizer;
struct TokenizerConfig;

class LLaDAImageEmbedder : public EncoderConditioner {
public:
    static constexpr int     kQueryTokens = 256;
    static constexpr int     kPadId       = 156892;
    static constexpr int64_t kPatch       = 16;

    std::shared_ptr<Tokenizer>                        tokenizer_;
    std::shared_ptr<LLM::LLMRunner>                   llm_;
    std::shared_ptr<LLaDAImageTE::QueryFormerRunner>  query_former_;
    std::shared_ptr<LLaDAImageTE::TextProjectionRunner> text_projection_;
    std::shared_ptr<LLaDAImageTE::SigVQRunner>        sigvq_; // null without SigVQ weights
    std::string llm_prefix_, query_former_prefix_, text_projection_prefix_, sigvq_prefix_;

    // Throws std::runtime_error without a main tokenizer description, and
    // passes on the errors of the runners' and tokenizer's construction.
    LLaDAImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                       const std::string& llm_prefix, const std::string& query_former_prefix,
                       const std::string& text_projection_prefix, const std::string& sigvq_prefix,
                       std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers);
    ~LLaDAImageEmbedder() override;

    // Context [2560, n + 256] for a prompt of n tokens; with a reference image
    // also its SigVQ tokens (extra_hidden_states). An empty record on failure.
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;

    // The chat text of a prompt (white space trimmed at both ends).
    static std::string chat_text(const std::string& prompt);
    // The additive mask [n + 256, n + 256] (key fastest): prompt rows block
    // the query columns, query rows see everything.
    static vx::Tensor<float> attention_mask(int64_t n_text);
    // The blocking value of the mask (bits FE7FFFFF).
    static float mask_block_value();

protected:
    std::vector<GGMLRunner*> encoder_runners() override {
        return {llm_.get(), query_former_.get(), text_projection_.get(), sigvq_.get()};
    }
};
