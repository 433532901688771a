// What the text-encoder conditioners share: the runtime settings of the
// Conditioner interface forwarded to every encoder runner a conditioner
// owns, the verbose record of a parsed prompt, and the pooled-token position
// of a CLIP chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/text/prompt_attention.h"
#include "model/common/ggml_block.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class GGMLRunner;
class Tokenizer;

class EncoderConditioner : public Conditioner {
public:
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attn_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

protected:
    // The owned encoder runners in the order settings reach them; null for an
    // encoder the model does not have.
    virtual std::vector<GGMLRunner*> encoder_runners() = 0;
};

// parse_prompt_attention, logged at verbose level as
// "parse '<text>' to [['piece', weight], ...]" with newlines escaped.
PromptPieces parse_prompt_logged(const std::string& text);

// The position of the first `eos_id` among the 77 ids from `begin` (76 when
// there is none): the token a CLIP encoder pools.
size_t clip_pooled_token_index(const std::vector<int>& ids, size_t begin, int eos_id);

// Catalogue prefixes of the CLIP-L, CLIP-G and T5-XXL text encoders.
inline constexpr const char* kClipLEncoderPrefix = "text_encoders.clip_l.transformer.text_model";
inline constexpr const char* kClipGEncoderPrefix = "text_encoders.clip_g.transformer.text_model";
inline constexpr const char* kT5EncoderPrefix    = "text_encoders.t5xxl.transformer";
inline constexpr int kClipVocabSize              = 49408;
inline constexpr int kClipEndOfText              = 49407;

// The CLIP tokenizer of a slot: the external one assigned to it (checked
// against the CLIP vocabulary and given `pad_id`), else the built-in one
// padding with `pad_id`; either with `special_tokens` added. Errors of an
// external tokenizer propagate.
std::shared_ptr<Tokenizer> make_clip_tokenizer(const TokenizerConfig& tokenizers, TokenizerConfig::Slot slot,
                                               int pad_id, const std::vector<std::string>& special_tokens = {});

// Whether any catalogue name contains `part` (how a conditioner finds its encoders).
bool catalogue_mentions(const TensorStorageMap& tensor_storage_map, const char* part);

// The T5 (UMT5 when `umt5`) tokenizer of the built-in description, or of
// `description` when it is not empty (tests). Throws when the build carries
// no description or the given one is unusable.
T5UniGramTokenizer make_t5_tokenizer(bool umt5, const std::string& description);

// The UMT5 tokenizer description of a model whose text encoder file is
// `text_encoder_path`: the file of the "tokenizer" option's main slot; else a
// tokenizer.json published beside the encoder, as the model repositories
// lay it out (in the encoder's folder, in a "tokenizer" folder there, or in a
// "tokenizer" folder next to the encoder's own folder); else the built-in
// description (empty when the build carries none). Throws when a file that
// was found or given cannot be read.
std::string umt5_tokenizer_description(const TokenizerConfig& tokenizers, const std::string& text_encoder_path);

// The log text of the empty-catalogue and no-encoder warnings.
extern const char* const kNoTextEncodersNotice;
