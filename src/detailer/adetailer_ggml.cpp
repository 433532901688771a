/*
 * Loads YOLOv8 weights and runs them on images to find objects. Loading first brings up the
 * backends, then builds the runner from the file's tensor map, and last registers the runner's
 * tensors with a model manager that the two share. Prediction needs that finished state: it
 * letterboxes the image, computes the network and decodes the raw output with the class count and
 * box parameters kept in the runner's configuration. Failures are logged, and appear to the caller
 * as false or as an empty list.
 */
#include "detailer/adetailer_ggml.h"

#include <chrono>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "model/detector/yolov8.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"

namespace vx::detailer {

// Zero and negative thread counts become 1.
ADetailerGGML::ADetailerGGML(int32_t n_threads, std::string backend, std::string params_backend)
    : n_threads(n_threads < 2 ? 1 : n_threads), backend(std::move(backend)),
      params_backend(std::move(params_backend)) {}

ADetailerGGML::~ADetailerGGML() {
    // This drops only one reference: the runner shares the manager and keeps it alive until its
    // own reset on the next line. Both references are gone before backend_manager, a member, is
    // destroyed after this body.
    model_manager.reset();
    runner.reset();
    backend.clear();
    params_backend.clear();
    class_names.clear();
}

bool ADetailerGGML::load_from_file(const std::string& path) {
    std::string error;
    if (!backend_manager.init(backend.c_str(), params_backend.c_str(), nullptr, &error)) {
        LOG_ERROR("ADetailer backend config failed: %s", error.c_str());
        return false;
    }
    ggml_backend_t runtime = backend_manager.runtime_backend(VX_BACKEND_MODULE_DETECTOR);
    ggml_backend_t params  = backend_manager.params_backend(VX_BACKEND_MODULE_DETECTOR);
    // The runner computes on one backend and its parameters are registered with the other, so both
    // are needed before anything is built.
    if (runtime == nullptr || params == nullptr) {
        LOG_ERROR("failed to initialize detector backend");
        return false;
    }
    // The runner holds the old manager until it goes too.
    runner.reset();
    model_manager              = std::make_shared<ModelManager>();
    model_manager->n_threads   = n_threads;
    model_manager->loader.set_n_threads(n_threads);
    model_manager->enable_mmap = false;

    ModelLoader loader;
    loader.set_n_threads(n_threads);
    // The file is read before the runner is built, because the runner takes its tensor map from
    // this loader.
    if (!loader.init_from_file(path, "")) {
        LOG_ERROR("failed to load ADetailer detector: '%s'", path.c_str());
        return false;
    }
    runner = std::make_shared<YOLOv8Runner>(runtime, loader.tensor_storage_map, model_manager);
    // The constructor has no return value, so whether the weights describe a usable detector is
    // read from the runner afterwards.
    if (!runner->config.valid || runner->network() == nullptr) {
        LOG_ERROR("unsupported YOLOv8 detection weights: '%s'", path.c_str());
        return false;
    }
    // Gives each class an empty name first, so the list has the right length even when the file
    // carries no names.
    class_names.assign(static_cast<size_t>(runner->config.num_classes), std::string());
    const auto names = loader.metadata.find("yolov8.names");
    if (names != loader.metadata.end()) {
        class_names = parse_class_names(names->second, runner->config.num_classes);
    }

    std::map<std::string, ggml_tensor*> tensors;
    runner->get_param_tensors(tensors);
    const auto mode = backend_manager.params_backend_is_disk(VX_BACKEND_MODULE_DETECTOR)
                          ? ModelManager::ResidencyMode::Disk
                          : ModelManager::ResidencyMode::Resident;
    // The order matters and the chain stops at the first failure: the manager needs its loader,
    // then the tensors, before it can validate them.
    if (!model_manager->set_loader(loader) ||
        !model_manager->register_param_tensors(ModelComponent::Detector, tensors, mode, runtime, params, nullptr, false,
                                               false, nullptr, 0, VERSION_COUNT) ||
        !model_manager->validate_registered_tensors()) {
        LOG_ERROR("failed to register YOLOv8 detector tensors");
        return false;
    }
    return true;
}

// An empty list means either that nothing was found or that the call was refused or failed; only
// the log tells these apart.
std::vector<ADetailerDetection> ADetailerGGML::predict(Image image, const ADetailerParams& params) {
    if (!runner || runner->network() == nullptr) {
        LOG_ERROR("ADetailer detector is not loaded");
        return {};
    }
    // read_adetail_settings already enforces this for a pass; the test here covers direct callers.
    if (params.input_size < 32 || params.input_size % 32 != 0) {
        LOG_ERROR("ADetailer detector input size must be a positive multiple of 32, got %d", params.input_size);
        return {};
    }
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channels == 0) {
        LOG_ERROR("ADetailer detector needs a non-empty image");
        return {};
    }
    const LetterboxInput input = letterbox_image(image, params.input_size);

    // The time covers inference and decoding, not the letterboxing above.
    const auto              start  = std::chrono::steady_clock::now();
    const vx::Tensor<float> output = runner->compute(n_threads, input.tensor);
    // Called before the output is tested, so the runner is also ended after a failed inference.
    runner->runner_end();
    if (output.empty()) {
        LOG_ERROR("YOLOv8 detector inference failed");
        return {};
    }
    const std::vector<ADetailerDetection> found = decode_detections(
        output, input, image.width, image.height, runner->config.reg_max, runner->config.num_classes, params);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("ADetailer detected %zu object(s), taking %.2fs", found.size(),
             static_cast<double>(static_cast<float>(elapsed_ms) / 1000.0f));
    for (size_t i = 0; i < found.size(); ++i) {
        const ADetailerDetection& d = found[i];
        LOG_INFO("ADetailer detection %zu: object=%s, class_id=%d, confidence=%.3f, "
                 "bbox=[x1=%.1f, y1=%.1f, x2=%.1f, y2=%.1f]",
                 i + 1, object_name(class_names, d.class_id).c_str(), d.class_id, d.confidence, d.x1, d.y1, d.x2,
                 d.y2);
    }
    return found;
}

// The result has `count` entries whatever the text holds, and a class without a usable name stays
// empty. With a count of 3, {"0": "face", "7": "hand"} gives "face" and two empty names, since 7
// is out of range. Text that is not JSON makes the parser throw, and nothing here catches it.
std::vector<std::string> parse_class_names(const std::string& text, int32_t count) {
    std::vector<std::string> names(static_cast<size_t>(std::max(count, 0)));
    const nlohmann::json     value = nlohmann::json::parse(text);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            int32_t index = 0;
            if (parse_int(key, &index) && index >= 0 && index < count && member.is_string()) {
                names[index] = member.get<std::string>();
            }
        }
    } else if (value.is_array()) {
        // Stops at the shorter of the two, so surplus names are ignored and missing ones stay
        // empty.
        for (size_t i = 0; i < value.size() && i < names.size(); ++i) {
            if (value[i].is_string()) {
                names[i] = value[i].get<std::string>();
            }
        }
    }
    return names;
}

// Accepts a whole decimal number with spaces around it. "12" and " -3 " pass, while "1.5" stops
// after one of three characters and is refused. Empty or overflowing text makes stoi throw, which
// also gives false, and `out` then keeps its old value.
bool parse_int(const std::string& text, int32_t* out) {
    const std::string trimmed = trim_copy(text);
    size_t            used    = 0;
    int               value   = 0;
    try {
        value = std::stoi(trimmed, &used, 10);
    } catch (const std::exception&) {
        return false;
    }
    if (used != trimmed.size()) {
        return false;
    }
    *out = value;
    return true;
}

} // namespace vx::detailer
