// The SenseNova U1.5 conditioner: wraps the prompt in the model's chat
// template and hands the query's token ids on. It runs no network and owns no
// weights; the diffusion runner embeds the ids itself.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "conditioning/conditioner.h"
#include "tokenizers/tokenizer_config.h"

class Tokenizer;

class SenseNovaU1Conditioner : public Conditioner {
public:
    // Longest query the runner accepts, in tokens.
    static constexpr size_t kMaxQueryTokens = 12288;

    // The tokenizer is built once per cache of `tokenizers`.
    explicit SenseNovaU1Conditioner(const TokenizerConfig& tokenizers = TokenizerConfig());

    // The token ids of the prompt's conditional query; every other field of
    // the parameters and the thread count are ignored.
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {}
    void set_flash_attention_enabled(bool enabled) override {}
    // The negative condition is the short query (no system message, no think
    // block) of the negative prompt.
    bool has_own_negative_condition() const override { return true; }
    VXCondition own_negative_condition(const std::string& negative_prompt) override {
        return tokenize_condition(negative_prompt, true);
    }

    // A condition whose only member is input_ids [n], the query's ids in
    // order; empty when the query cannot be tokenized or its length is outside
    // 1..kMaxQueryTokens (logged).
    VXCondition tokenize_condition(const std::string& prompt, bool unconditional);
    // The chat query: with the system message and an empty think block unless
    // `unconditional`; always ending in "<img>".
    std::string build_query(const std::string& prompt, bool unconditional) const;

private:
    std::shared_ptr<Tokenizer> tokenizer_;
};
