// The SenseNova U1.5 chat query and its tokenization.

#include "conditioning/sensenova_u1/sensenova_u1_conditioner.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "tokenizers/qwen2_tokenizer.h"

// The tokenizer comes from the configuration as a shared pointer, so this object may hold it
// together with other users of the same configuration.
SenseNovaU1Conditioner::SenseNovaU1Conditioner(const TokenizerConfig& tokenizers)
    : tokenizer_(tokenizers.builtin<SenseNovaU1Tokenizer>("sensenova u1")) {}

VXCondition SenseNovaU1Conditioner::get_learned_condition(int, const ConditionerParams& params) {
    return tokenize_condition(params.text, false);
}

std::string SenseNovaU1Conditioner::build_query(const std::string& prompt, bool unconditional) const {
    // Being a function-local static, the text is built on the first call and then reused. It is
    // part of the tokenized query, so a changed character changes the ids of every conditional
    // prompt.
    static const std::string kSystemMessage =
        "You are an image generation and editing assistant that accurately understands and executes user intent.\n"
        "\n"
        "You support two modes:\n"
        "\n"
        "1. Think Mode:\n"
        "If the task requires reasoning, you MUST start with a <think></think> block. Put all reasoning inside the "
        "block using plain text. DO NOT include any image tags. Keep it reasonable and directly useful for producing "
        "the final image.\n"
        "\n"
        "2. Non-Think Mode:\n"
        "If no reasoning is needed, directly produce the final image.\n"
        "\n"
        "Task Types:\n"
        "\n"
        "A. Text-to-Image Generation:\n"
        "- Generate a high-quality image based on the user's description.\n"
        "- Ensure visual clarity, semantic consistency, and completeness.\n"
        "- DO NOT introduce elements that contradict or override the user's intent.\n"
        "\n"
        "B. Image Editing:\n"
        "- Use the provided image(s) as input or reference for modification or transformation.\n"
        "- The result can be an edited image or a new image based on the reference(s).\n"
        "- Preserve all unspecified attributes unless explicitly changed.\n"
        "\n"
        "General Rules:\n"
        "- For any visible text in the image, follow the language specified for the rendered text in the user's "
        "description, not the language of the prompt. If no language is specified, use the user's input language.";

    std::string query;
    if (!unconditional) {
        query += "<|im_start|>system\n";
        query += kSystemMessage;
        query += "<|im_end|>\n";
    }
    // The user turn is written in both forms, so an empty prompt still yields a query with an
    // empty user turn and the assistant opening.
    query += "<|im_start|>user\n";
    query += prompt;
    query += "<|im_end|>\n<|im_start|>assistant\n";
    // The assistant turn is left open, without a closing <|im_end|>, so the ids stop right where
    // the image begins. For the prompt "cat" the unconditional query is the user turn holding
    // "cat", the assistant opening and "<img>".
    query += unconditional ? "<img>" : "<think>\n\n</think>\n\n<img>";
    return query;
}

VXCondition SenseNovaU1Conditioner::tokenize_condition(const std::string& prompt, bool unconditional) {
    const std::string query = build_query(prompt, unconditional);
    std::vector<int>  ids;
    if (!tokenizer_->encode(query, ids, nullptr, nullptr)) {
        return VXCondition();
    }
    const size_t n = ids.size();
    // The limit applies to the whole query, so the system message and the turn markers use up part
    // of it: 12288 ids pass, 12289 are refused.
    if (n == 0 || n > kMaxQueryTokens) {
        LOG_ERROR("SenseNova U1.5 prompt token count %zu is outside [1, %zu]", n, kMaxQueryTokens);
        return VXCondition();
    }
    VXCondition condition;
    // The count n was read before this line because the move leaves ids without its contents.
    condition.input_ids = vx::Tensor<int>({static_cast<int64_t>(n)}, std::move(ids)); // [n]
    return condition;
}
