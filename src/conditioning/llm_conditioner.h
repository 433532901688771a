// The conditioner of the model versions whose text encoder is a chat-tuned
// language model: the prompt is wrapped in the version's chat template,
// reference images and presentation items go through the LLM's vision tower,
// and the hidden states of the version's chosen layers, less the template's
// leading positions, become the text conditioning. What differs between
// versions comes in one settings record that the family's builder hands over
// (its values and hooks live in src/conditioning/<family>/).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
class LLMEmbedder;
class Tokenizer;
struct TokenizerConfig;

// How reference images are sized for the vision tower when they are encoded
// into its merged rows alone (one embedding per image, placed by the text in
// front of its image pad). Limits in pixels (areas) or pixels of a side; the
// request's own limits win; -1: no limit.
struct LLMRefImageSizing {
    const char* pipeline  = nullptr;       // info line before a request's images, or null
    const char* log_label = "conditioner"; // names the images in the verbose resize line
    int min_area = -1, min_side = -1, max_area = -1, max_side = -1;
    bool factor_relative     = false; // the limits count factors f = patch · merge (f² for areas)
    bool at_least_one_factor = false; // the rounded start size is at least one factor a side
    bool warns_extreme_aspect = false; // a warning when one side is over 200 times the other
};

// The request's images a vision block may show.
struct LLMVisionInputs {
    const std::vector<vx::Tensor<float>>& ref_images;
    const std::vector<PresentationItem>* items; // null without presentation items
};

// One vision block encoded by a family's own preparation: the tower's
// outputs (merged rows, then one tensor per deep-stack layer) and the patch
// grid of the prepared image.
struct LLMVisionBlock {
    std::vector<vx::Tensor<float>> outputs;
    int grid_h = 0, grid_w = 0;
};

// Hooks of the settings (see there).
using LLMEncoderSetup       = void (*)(LLMEmbedder& cond, ggml_backend_t backend,
                                 const TensorStorageMap& tensor_storage_map,
                                 const std::shared_ptr<DeviceResidencyManager>& residency_manager);
using LLMVisionBlockEncoder = bool (*)(LLMEmbedder& cond, int n_threads, const LLMVisionInputs& inputs,
                                       const LLMPrompt::VisionSlot& slot, LLMVisionBlock& out);
using LLMTokenTypes         = bool (*)(const LLM::HostImageEmbeds& placed_images, int start_index, int64_t rows,
                               vx::Tensor<int>& token_types);
using LLMGlyphIds           = std::vector<int> (*)(const std::string& prompt);

// What a version's conditioning needs of the shared conditioner. Fields with
// a default are neutral there; a null hook means the family has nothing of
// its own at that step.
struct LLMConditionerSettings {
    LLMConditionerSettings(VXVersion version_, LLM::LLMArch arch_) : version(version_), arch(arch_) {}

    VXVersion version;  // named in messages
    LLM::LLMArch arch;  // the language model built under "text_encoders.llm"
    // The construction error when no tokenizer file is configured (the model
    // has no built-in vocabulary); null: the architecture's built-in one.
    const char* required_tokenizer_message = nullptr;
    // The template pieces behind fixed start indices: an external tokenizer
    // must encode each into its id count, or the load fails.
    std::vector<LLMPrompt::FixedStart> fixed_starts;
    // The chat template; null: none (a subclass conditions on its own).
    LLMPrompt::ComposeHook compose = nullptr;

    // The 1-based hidden layers stacked as the conditioning; empty: the
    // final normalised output. The layers must exist in the encoder.
    std::set<int> output_layers;
    // The encoder's last hidden layer is read, whatever its depth (instead of output_layers).
    bool reads_last_layer = false;
    // The layers read instead when the image-text connector runs.
    std::set<int> connector_output_layers;
    // Checks the built language model against the encoders the family
    // accepts (throwing std::runtime_error) and builds the runners that
    // follow it (the image-text connector). Replaces the check that the
    // output layers exist.
    LLMEncoderSetup setup_encoders = nullptr;
    // The ids of the glyph texts of a prompt for the T5 encoder stored beside
    // the LLM ("text_encoders.t5xxl.transformer", built when present);
    // empty: no glyph pass. The states become the extra hidden states.
    LLMGlyphIds glyph_ids = nullptr;

    // The error logged for a request with reference images; null: they are taken.
    const char* refuses_reference_images = nullptr;
    // The error logged for reference images while the vision tower is off; null: they are left out then.
    const char* reference_images_need_vision = nullptr;
    // The request's presentation items are composed (with vision on).
    bool takes_presentation_items = false;
    // Reference images encoded into merged rows alone, sized by these rules.
    std::optional<LLMRefImageSizing> ref_image_sizing;
    // The family's own encoding of a vision block's image (used when
    // ref_image_sizing is unset); the outputs are placed at the block's pad.
    LLMVisionBlockEncoder encode_vision_block = nullptr;
    // The result's token types from the images placed in it (start_index:
    // the positions cut in front); null: none.
    LLMTokenTypes token_types = nullptr;

    // The result's text mask (one value per row) is handed on as c_global.
    bool text_mask_as_global = false;
    // A result longer than this keeps its first row and its last
    // max_result_rows - 1; 0: no cut.
    int max_result_rows = 0;
    // The LLM gets explicit position ids (4 axes, the sequence order, the
    // vision grid's with inline images) in which padding positions read 1.
    bool padding_positions_at_one = false;
    // The ids are padded to the next multiple of this many, within the cap
    // (instead of the recipe's target); 0: the recipe's target.
    int pad_to_multiple = 0;
};

class LLMEmbedder : public EncoderConditioner {
public:
    // (ids, weights, mask): one id per text token and one placeholder per
    // image; one weight and one mask value per sequence position.
    using TokenLists    = std::tuple<std::vector<int>, std::vector<float>, std::vector<float>>;
    using EmphasisRange = std::pair<int, int>;

    LLMConditionerSettings settings_;
    std::shared_ptr<Tokenizer> tokenizer_;
    std::shared_ptr<LLM::LLMRunner> llm_;                   // "text_encoders.llm", always present
    std::shared_ptr<T5Runner> t5_;                          // glyph-text encoder, may be null
    std::shared_ptr<PH3ImageTextConnectorRunner> connector_; // image-text connector, may be null

    // `enable_vision` is the builder's request; the architectures with a
    // vision scan also turn vision on when the catalogue holds
    // "text_encoders.llm.visual." tensors. Throws std::runtime_error when a
    // required tokenizer file, a fitting encoder set-up or a hidden layer the
    // version reads is missing, and passes on the errors of the runners' and
    // tokenizer's construction.
    LLMEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, LLMConditionerSettings settings,
                bool enable_vision, std::shared_ptr<DeviceResidencyManager> residency_manager,
                const TokenizerConfig& tokenizers);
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

// The 1-based hidden layers a version's conditioning reads (empty: the final
// normalised output); `num_layers` is the LLM's, `connector` whether the
// image-text connector runs.
std::set<int> llm_output_layers(const LLMConditionerSettings& settings, int64_t num_layers, bool connector);

// The rows (positions) of hidden states or an image embedding [width, rows]:
// a one-dimensional tensor is one row.
int64_t llm_rows_of(const vx::Tensor<float>& t);

// The additive attention mask [m, m] of a padded sequence (query q, key k at
// q·m + k): a padding key (mask 0) adds -FLT_MAX/4, a later key adds it once
// more. Empty for an empty mask.
vx::Tensor<float> llm_attention_mask(const std::vector<float>& mask);
