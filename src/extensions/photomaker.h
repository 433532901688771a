// The PhotoMaker extension: puts the identity of the people in a request's
// face images into the class word of its prompt ("a man img ..."). The prompt
// is encoded with the class word repeated once per image (twice in version 2),
// the ID encoder fuses the faces into those rows, and that condition serves
// the sampling steps after the style-strength share; the earlier steps use
// the prompt without the trigger word.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "extensions/generation_extension.h"

class FrozenCLIPEmbedderWithCustomWords;
class PhotoMakerIDEncoder;

class PhotoMakerExtension : public GenerationExtension {
public:
    ModelComponent component() const override;
    bool is_enabled() const override;
    // Builds the ID encoder when the context names a PhotoMaker file that was
    // read; false only when its back-end cannot be made ready.
    bool init(const GenerationExtensionInitContext& context) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    // The PhotoMaker file's LoRA ("lora.model" tensors), required.
    void collect_loras(std::vector<ModelManager::LoraSpec>& loras) override;
    void add_ignore_tensors(std::set<std::string>& prefixes) override;
    void runner_end() override;
    void reset_runtime_condition() override;
    // Encodes the identity condition of a request; false (after a warning)
    // leaves the request without PhotoMaker.
    bool prepare_condition(GenerationExtensionConditionContext& context) override;
    const VXCondition& before_condition(int step, const VXCondition& condition) const override;

    const std::shared_ptr<PhotoMakerIDEncoder>& id_encoder() const { return id_encoder_; }
    const VXCondition& id_condition() const { return id_condition_; }
    int start_merge_step() const { return start_merge_step_; }

private:
    std::shared_ptr<PhotoMakerIDEncoder> id_encoder_;
    bool enabled_ = false;
    std::string model_path_;
    std::string trigger_word_ = "img";
    VXCondition id_condition_;
    int start_merge_step_ = -1;
};

// The prompt's tokens with the trigger word taken out and the class word in
// front of it repeated `copies` times in all.
struct PhotoMakerTokens {
    std::vector<int> tokens;
    std::vector<float> weights;
    int class_index = -1; // position of the class word in `tokens`; -1 without one
};

// `tokens` as tokenized (BOS first, EOS last, unpadded): the BOS is dropped,
// the EOS left out; every trigger token is dropped, and one with a token in
// front of it makes that token the class word.
PhotoMakerTokens photomaker_expand_class_tokens(const std::vector<int>& tokens, const std::vector<float>& weights,
                                                int trigger, int bos, int eos, int copies);
// One flag per padded position: true at the copies of the class word, which
// the leading BOS puts at class_index + 1 .. class_index + copies.
std::vector<bool> photomaker_class_mask(size_t length, int class_index, int copies);
// The last step that uses the plain prompt: style_strength% of the steps.
int photomaker_start_merge_step(float style_strength, int steps);
// `prompt` without its first trigger-word token, decoded from its tokens.
bool remove_photomaker_trigger_from_prompt(FrozenCLIPEmbedderWithCustomWords* conditioner, const std::string& prompt,
                                           const std::string& trigger_word, std::string& out);
