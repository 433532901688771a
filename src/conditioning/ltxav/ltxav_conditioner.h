// The text conditioner of the LTX audio-video family: the prompt is
// tokenised with left padding to 1024 tokens, the Gemma language model yields
// all its hidden states (input embeddings, every layer's output, the final
// norm), the states of the real tokens are normalised state by state,
// interleaved so that the 49 states of a feature lie side by side, and the
// learned projection turns them into the context [F, T]: F = 4096 + 2048
// (video part, then audio part) or 3840 (one shared part), T real tokens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "conditioning/ltxav/ltxav_text_projection.h"
#include "core/tensor/tensor.h"
#include "model/te/llm_config.h"

class DeviceResidencyManager;
class Tokenizer;
struct TokenizerConfig;

namespace LLM {
class LLMRunner;
}

// Where the stacked hidden states of a token sequence come from. The real
// one runs the Gemma language model; tests hand in their own.
class LTXAVHiddenStateProvider {
public:
    virtual ~LTXAVHiddenStateProvider() = default;

    // Rows of the token embedding (the bound an external tokenizer is checked against).
    virtual int64_t vocab_size() const = 0;
    // ids [n], additive attention mask [n, n] (key fastest) -> every hidden
    // state of every token joined along the first extent, [states · width, n];
    // empty when the encoder produced none.
    virtual vx::Tensor<float> hidden_states(int n_threads, const vx::Tensor<int>& ids,
                                            const vx::Tensor<float>& attention_mask) = 0;
    // The graph runner behind the states, for weights and runtime settings;
    // null when there is none.
    virtual LLM::LLMRunner* runner() { return nullptr; }
};

// The Gemma language model under a catalogue prefix as a provider.
class LTXAVGemmaStates : public LTXAVHiddenStateProvider {
public:
    // Passes on the errors of the runner's construction.
    LTXAVGemmaStates(LLM::LLMArch arch, ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);

    int64_t vocab_size() const override;
    vx::Tensor<float> hidden_states(int n_threads, const vx::Tensor<int>& ids,
                                    const vx::Tensor<float>& attention_mask) override;
    LLM::LLMRunner* runner() override { return llm_.get(); }

private:
    std::shared_ptr<LLM::LLMRunner> llm_;
};

// The test entry registered under LTXAVEmbedder::kOverrideKey (see
// registry/network_override.h): smaller projection widths and the states to
// use instead of the Gemma model.
struct LTXAVTextEncoderOverride {
    LTXAVTextProjectionShape shape;
    std::shared_ptr<LTXAVHiddenStateProvider> states;
};

class LTXAVEmbedder : public EncoderConditioner {
public:
    // (ids, weights, mask): mask 1 for a real token (BOS included), 0 for padding.
    using TokenLists = std::tuple<std::vector<int>, std::vector<float>, std::vector<float>>;
    using ByteRange  = std::pair<int32_t, int32_t>;

    static constexpr const char* kOverrideKey = "ltxav_text_encoder";
    static constexpr size_t kPaddedLength     = 1024;

    bool aggregate = false; // the catalogue holds the video and audio aggregation layers
    LTXAVTextProjectionShape shape;
    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<LTXAVHiddenStateProvider> text_encoder;
    std::shared_ptr<LTXAVTextProjectionRunner> projection;

    // The states come from `states` when given, else from a registered
    // override entry, else from the Gemma model under `llm_prefix` (its
    // generation detected from the catalogue). The tokenizer is the external
    // one of the main slot (pad id 0, padding on the left) or the built-in
    // Gemma tokenizer. Throws what the runners' or the external tokenizer's
    // construction throws.
    LTXAVEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& llm_prefix,
                  const std::string& projection_prefix, std::shared_ptr<DeviceResidencyManager> residency_manager,
                  const TokenizerConfig& tokenizers, std::shared_ptr<LTXAVHiddenStateProvider> states = nullptr);
    ~LTXAVEmbedder() override = default;

    // gemma4_12b when layer 0 has a "layer_scalar" or layer 5's query
    // projection is twice as wide as layer 0's; gemma3_12b otherwise.
    static LLM::LLMArch detect_gemma_arch(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

    // Emphasis is read within the byte range [first, second) only (none when
    // first < 0 or second < 1); BOS in front, padded on the left to 1024
    // tokens, never cut. Three empty lists when a piece cannot be encoded.
    TokenLists tokenize(const std::string& text, ByteRange range);

    // The context [F, T] of a prompt; empty when tokenisation fails, the
    // encoder yields no states, no real token is left or a run fails (logged).
    vx::Tensor<float> encode_prompt(int n_threads, const std::string& text, ByteRange range);

    // The states of the real tokens made ready for the projection:
    // hidden [states · width, n] (state-major per token), mask n entries with
    // the real tokens last. Each state is normalised over the real tokens
    // (aggregate: per token by its RMS; else 8 / (max - min) around the
    // state's mean) and the result is [states · width, valid] with feature f
    // of state s at s + states · f. Empty when no token is real or hidden does
    // not hold states · width values per mask entry (logged).
    static vx::Tensor<float> normalize_states(const vx::Tensor<float>& hidden, const std::vector<float>& mask,
                                              bool aggregate, int64_t states, int64_t width);

    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override;
};
