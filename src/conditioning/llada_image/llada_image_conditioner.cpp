/*
 * Turns a prompt, and for editing a reference image, into a conditioning record by running a chain
 * of models in a fixed order. The language model serves twice per request: first only to look up
 * token embeddings, from which the query former makes its query rows, then in full over the prompt
 * and those rows. Its hidden states pass through the text projection, and the image tokens are
 * added last. A stage that gives an empty result ends the request with an empty record. The image
 * encoder is the one optional part, built only when its weights are in the catalogue.
 */
#include "conditioning/llada_image/llada_image_conditioner.h"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/tensor/interpolate.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

LLaDAImageEmbedder::LLaDAImageEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& llm_prefix, const std::string& query_former_prefix,
                                       const std::string& text_projection_prefix, const std::string& sigvq_prefix,
                                       std::shared_ptr<DeviceResidencyManager> residency_manager,
                                       const TokenizerConfig& tokenizers)
    : llm_prefix_(llm_prefix),
      query_former_prefix_(query_former_prefix),
      text_projection_prefix_(text_projection_prefix),
      sigvq_prefix_(sigvq_prefix) {
    if (!tokenizers.has(TokenizerConfig::main)) {
        throw std::runtime_error(
            "LLaDA-Image requires an external LLaDA2 tokenizer.json; pass --tokenizer FILE or set the tokenizer "
            "context option");
    }
    // Built before the tokenizer, which needs the vocabulary size from this runner's config. The
    // `false` leaves the vision tower off, since reference images go through SigVQ instead.
    llm_ = std::make_shared<LLM::LLMRunner>(LLM::LLMArch::LLADA2_MOE, backend, tensor_storage_map, llm_prefix, false,
                                            residency_manager);
    tokenizer_ = tokenizers.create(TokenizerConfig::main, llm_->config.vocab_size, kPadId, false, false);
    query_former_ = std::make_shared<LLaDAImageTE::QueryFormerRunner>(backend, tensor_storage_map,
                                                                      query_former_prefix, residency_manager);
    text_projection_ = std::make_shared<LLaDAImageTE::TextProjectionRunner>(backend, tensor_storage_map,
                                                                            text_projection_prefix, residency_manager);
    // The trailing dot keeps a longer sibling name from matching: with prefix "a.vq", "a.vq.x"
    // counts but "a.vq2.x" does not. One match is enough to build the runner; without any, sigvq_
    // stays null and editing requests are refused.
    const std::string sigvq_start = sigvq_prefix + ".";
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, sigvq_start.size(), sigvq_start) == 0) {
            sigvq_ = std::make_shared<LLaDAImageTE::SigVQRunner>(backend, tensor_storage_map, sigvq_prefix,
                                                                 residency_manager);
            break;
        }
    }
}

// Drops the references in reverse order of declaration. The members are shared pointers, so a
// runner still held elsewhere lives on.
LLaDAImageEmbedder::~LLaDAImageEmbedder() {
    sigvq_.reset();
    text_projection_.reset();
    query_former_.reset();
    llm_.reset();
    tokenizer_.reset();
}

// Trims by moving two indices inwards: "  a cat \n" gives begin 2 and end 7, so five characters
// are kept. A prompt of white space only takes the wording without the colon.
std::string LLaDAImageEmbedder::chat_text(const std::string& prompt) {
    size_t begin = 0, end = prompt.size();
    // The cast matters for UTF-8 prompts: std::isspace is undefined for negative values, which
    // bytes from 0x80 up become where char is signed.
    while (begin < end && std::isspace(static_cast<unsigned char>(prompt[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(prompt[end - 1]))) {
        --end;
    }
    const std::string trimmed = prompt.substr(begin, end - begin);
    if (trimmed.empty()) {
        return "<role>HUMAN</role> Generate an image.\n<role>ASSISTANT</role>\n<IMAGE1>";
    }
    return "<role>HUMAN</role> Generate an image: " + trimmed + "\n<role>ASSISTANT</role>\n<IMAGE1>";
}

// Builds the float from its bit pattern: sign set, exponent 252 - 127 = 125, mantissa all ones,
// which is -FLT_MAX/4 or about -8.5e37. Being finite, it can be added to a score without giving
// infinity or NaN.
float LLaDAImageEmbedder::mask_block_value() {
    const uint32_t bits = 0xFE7FFFFFu;
    float          value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// With n_text = 3, N is 259: rows 0 to 2 get the blocking value in columns 3 to 258, and all other
// entries stay 0. The mask sets no causal order among the prompt tokens themselves. Its size grows
// with the square of N.
vx::Tensor<float> LLaDAImageEmbedder::attention_mask(int64_t n_text) {
    const int64_t      N = n_text + kQueryTokens;
    std::vector<float> mask(static_cast<size_t>(N * N), 0.0f);
    const float        block = mask_block_value();
    for (int64_t q = 0; q < n_text; ++q) {
        for (int64_t k = n_text; k < N; ++k) {
            mask[static_cast<size_t>(q * N + k)] = block;
        }
    }
    return vx::Tensor<float>({N, N}, std::move(mask));
}

// The checks that need no model come first, so an impossible editing request fails before any
// computation.
VXCondition LLaDAImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const bool editing = params.ref_images != nullptr && !params.ref_images->empty();
    if (editing && !sigvq_) {
        LOG_ERROR("LLaDA-Image editing requires connectors with SigVQ weights");
        return {};
    }
    // The reference goes to the SigVQ encoder at half the output size; a
    // grid without a single patch has no tokens.
    const int64_t ref_w = params.width / 2, ref_h = params.height / 2;
    // The halving rounds down, so a side of 33 gives 16 and passes while 31 gives 15 and fails; 32
    // is the smallest side accepted.
    if (editing && (ref_w < kPatch || ref_h < kPatch)) {
        LOG_ERROR("LLaDA-Image editing needs an output of at least %lldx%lld pixels (got %dx%d)",
                  (long long)(2 * kPatch), (long long)(2 * kPatch), params.width, params.height);
        return {};
    }

    std::vector<int> ids;
    if (!tokenizer_->encode(chat_text(params.text), ids, nullptr)) {
        return {};
    }
    // This count is also the index at which the query rows are placed and the prompt size given to
    // the mask, so all three must come from the same ids.
    const int64_t n = static_cast<int64_t>(ids.size());
    if (n == 0) {
        LOG_ERROR("LLaDA-Image: the prompt gave no tokens");
        return {};
    }

    const vx::Tensor<float> embeds = llm_->compute_input_embeds(n_threads, vx::Tensor<int>({n}, ids));
    if (embeds.empty()) {
        LOG_ERROR("LLaDA-Image: the token-embedding lookup gave no result");
        return {};
    }
    vx::Tensor<float> queries = query_former_->compute(n_threads, embeds);
    if (queries.empty()) {
        return {};
    }

    // One pad id at index n holds the place of all the query rows. For n = 20 the model gets 21
    // ids, but the mask is 276 by 276, because the placeholder widens to 256 positions.
    std::vector<int> with_pad = ids;
    with_pad.push_back(tokenizer_->pad_token_id());
    LLM::HostImageEmbeds image_embeds;
    image_embeds.emplace_back(static_cast<int>(n), std::move(queries));
    // Hidden layers are counted from 1, so num_layers + 1 lies past the last one: 33 for a model
    // of 32 layers. The runner gives its final output when no requested layer exists.
    const vx::Tensor<float> hidden =
        llm_->compute(n_threads, vx::Tensor<int>({n + 1}, with_pad), attention_mask(n), image_embeds,
                      {static_cast<int>(llm_->config.num_layers) + 1}, false, true);
    if (hidden.empty()) {
        return {};
    }
    VXCondition condition;
    condition.c_context = text_projection_->compute(n_threads, hidden);
    if (condition.c_context.empty()) {
        return {};
    }

    if (editing) {
        // Only the first reference image is used; further ones are ignored.
        const vx::Tensor<float>& ref = params.ref_images->front();
        // Width and height are replaced while the remaining dimensions keep the reference's
        // values. The aspect ratio follows the output, so a reference of another shape is
        // stretched.
        std::vector<int64_t>     shape(ref.shape().begin(), ref.shape().end());
        shape[0] = ref_w;
        shape[1] = ref_h;
        vx::Tensor<float> image = vx::ops::interpolate(ref, shape, vx::ops::InterpolateMode::Bilinear, false, false);
        // Maps pixel values from [0, 1] to [-1, 1]: 0 becomes -1, 0.5 becomes 0 and 1 stays 1.
        for (float& v : image.values()) {
            v = v * 2.0f - 1.0f;
        }
        vx::Tensor<float> tokens = sigvq_->compute(n_threads, image);
        // A failure here also discards the finished text context, so an editing request does not
        // silently continue without its image.
        if (tokens.empty()) {
            return {};
        }
        condition.extra_hidden_states.push_back(std::move(tokens));
    }
    return condition;
}

void LLaDAImageEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
    query_former_->get_param_tensors(tensors);
    text_projection_->get_param_tensors(tensors);
    if (sigvq_) {
        sigvq_->get_param_tensors(tensors);
    }
}

void LLaDAImageEmbedder::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) {
    llm_->model.get_param_tensor_ops(tensor_ops);
}

// Only the language model takes part in layer splitting; the setters below likewise forward to it
// alone.
void LLaDAImageEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
}

void LLaDAImageEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    llm_->set_runtime_backends(backends);
}

void LLaDAImageEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm_->set_graph_cut_layer_split_enabled(enabled);
}

void LLaDAImageEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm_->set_graph_cut_layer_split_backend_vram_limits(limits);
}
