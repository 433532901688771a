// The conditioner of the model versions whose text encoder is a chat-tuned
// language model: the prompt is wrapped in the version's chat template,
// reference images and presentation items go through the LLM's vision tower,
// and the hidden states of the version's chosen layers, less the template's
// leading positions, become the text conditioning. Some versions add a T5
// pass over quoted glyph texts or the image-text connector.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "conditioning/llm_prompt_templates.h"
#include "core/text/prompt_attention.h"
#include "model/te/image_text_connector.h"
#include "model/te/llm_runner.h"
#include "model/te/t5.h"
#include "registry/vx_version.h"

class DeviceResidencyManager;
class Tokenizer;
struct TokenizerConfig;

// The width of the text encoder the ZoduRuv-U3 versions take without the
// image-text connector. Real checkpoints always use the default; tests
// register a narrower one under kZoduRuvEncoderOverrideKey.
struct ZoduRuvEncoderShape {
    int64_t hidden_size = 5120;
};
inline constexpr const char* kZoduRuvEncoderOverrideKey = "zoduruv_conditioner";

class LLMEmbedder : public EncoderConditioner {
public:
    // (ids, weights, mask): one id per text token and one placeholder per
    // image; one weight and one mask value per sequence position.
    using TokenLists    = std::tuple<std::vector<int>, std::vector<float>, std::vector<float>>;
    using EmphasisRange = std::pair<int, int>;

    VXVersion version_;
    std::shared_ptr<Tokenizer> tokenizer_;
    std::shared_ptr<LLM::LLMRunner> llm_;                   // "text_encoders.llm", always present
    std::shared_ptr<T5Runner> t5_;                          // glyph-text encoder (Hunyuan Video), may be null
    std::shared_ptr<PH3ImageTextConnectorRunner> connector_; // R-E3-Ravav text connector, may be null

    // `prefix` is not read. `enable_vision` is the builder's request; the
    // versions with a vision scan also turn vision on when the catalogue holds
    // "text_encoders.llm.visual." tensors. Throws std::runtime_error when a
    // required tokenizer file, a fitting connector set-up or a hidden layer
    // the version reads is missing, and passes on the errors of the runners'
    // and tokenizer's construction.
    LLMEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, VXVersion version,
                const std::string& prefix, bool enable_vision,
                std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers);
    ~LLMEmbedder() override = default;

    bool supports_prompt_images() const override;
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    // ---- prompt tokens and vision markers ------------------------------------------------
    // The text cut into (text, weight) segments: emphasis syntax is read only
    // within the character range [first, second); the rest has weight 1.
    static PromptPieces parse_text_attention(const std::string& text, EmphasisRange range, bool split_quotes);
    // Tokens of text whose images are already encoded (`images`: positions in
    // the expanded sequence). Empty lists on failure.
    TokenLists tokenize(std::string text, EmphasisRange range, size_t target_length, size_t max_length,
                        bool split_quotes, const std::string& suffix, const LLM::HostImageEmbeds& images);
    // Tokens of a prompt with inline images, through the runner's prompt
    // preparation; false (logged) on failure.
    bool prepare_prompt_tokens(int n_threads, const vx::PromptInputTemplate& prompt_template, const std::string& text,
                               EmphasisRange range, int target_length, int max_length, bool split_quotes,
                               const std::string& suffix, const LLM::HostImageEmbeds& images,
                               const std::vector<LLM::HostImageEmbeds>& deepstack_images,
                               const std::vector<LLM::ImageGrid>& image_grids, LLM::PromptTokens& tokens);
    // Records an encoded image (outputs: merged rows, then one tensor per
    // deep-stack layer) against the first "<|image_pad|>" at or after `pos`,
    // and moves `pos` past it. False (logged) on failure.
    bool expand_vision_marker(const std::string& text, size_t& pos, std::vector<vx::Tensor<float>> outputs,
                              int grid_h, int grid_w, LLM::HostImageEmbeds& images,
                              std::vector<LLM::HostImageEmbeds>& deepstack_images,
                              std::vector<LLM::ImageGrid>& image_grids, int budget);
    // The pixel size of a reference image for the vision tower; out_h and
    // out_w come in pre-set (usually h and w rounded to the factor).
    static void resize_image_dims(int h, int w, int& out_h, int& out_w, int factor, int min_size, int max_size,
                                  RefImageResizeMode mode);

    // ---- encoding -----------------------------------------------------------------------
    // Tokenizes, runs the LLM with the chosen layers, the connector and the
    // emphasis weights, and cuts the template: [width, rows]. Empty on failure.
    // text_mask (may be null) receives one mask value per result row;
    // prompt_template (may be null) selects the inline-image path, whose
    // prepared tokens go to prompt_tokens (may be null).
    vx::Tensor<float> encode_prompt(int n_threads, std::string text, EmphasisRange range, int target_length,
                                    int min_rows, const LLM::HostImageEmbeds& images,
                                    const std::set<int>& output_layers, int start_index, bool split_quotes,
                                    int max_length, const std::vector<LLM::HostImageEmbeds>& deepstack_images,
                                    const std::vector<LLM::ImageGrid>& image_grids, const std::string& suffix,
                                    vx::Tensor<float>* text_mask, const vx::PromptInputTemplate* prompt_template,
                                    LLM::PromptTokens* prompt_tokens);

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {llm_.get(), connector_.get(), t5_.get()}; }

private:
    // The id count that a recipe's count mode asks for, or -1 when encoding fails.
    int count_ids(const LLMPrompt::Recipe& recipe);
};

// The LLM architecture a version's conditioner builds.
LLM::LLMArch llm_arch_for_version(VXVersion version);
// The padding id given to an external tokenizer of that architecture.
int llm_pad_id(LLM::LLMArch arch);
// The 1-based hidden layers a version's conditioning reads (empty: the final
// normalised output); `num_layers` is the LLM's, `connector` whether the
// image-text connector runs.
std::set<int> llm_output_layers(VXVersion version, int64_t num_layers, bool connector);

// The additive attention mask [m, m] of a padded sequence (query q, key k at
// q·m + k): a padding key (mask 0) adds -FLT_MAX/4, a later key adds it once
// more. Empty for an empty mask.
vx::Tensor<float> llm_attention_mask(const std::vector<float>& mask);

// The ZoduRuv-U3 preparation of an image [w, h, C, 1] in 0..1 for the vision
// tower with factor f = patch · merge: sides multiples of f within the pixel
// limits, values mapped to -1..1.
vx::Tensor<float> zoduruv_prepare_image(const vx::Tensor<float>& image, int factor);
// The quoted passages of a prompt between ASCII double quotes, then between
// typographic single quotes, then typographic double quotes.
std::vector<std::string> quoted_passages(const std::string& prompt);
