// The conditioner of the Ming-Image family: the prompt, wrapped in the
// model's chat template and tokenized by the external tokenizer description,
// runs through the Ming-Image text encoder, whose output splits into the
// query condition (the context) and the direct condition. Text-to-image only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "model/te/ming_image_te.h"

class Tokenizer;
class DeviceResidencyManager;
struct TokenizerConfig;

class MingImageEmbedder : public EncoderConditioner {
public:
    static constexpr const char* kTemplateHead =
        "<role>SYSTEM</role>\xE4\xBD\xA0\xE6\x98\xAF\xE4\xB8\x80\xE4\xB8\xAA\xE5\x8F\x8B\xE5\xA5\xBD\xE7\x9A\x84"
        "AI\xE5\x8A\xA9\xE6\x89\x8B\xE3\x80\x82\n\ndetailed thinking off<|role_end|><role>HUMAN</role>";
    static constexpr const char* kTemplateTail = "<|role_end|><role>ASSISTANT</role>";
    // The text encoder's context: prompt ids plus the appended query run.
    static constexpr int64_t kContextLength = 32768;
    static constexpr int     kPadId         = 156895;

    std::shared_ptr<Tokenizer>                        tokenizer;
    std::shared_ptr<MingImageTE::MingImageTextRunner> text_encoder;
    std::string                                       prefix = "text_encoders.llm";

    // Throws std::runtime_error without a main tokenizer, or when the text
    // encoder or the tokenizer cannot be made.
    MingImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                      std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers);

    // The template around the prompt.
    static std::string wrap(const std::string& prompt);
    // Whether n prompt ids fit the encoder's context with the query run.
    bool fits(int64_t n) const;

    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

protected:
    std::vector<GGMLRunner*> encoder_runners() override { return {text_encoder.get()}; }
};
