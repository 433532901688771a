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
#include "core/prompt_attention.h"
#include "model/common/ggml_block.h"
#include "tokenizers/t5_unigram_tokenizer.h"

class GGMLRunner;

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

// Whether any catalogue name contains `part` (how a conditioner finds its encoders).
bool catalogue_mentions(const TensorStorageMap& tensor_storage_map, const char* part);

// The T5 (UMT5 when `umt5`) tokenizer of the built-in description, or of
// `description` when it is not empty (tests). Throws when the build carries
// no description or the given one is unusable.
T5UniGramTokenizer make_t5_tokenizer(bool umt5, const std::string& description);

// The log text of the empty-catalogue and no-encoder warnings.
extern const char* const kNoTextEncodersNotice;
