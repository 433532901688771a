// Construction of the LLM conditioner per model version and the settings it
// forwards to its runners.
#include "conditioning/llm_conditioner.h"

#include <stdexcept>

#include "core/log.h"
#include "core/util.h"
#include "registry/model_registry.h"
#include "registry/network_override.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace {

const char* const kLLMPrefix       = "text_encoders.llm";
const char* const kVisionPrefix    = "text_encoders.llm.visual.";
const char* const kConnectorWeight = "text_encoders.ph3_image_connector.proj.weight";
const char* const kT5Prefix        = "text_encoders.t5xxl.transformer";

bool zoduruv_family(VXVersion version) {
    return in_zoduruv_u3_group(version);
}

// Versions that turn vision on when the catalogue holds vision weights.
bool scans_for_vision(LLM::LLMArch arch) {
    return arch == LLM::LLMArch::QWEN2_5_VL || arch == LLM::LLMArch::QWEN3_VL || arch == LLM::LLMArch::QWEN3_5;
}

bool has_names_starting(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    for (const auto& entry : tensor_storage_map) {
        if (starts_with(entry.first, prefix)) {
            return true;
        }
    }
    return false;
}

void require_tokenizer_file(VXVersion version, const TokenizerConfig& tokenizers) {
    if (tokenizers.has(TokenizerConfig::main)) {
        return;
    }
    switch (version) {
        case VERSION_MOSS_IMAGE:
            throw std::runtime_error(
                "MOSS-Image requires the official Qwen3.5 tokenizer.json; pass --tokenizer FILE or set the "
                "tokenizer context option");
        case VERSION_PID:
            throw std::runtime_error(
                "PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE or set the tokenizer "
                "context option");
        case VERSION_LENS:
            throw std::runtime_error(
                "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or set the tokenizer "
                "context option");
        default:
            return;
    }
}

// The fixed start indices of a version count the ids of its template
// pieces; an external tokenizer that encodes them differently would cut the
// conditioning in the wrong place.
void check_fixed_starts(VXVersion version, Tokenizer& tokenizer) {
    for (const LLMPrompt::FixedStart& start : LLMPrompt::fixed_start_pieces(version)) {
        std::vector<int> ids;
        std::string error;
        if (!tokenizer.encode(start.piece, ids, nullptr, &error)) {
            throw std::runtime_error(vx_format("%s: the external tokenizer cannot encode the chat template: %s",
                                               vx_version_name(version), error.c_str()));
        }
        if (static_cast<int>(ids.size()) != start.ids) {
            throw std::runtime_error(vx_format(
                "%s: the external tokenizer encodes the chat template into %zu ids where the model expects %d; "
                "use the text encoder's own tokenizer.json",
                vx_version_name(version), ids.size(), start.ids));
        }
    }
}

// The stacked hidden layers the version's conditioning reads must exist in
// the encoder: the runner gives its final output when none of them does,
// which would condition on something else without a sign. The ZoduRuv family
// is not asked: its encoders are checked by their exact layer counts, which
// cover the layers each of its sets reads. A catalogue without any encoder
// layer is left to the loader.
void require_output_layers(VXVersion version, const LLM::LLMConfig& config) {
    const int64_t layers = config.num_layers;
    if (layers == 0) {
        return;
    }
    std::string missing;
    for (int k : llm_output_layers(version, layers, false)) {
        if (k > layers) {
            missing += (missing.empty() ? "" : ", ") + std::to_string(k);
        }
    }
    if (!missing.empty()) {
        throw std::runtime_error(vx_format("%s reads hidden layers the text encoder does not have: %s (it has %lld)",
                                           vx_version_name(version), missing.c_str(),
                                           static_cast<long long>(layers)));
    }
}

} // namespace

LLM::LLMArch llm_arch_for_version(VXVersion version) {
    using LLM::LLMArch;
    switch (version) {
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_ZODURUV_U3:
        case VERSION_R_E3_RAVAV:
        case VERSION_RORORUV_A3_VEDID:
        case VERSION_BOOGU_IMAGE:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW:
        case VERSION_IRIS_3B:
        case VERSION_FLUX3_IMAGE_KLEIN:
        case VERSION_FIBO2:
            return LLMArch::QWEN3_VL;
        case VERSION_FLUX2:
            return LLMArch::MISTRAL_SMALL_3_2;
        case VERSION_FLUX2_KLEIN:
        case VERSION_Z_IMAGE:
        case VERSION_Z_IMAGE_L2P:
        case VERSION_OVIS_IMAGE:
            return LLMArch::QWEN3;
        case VERSION_ERNIE_IMAGE:
            return LLMArch::MINISTRAL_3_3B;
        case VERSION_LENS:
            return LLMArch::GPT_OSS_20B;
        case VERSION_PID:
            return LLMArch::GEMMA2_2B;
        case VERSION_MOSS_IMAGE:
            return LLMArch::QWEN3_5;
        default: // Qwen Image, Qwen Image Layered, Hunyuan Video, Longcat-Image and the rest
            return LLMArch::QWEN2_5_VL;
    }
}

int llm_pad_id(LLM::LLMArch arch) {
    using LLM::LLMArch;
    switch (arch) {
        case LLMArch::MISTRAL_SMALL_3_2:
        case LLMArch::MINISTRAL_3_3B:
            return 11;
        case LLMArch::QWEN3_5:
            return 248044;
        case LLMArch::GEMMA2_2B:
            return 0;
        case LLMArch::GPT_OSS_20B:
            return 199999;
        default:
            return 151643; // "<|endoftext|>" of the Qwen vocabularies
    }
}

LLMEmbedder::LLMEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, VXVersion version,
                         const std::string& /*prefix*/, bool enable_vision,
                         std::shared_ptr<DeviceResidencyManager> residency_manager,
                         const TokenizerConfig& tokenizers)
    : version_(version) {
    require_tokenizer_file(version, tokenizers);

    const LLM::LLMArch arch = llm_arch_for_version(version);
    if (scans_for_vision(arch) && !enable_vision) {
        enable_vision = has_names_starting(tensor_storage_map, kVisionPrefix);
    }
    llm_ = std::make_shared<LLM::LLMRunner>(arch, backend, tensor_storage_map, kLLMPrefix, enable_vision,
                                            residency_manager);

    if (zoduruv_family(version)) {
        const int64_t layers = llm_->config.num_layers;
        const int64_t width  = llm_->config.hidden_size;
        const int64_t large  = vx::network_override_config<ZoduRuvEncoderShape>(kZoduRuvEncoderOverrideKey)
                                  .value_or(ZoduRuvEncoderShape{})
                                  .hidden_size;
        if (tensor_storage_map.find(kConnectorWeight) != tensor_storage_map.end()) {
            if (layers != 36 || width != 2560) {
                throw std::runtime_error("The R-E3-Ravav text connector requires the Qwen3-VL-4B text encoder");
            }
            connector_ = std::make_shared<PH3ImageTextConnectorRunner>(backend, tensor_storage_map, residency_manager);
        } else if (width == 2560) {
            throw std::runtime_error(vx_format(
                "%s with Qwen3-VL-4B requires the R-E3-Ravav text connector; pass it with --embeddings-connectors "
                "or use the ZoduRuv-U3 Qwen3-VL-32B text encoder",
                vx_version_name(version)));
        } else if (width != large || (layers != 50 && layers != 64)) {
            throw std::runtime_error(vx_format(
                "%s requires the ZoduRuv-U3 Qwen3-VL-32B text encoder or Qwen3-VL-4B with the R-E3-Ravav text "
                "connector",
                vx_version_name(version)));
        }
    } else {
        require_output_layers(version, llm_->config);
    }

    tokenizer_ = tokenizers.create(TokenizerConfig::main, llm_->config.vocab_size, llm_pad_id(arch), false, false);
    if (tokenizer_) {
        check_fixed_starts(version, *tokenizer_);
    } else {
        if (arch == LLM::LLMArch::MISTRAL_SMALL_3_2 || arch == LLM::LLMArch::MINISTRAL_3_3B) {
            tokenizer_ = tokenizers.builtin<MistralTokenizer>("mistral");
        } else {
            tokenizer_ = tokenizers.builtin<Qwen2Tokenizer>("qwen2");
        }
    }

    if (version == VERSION_HUNYUAN_VIDEO && has_names_starting(tensor_storage_map, std::string(kT5Prefix) + ".")) {
        t5_ = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, residency_manager);
    }
}

bool LLMEmbedder::supports_prompt_images() const {
    return llm_->enable_vision && scans_for_vision(llm_->config.arch);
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

void LLMEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm_->set_graph_cut_layer_split_backend_vram_limits(limits);
    if (t5_) {
        t5_->set_graph_cut_layer_split_backend_vram_limits(limits);
    }
}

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

std::set<int> llm_output_layers(VXVersion version, int64_t num_layers, bool connector) {
    switch (version) {
        case VERSION_QWEN_IMAGE_2_1:
            return {static_cast<int>(num_layers)};
        case VERSION_HUNYUAN_VIDEO:
            return {26};
        case VERSION_FLUX2:
            return {10, 20, 30};
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE:
            return {9, 18, 27};
        case VERSION_ZODURUV_U3:
        case VERSION_R_E3_RAVAV:
        case VERSION_RORORUV_A3_VEDID:
            return connector ? std::set<int>{13, 19, 25, 31, 37} : std::set<int>{50};
        case VERSION_Z_IMAGE:
        case VERSION_Z_IMAGE_L2P:
            return {35};
        case VERSION_ERNIE_IMAGE:
            return {25};
        case VERSION_LENS:
            return {6, 12, 18, 24};
        case VERSION_IDEOGRAM4:
            return {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36};
        case VERSION_KREA2:
        case VERSION_IRIS_3B:
            return {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
        case VERSION_FLUX3_IMAGE_KLEIN:
            return {4, 8, 12, 16, 20, 24, 28, 32};
        default: // the final normalised output
            return {};
    }
}
