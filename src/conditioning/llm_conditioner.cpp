// Construction of the LLM conditioner from its version's settings and the
// settings it forwards to its runners.
#include "conditioning/llm_conditioner.h"

#include <stdexcept>

#include "core/log.h"
#include "core/util.h"
#include "registry/model_registry.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

// The vision prefix ends in a dot because it is only compared with tensor names. The other two are
// handed to runners as they stand, and the T5 one gets its dot where it is compared.
const char* const kLLMPrefix    = "text_encoders.llm";
const char* const kVisionPrefix = "text_encoders.llm.visual.";
const char* const kT5Prefix     = "text_encoders.t5xxl.transformer";

// A plain text comparison, so the prefix needs its trailing dot to keep longer sibling names out.
// The scan stops at the first hit.
bool has_names_starting(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    for (const auto& entry : tensor_storage_map) {
        if (starts_with(entry.first, prefix)) {
            return true;
        }
    }
    return false;
}

// The fixed start indices of a version count the ids of its template
// pieces; an external tokenizer that encodes them differently would cut the
// conditioning in the wrong place.
void check_fixed_starts(const LLMConditionerSettings& settings, Tokenizer& tokenizer) {
    for (const LLMPrompt::FixedStart& start : settings.fixed_starts) {
        std::vector<int> ids;
        std::string error;
        if (!tokenizer.encode(start.piece, ids, nullptr, &error)) {
            throw std::runtime_error(vx_format("%s: the external tokenizer cannot encode the chat template: %s",
                                               vx_version_name(settings.version), error.c_str()));
        }
        // If a piece should give 34 ids but gives 36, a cut at 34 would leave two template
        // positions in the conditioning. Only the count is compared, not the ids themselves.
        if (static_cast<int>(ids.size()) != start.ids) {
            throw std::runtime_error(vx_format(
                "%s: the external tokenizer encodes the chat template into %zu ids where the model expects %d; "
                "use the text encoder's own tokenizer.json",
                vx_version_name(settings.version), ids.size(), start.ids));
        }
    }
}

// The stacked hidden layers the version's conditioning reads must exist in
// the encoder: the runner gives its final output when none of them does,
// which would condition on something else without a sign. A catalogue
// without any encoder layer is left to the loader.
void require_output_layers(const LLMConditionerSettings& settings, const LLM::LLMConfig& config) {
    const int64_t layers = config.num_layers;
    if (layers == 0) {
        return;
    }
    // Collects all the absent layers so that one error names them together: requests for 35, 38
    // and 40 on a 36-layer encoder report "38, 40". Layers count from 1, so one equal to `layers`
    // exists. An empty set passes, as it asks for the final output.
    std::string missing;
    for (int k : llm_output_layers(settings, layers, false)) {
        if (k > layers) {
            missing += (missing.empty() ? "" : ", ") + std::to_string(k);
        }
    }
    if (!missing.empty()) {
        throw std::runtime_error(vx_format("%s reads hidden layers the text encoder does not have: %s (it has %lld)",
                                           vx_version_name(settings.version), missing.c_str(),
                                           static_cast<long long>(layers)));
    }
}

} // namespace

// The order of steps matters: the language model comes first because the set-up hook, the layer
// check and the tokenizer all read its config.
LLMEmbedder::LLMEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         LLMConditionerSettings settings, bool enable_vision,
                         std::shared_ptr<DeviceResidencyManager> residency_manager,
                         const TokenizerConfig& tokenizers)
    : settings_(std::move(settings)) {
    if (settings_.required_tokenizer_message != nullptr && !tokenizers.has(TokenizerConfig::main)) {
        throw std::runtime_error(settings_.required_tokenizer_message);
    }

    const LLM::LLMArch arch = settings_.arch;
    // The scan can only turn vision on; a builder's explicit request is kept even when the
    // catalogue holds no vision tensors.
    if (LLM::arch_scans_for_vision(arch) && !enable_vision) {
        enable_vision = has_names_starting(tensor_storage_map, kVisionPrefix);
    }
    llm_ = std::make_shared<LLM::LLMRunner>(arch, backend, tensor_storage_map, kLLMPrefix, enable_vision,
                                            residency_manager);

    // The hook receives this object half built: settings_ and llm_ are ready, but tokenizer_ and
    // t5_ are still null, so it must not use them.
    if (settings_.setup_encoders != nullptr) {
        settings_.setup_encoders(*this, backend, tensor_storage_map, residency_manager);
    } else {
        require_output_layers(settings_, llm_->config);
    }

    // A null result means no external tokenizer was made, and the architecture's built-in one is
    // used. Only an external one is checked against the fixed starts.
    tokenizer_ = tokenizers.create(TokenizerConfig::main, llm_->config.vocab_size, LLM::llm_pad_id(arch), false, false);
    if (tokenizer_) {
        check_fixed_starts(settings_, *tokenizer_);
    } else {
        tokenizer_ = LLM::builtin_tokenizer(arch, tokenizers);
    }

    // Both the hook and the weights are needed. Otherwise t5_ stays null, which is why the methods
    // below test it before forwarding.
    if (settings_.glyph_ids != nullptr && has_names_starting(tensor_storage_map, std::string(kT5Prefix) + ".")) {
        t5_ = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, residency_manager);
    }
}

// Vision being on is not enough: the architecture must also be one of those that scan for a vision
// tower. The flag is read from the runner, not from the constructor's argument.
bool LLMEmbedder::supports_prompt_images() const {
    return llm_->enable_vision && LLM::arch_scans_for_vision(llm_->config.arch);
}

void LLMEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
    if (connector_) {
        connector_->get_param_tensors(tensors);
    }
    if (t5_) {
        t5_->get_param_tensors(tensors);
    }
}

void LLMEmbedder::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& tensor_ops) {
    llm_->model.get_param_tensor_ops(tensor_ops);
}

// Covers the language model and T5 but leaves out the connector, unlike get_param_tensors. The two
// split setters below reach the same pair, so the three should be changed together.
void LLMEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm_->get_param_tensors(tensors);
    if (t5_) {
        t5_->get_param_tensors(tensors);
    }
}

void LLMEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm_->set_graph_cut_layer_split_enabled(enabled);
    if (t5_) {
        t5_->set_graph_cut_layer_split_enabled(enabled);
    }
}

// Both runners receive the same full list; the limits are not divided between them here.
void LLMEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm_->set_graph_cut_layer_split_backend_vram_limits(limits);
    if (t5_) {
        t5_->set_graph_cut_layer_split_backend_vram_limits(limits);
    }
}

// Unlike the split settings, the adapter also goes to the connector, so all the encoders present
// share one adapter object.
void LLMEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    if (connector_) {
        connector_->set_weight_adapter(adapter);
    }
    llm_->set_weight_adapter(adapter);
    if (t5_) {
        t5_->set_weight_adapter(adapter);
    }
}

void LLMEmbedder::runner_end() {
    if (connector_) {
        connector_->runner_end();
    }
    llm_->runner_end();
    if (t5_) {
        t5_->runner_end();
    }
}

// The connector's set wins over both other choices, and reads_last_layer wins over output_layers.
// With 28 layers, no connector and reads_last_layer set, the result is {28}, whatever
// output_layers holds.
std::set<int> llm_output_layers(const LLMConditionerSettings& settings, int64_t num_layers, bool connector) {
    if (connector) {
        return settings.connector_output_layers;
    }
    if (settings.reads_last_layer) {
        return {static_cast<int>(num_layers)};
    }
    return settings.output_layers;
}
