// The detailer's object detector: a YOLOv8 network loaded from a weights file
// with its own back-ends and model manager, and the class names the file's
// "yolov8.names" metadata gives. predict() turns one image into detections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/backend_manager.h"
#include "core/records/result_records.h"
#include "detailer/adetailer_params.h"
#include "detailer/detection_decoding.h"

class ModelManager;
class YOLOv8Runner;

namespace vx::detailer {

class ADetailerGGML {
public:
    // n_threads below 2 is stored as 1.
    ADetailerGGML(int32_t n_threads, std::string backend, std::string params_backend);
    ~ADetailerGGML();
    ADetailerGGML(const ADetailerGGML&)            = delete;
    ADetailerGGML& operator=(const ADetailerGGML&) = delete;

    // Back-ends, weights, network and registration; every failure is logged
    // and gives false. A "yolov8.names" entry that is not JSON throws the
    // parser's error.
    bool load_from_file(const std::string& path);

    // Detections of the image, highest confidence first; empty when nothing
    // is found or inference failed. The input side must be a positive
    // multiple of 32.
    std::vector<ADetailerDetection> predict(Image image, const ADetailerParams& params);

    const std::vector<std::string>& names() const { return class_names; }
    const YOLOv8Runner*             detector() const { return runner.get(); }

private:
    VXBackendManager              backend_manager;
    std::shared_ptr<ModelManager> model_manager;
    std::shared_ptr<YOLOv8Runner> runner;
    std::vector<std::string>      class_names;
    int32_t                       n_threads;
    std::string                   backend;
    std::string                   params_backend;
};

// Exactly `count` names from a JSON text: an object maps integer keys in
// [0, count) to strings, an array gives them in order; anything else is left
// empty. Throws nlohmann::json::parse_error for a text that is not JSON.
std::vector<std::string> parse_class_names(const std::string& text, int32_t count);

// A whole base-10 int after trimming; false for no digits, overflow or
// trailing characters.
bool parse_int(const std::string& text, int32_t* out);

} // namespace vx::detailer
