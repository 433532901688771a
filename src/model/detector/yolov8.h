// The YOLOv8 object detector: a convolutional backbone, a feature-pyramid
// neck and an anchor-free head over three scales. Every width, bottleneck
// count, the class count and the distance-bin count are read off the shapes
// of the checkpoint's tensors, so any scale of the architecture loads. The
// runner takes one square RGB image [S, S, 3, 1] (S a multiple of 32) and
// returns the head's raw output [A, C]: A anchors (the stride-8, then the
// stride-16, then the stride-32 grid, each row by row), C = 4 * reg_max box
// bins followed by one logit per class. Decoding happens on the host.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

struct YOLOv8Config {
    static constexpr int kLayers = 22;

    // Output channels per layer number; 0 for numbers without a block and for missing markers.
    std::array<int32_t, kLayers> layer_channels{};
    std::map<int, int32_t>       c2f_hidden;  // C2f layer -> hidden width c
    std::map<int, int32_t>       c2f_repeats; // C2f layer -> bottleneck count n
    int32_t                      box_channels   = 0;
    int32_t                      class_channels = 0;
    int32_t                      reg_max        = 0;
    int32_t                      num_classes    = 0;
    bool                         valid          = false;

    // The configuration read from the marker tensors under `prefix` (empty:
    // the top level). Never fails: unusable weights give `valid` false.
    static YOLOv8Config detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// A convolution followed by SiLU; padding k/2 keeps the size at stride 1.
class YOLOConv : public UnaryBlock {
public:
    YOLOConv(int32_t in, int32_t out, int32_t k, int32_t s);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Two 3x3 convolutions, with a residual around them when `shortcut` is set.
class YOLOBottleneck : public UnaryBlock {
public:
    bool shortcut;

    YOLOBottleneck(int32_t c, bool shortcut);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Splits a 1x1 projection into two halves, runs the second through n
// bottlenecks in a chain and projects the concatenation of every stage.
class YOLOC2f : public UnaryBlock {
public:
    int32_t hidden;
    int32_t repeats;

    YOLOC2f(int32_t in, int32_t out, int32_t hidden, int32_t repeats, bool shortcut);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Spatial pyramid pooling: three chained 5x5 max pools, concatenated.
class YOLOSPPF : public UnaryBlock {
public:
    YOLOSPPF(int32_t in, int32_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// The detection head: a box branch and a class branch per scale.
class YOLODetect : public GGMLBlock {
public:
    int32_t reg_max;
    int32_t num_classes;

    YOLODetect(const std::array<int32_t, 3>& inputs, int32_t box_channels, int32_t class_channels, int32_t reg_max,
               int32_t num_classes);
    // [W, H, C_i, 1] -> [W, H, 4 * reg_max + num_classes, 1]
    ggml_tensor* forward_scale(GGMLRunnerContext* ctx, ggml_tensor* x, int scale);
};

class YOLOv8Model : public GGMLBlock {
public:
    YOLOv8Config config;

    explicit YOLOv8Model(YOLOv8Config config);
    // [S, S, 3, 1] -> [A, 4 * reg_max + num_classes]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    // The C2f block of a layer from the configuration; throws std::out_of_range
    // for a layer the configuration has no C2f entry for.
    std::shared_ptr<YOLOC2f> make_c2f(int layer, int32_t in, bool shortcut) const;
};

class YOLOv8Runner : public GGMLRunner {
public:
    // More bottlenecks than this (all C2f layers together) would overflow the
    // runner's graph; such a checkpoint builds no network.
    static constexpr int kMaxBottlenecks = 1000;

    YOLOv8Config config;

    YOLOv8Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                 std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~YOLOv8Runner() override;

    std::string get_desc() override { return "yolov8"; }

    // Null when the weights were not recognised.
    YOLOv8Model* network() const { return model_.get(); }
    void         get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    ggml_cgraph* build_graph(const vx::Tensor<float>& x);
    // The raw head output [A, C]; empty on failure (no network, an input that
    // is not [S, S, 3, 1] with S a positive multiple of 32, or a failed run).
    // The runner's session stays open; the owner ends it.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x);

private:
    std::unique_ptr<YOLOv8Model> model_;
};
