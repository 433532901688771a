// Which model version a catalogue holds, asked of the records' detection rules
// (registry/version_detection.h states the passes and their order), and the
// stored-type statistics of the catalogue.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "registry/model_registry.h"
#include "registry/version_detection.h"
#include "registry/version_override.h"

namespace {

// The records of one pass with a rule, in the order they are asked.
std::vector<const ModelDefinition*> rules_of(DetectionPass pass) {
    std::vector<const ModelDefinition*> rules;
    for (int32_t id = 0; id < (int32_t)VERSION_COUNT; id++) {
        const ModelDefinition* definition = find_model_definition((VXVersion)id);
        if (definition != nullptr && definition->detection.pass == pass && definition->detection.matches != nullptr) {
            rules.push_back(definition);
        }
    }
    std::stable_sort(rules.begin(), rules.end(), [](const ModelDefinition* a, const ModelDefinition* b) {
        return a->detection.rank < b->detection.rank;
    });
    return rules;
}

// The version of the first rule that matches the input; VERSION_COUNT when none does.
VXVersion first_match(const std::vector<const ModelDefinition*>& rules, const DetectionInput& input) {
    for (const ModelDefinition* definition : rules) {
        if (definition->detection.matches(input)) {
            return definition->version;
        }
    }
    return VERSION_COUNT;
}

VXVersion detect_version(const TensorStorageMap& tensors) {
    const VXVersion marked = first_match(rules_of(DetectionPass::Catalogue), DetectionInput(tensors, nullptr));
    if (marked != VERSION_COUNT) {
        return marked;
    }
    const std::vector<const ModelDefinition*> entry_rules = rules_of(DetectionPass::Entry);
    for (const auto& item : tensors) {
        const VXVersion claimed = first_match(entry_rules, DetectionInput(tensors, &item.second));
        if (claimed != VERSION_COUNT) {
            return claimed;
        }
    }
    return first_match(rules_of(DetectionPass::AfterScan), DetectionInput(tensors, nullptr));
}

template <typename Filter>
std::map<ggml_type, uint32_t> count_types(const TensorStorageMap& tensors, Filter filter) {
    std::map<ggml_type, uint32_t> counts;
    for (const auto& item : tensors) {
        if (filter(item.first)) {
            counts[item.second.type]++;
        }
    }
    return counts;
}

} // namespace

VXVersion ModelLoader::get_vx_version() const {
    // A version registered for one of the catalogue's files (tests only) takes
    // the place of detection.
    for (const std::string& path : file_paths) {
        if (path.empty()) {
            continue;
        }
        if (const std::optional<VXVersion> registered = vx::model_version_override(path)) {
            return *registered;
        }
    }
    return detect_version(tensor_storage_map);
}

std::map<ggml_type, uint32_t> ModelLoader::get_wtype_stat() const {
    return count_types(tensor_storage_map, [](const std::string&) { return true; });
}

std::map<ggml_type, uint32_t> ModelLoader::get_conditioner_wtype_stat() const {
    return count_types(tensor_storage_map, [](const std::string& name) {
        return contains_any(name, {"text_encoders", "cond_stage_model", "te.text_model.", "conditioner"});
    });
}

std::map<ggml_type, uint32_t> ModelLoader::get_diffusion_model_wtype_stat() const {
    return count_types(tensor_storage_map,
                       [](const std::string& name) { return contains_any(name, {"model.diffusion_model.", "unet."}); });
}

std::map<ggml_type, uint32_t> ModelLoader::get_vae_wtype_stat() const {
    return count_types(tensor_storage_map,
                       [](const std::string& name) { return contains_any(name, {"vae.", "first_stage_model"}); });
}
