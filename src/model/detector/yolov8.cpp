/*
 * Rebuilds a convolutional detection network from the names and shapes of its weights and runs it
 * on one square image. detect_from_weights derives widths and repeat counts, YOLOv8Model registers
 * blocks under the names used by the weights, and its forward wires them with skip connections
 * into one row per grid cell. The runner creates the model only if the configuration passes its
 * checks; otherwise model_ stays null, and its other methods test for that before using it.
 */
#include "model/detector/yolov8.h"

#include <climits>

#include "core/graph/ggml_extend.h"
#include "core/log.h"
#include "core/records/catalogue_counts.h"

namespace {

// The numbers are the layer indices in the weight names. Indices such as 10, 11 and 13 have no
// block, because upsampling and joining hold no weights and are done directly in
// YOLOv8Model::forward.
constexpr int kConvLayers[] = {0, 1, 3, 5, 7, 16, 19};
constexpr int kC2fLayers[]  = {2, 4, 6, 8, 12, 15, 18, 21};

template <typename Block>
ggml_tensor* run(GGMLBlock& parent, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The cast is unchecked, so Block must be the type the constructor registered under this name;
    // a name that was never registered makes at throw.
    return std::static_pointer_cast<Block>(parent.blocks.at(name))->forward(ctx, x);
}

ggml_tensor* concat_channels(GGMLRunnerContext* ctx, ggml_tensor* a, ggml_tensor* b) {
    // Dimension 2 holds the channels in ggml's [W, H, C, N] order; all other extents of a and b
    // must be equal.
    return ggml_concat(ctx->ggml_ctx, a, b, 2);
}

ggml_tensor* up2(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_upscale(ctx->ggml_ctx, x, 2, GGML_SCALE_MODE_NEAREST); // [2W, 2H, C, 1]
}

} // namespace

// ---- configuration -----------------------------------------------------------------------

YOLOv8Config YOLOv8Config::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    auto full = [&](const std::string& name) { return prefix.empty() ? name : prefix + "." + name; };
    // The output-channel count of a 4-D marker; 0 when it is missing, not 4-D,
    // beyond int32 or not held by the tensor's bytes.
    auto value = [&](const std::string& name) -> int32_t {
        auto it = tensor_storage_map.find(full(name));
        if (it == tensor_storage_map.end() || it->second.n_dims != 4) {
            return 0;
        }
        const int64_t channels = stored_extent(it->second, 3);
        return channels > INT32_MAX ? 0 : static_cast<int32_t>(channels);
    };
    auto exists = [&](const std::string& name) {
        return tensor_storage_map.find(full(name)) != tensor_storage_map.end();
    };

    YOLOv8Config config;
    for (int i : kConvLayers) {
        config.layer_channels[i] = value("model." + std::to_string(i) + ".conv.weight");
    }
    for (int i : kC2fLayers) {
        const std::string layer  = "model." + std::to_string(i);
        config.layer_channels[i] = value(layer + ".cv2.conv.weight");
        // cv1 produces both halves of the split at once, so its width is twice the hidden one: 64
        // outputs mean hidden 32.
        config.c2f_hidden[i]     = value(layer + ".cv1.conv.weight") / 2;
        int32_t repeats          = 0;
        // Counts consecutive indices from 0 and stops at the first gap, so a bottleneck after a
        // missing one is not counted.
        while (exists(layer + ".m." + std::to_string(repeats) + ".cv1.conv.weight")) {
            ++repeats;
        }
        config.c2f_repeats[i] = repeats;
    }
    config.layer_channels[9]  = value("model.9.cv2.conv.weight");
    config.box_channels       = value("model.22.cv2.0.0.conv.weight");
    config.class_channels     = value("model.22.cv3.0.0.conv.weight");
    const int32_t box_outputs = value("model.22.cv2.0.2.weight"); // 4 sides x reg_max bins
    // 64 outputs give 16 bins per side. A count that is not a multiple of 4 is rejected by the
    // validity test below.
    config.reg_max            = box_outputs / 4;
    config.num_classes        = value("model.22.cv3.0.2.weight");

    const auto& ch = config.layer_channels;
    // A marker that could not be read is 0, so the lower bounds here also reject absent weights.
    config.valid   = ch[0] >= 1 && ch[9] >= 1 && ch[15] >= 1 && ch[18] >= 1 && ch[21] >= 1 &&
                   config.box_channels >= 1 && config.class_channels >= 1 && box_outputs >= 1 &&
                   box_outputs % 4 == 0 && config.num_classes > 0;
    for (int i : kC2fLayers) {
        if (!config.valid) {
            break;
        }
        // The loop above made an entry for each of these layers, so at finds them all.
        config.valid = config.c2f_hidden.at(i) >= 1 && config.c2f_repeats.at(i) > 0;
    }
    if (config.valid) {
        LOG_VERBOSE("yolov8: classes=%d, reg_max=%d, p3=%d, p4=%d, p5=%d", config.num_classes, config.reg_max, ch[15],
                    ch[18], ch[21]);
    }
    return config;
}

// ---- blocks ------------------------------------------------------------------------------

YOLOConv::YOLOConv(int32_t in, int32_t out, int32_t k, int32_t s) {
    // Padding k / 2 keeps the size for an odd k at stride 1. With k 3 and stride 2 an even size is
    // halved: 64 gives (64 + 2 - 3) / 2 + 1 = 32.
    blocks["conv"] = std::make_shared<Conv2d>(in, out, std::pair{k, k}, std::pair{s, s}, std::pair{k / 2, k / 2});
}

ggml_tensor* YOLOConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Working in place is possible because nothing else reads the convolution's result.
    return ggml_silu_inplace(ctx->ggml_ctx, run<Conv2d>(*this, "conv", ctx, x));
}

YOLOBottleneck::YOLOBottleneck(int32_t c, bool shortcut) : shortcut(shortcut) {
    // Both convolutions keep c channels and the map size, which the addition of input and output
    // in forward depends on.
    blocks["cv1"] = std::make_shared<YOLOConv>(c, c, 3, 1);
    blocks["cv2"] = std::make_shared<YOLOConv>(c, c, 3, 1);
}

ggml_tensor* YOLOBottleneck::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = run<YOLOConv>(*this, "cv2", ctx, run<YOLOConv>(*this, "cv1", ctx, x));
    return shortcut ? ggml_add(ctx->ggml_ctx, x, y) : y;
}

YOLOC2f::YOLOC2f(int32_t in, int32_t out, int32_t hidden, int32_t repeats, bool shortcut)
    : hidden(hidden), repeats(repeats) {
    blocks["cv1"] = std::make_shared<YOLOConv>(in, 2 * hidden, 1, 1);
    // cv2 receives the two halves plus one map per bottleneck: 2 repeats with hidden 32 give 4 *
    // 32 = 128 input channels.
    blocks["cv2"] = std::make_shared<YOLOConv>((repeats + 2) * hidden, out, 1, 1);
    for (int j = 0; j < repeats; ++j) {
        blocks["m." + std::to_string(j)] = std::make_shared<YOLOBottleneck>(hidden, shortcut);
    }
}

ggml_tensor* YOLOC2f::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* t      = run<YOLOConv>(*this, "cv1", ctx, x);  // [W, H, 2c, 1]
    auto         halves = ggml_ext_chunk(ctx, t, 2, 2, false); // 2 x [W, H, c, 1]
    ggml_tensor* b      = halves[1];
    ggml_tensor* all    = concat_channels(ctx, halves[0], b);
    for (int j = 0; j < repeats; ++j) {
        // Each bottleneck reads only the output of the one before, starting with the second half,
        // while all collects every intermediate map for cv2.
        b   = run<YOLOBottleneck>(*this, "m." + std::to_string(j), ctx, b);
        all = concat_channels(ctx, all, b); // [W, H, (j + 3) * c, 1]
    }
    return run<YOLOConv>(*this, "cv2", ctx, all);
}

YOLOSPPF::YOLOSPPF(int32_t in, int32_t out) {
    blocks["cv1"] = std::make_shared<YOLOConv>(in, in / 2, 1, 1);
    // Four maps of in / 2 channels make 2 * in, which holds only for an even in; YOLOv8Runner
    // refuses odd widths before building the model.
    blocks["cv2"] = std::make_shared<YOLOConv>(2 * in, out, 1, 1);
}

ggml_tensor* YOLOSPPF::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Window 5 with stride 1 and padding 2 keeps the map size, so the results can be joined.
    // Chaining the pools widens the covered window from 5 to 9 to 13.
    auto pool = [&](ggml_tensor* t) { return ggml_pool_2d(ctx->ggml_ctx, t, GGML_OP_POOL_MAX, 5, 5, 1, 1, 2, 2); };
    ggml_tensor* y   = run<YOLOConv>(*this, "cv1", ctx, x); // [W, H, in/2, 1]
    ggml_tensor* p1  = pool(y);
    ggml_tensor* p2  = pool(p1);
    ggml_tensor* p3  = pool(p2);
    // [W, H, 2*in, 1]: y, p1, p2, p3
    ggml_tensor* all = concat_channels(ctx, concat_channels(ctx, y, p1), concat_channels(ctx, p2, p3));
    return run<YOLOConv>(*this, "cv2", ctx, all);
}

YOLODetect::YOLODetect(const std::array<int32_t, 3>& inputs, int32_t box_channels, int32_t class_channels,
                       int32_t reg_max, int32_t num_classes)
    : reg_max(reg_max), num_classes(num_classes) {
    for (int i = 0; i < 3; ++i) {
        const std::string box = "cv2." + std::to_string(i);
        const std::string cls = "cv3." + std::to_string(i);
        blocks[box + ".0"]    = std::make_shared<YOLOConv>(inputs[i], box_channels, 3, 1);
        blocks[box + ".1"]    = std::make_shared<YOLOConv>(box_channels, box_channels, 3, 1);
        // The last layer of each branch is a bare convolution without SiLU, so the head returns
        // raw values that may be negative.
        blocks[box + ".2"]    = std::make_shared<Conv2d>(box_channels, 4 * reg_max, std::pair{1, 1});
        blocks[cls + ".0"]    = std::make_shared<YOLOConv>(inputs[i], class_channels, 3, 1);
        blocks[cls + ".1"]    = std::make_shared<YOLOConv>(class_channels, class_channels, 3, 1);
        blocks[cls + ".2"]    = std::make_shared<Conv2d>(class_channels, num_classes, std::pair{1, 1});
    }
}

ggml_tensor* YOLODetect::forward_scale(GGMLRunnerContext* ctx, ggml_tensor* x, int scale) {
    auto branch = [&](const std::string& name) {
        ggml_tensor* t = run<YOLOConv>(*this, name + ".0", ctx, x);
        t              = run<YOLOConv>(*this, name + ".1", ctx, t);
        return run<Conv2d>(*this, name + ".2", ctx, t);
    };
    ggml_tensor* box = branch("cv2." + std::to_string(scale)); // [W, H, 4 * reg_max, 1]
    ggml_tensor* cls = branch("cv3." + std::to_string(scale)); // [W, H, num_classes, 1]
    // Box channels come first: with reg_max 16 and 80 classes, channels 0 to 63 are box bins and
    // 64 to 143 class values. Code that reads the output depends on this order.
    return concat_channels(ctx, box, cls);
}

// ---- model -------------------------------------------------------------------------------

std::shared_ptr<YOLOC2f> YOLOv8Model::make_c2f(int layer, int32_t in, bool shortcut) const {
    return std::make_shared<YOLOC2f>(in, config.layer_channels[layer], config.c2f_hidden.at(layer),
                                     config.c2f_repeats.at(layer), shortcut);
}

YOLOv8Model::YOLOv8Model(YOLOv8Config config) : config(std::move(config)) {
    // The parameter of the same name has been moved from, so the member must be read through this.
    const auto& ch = this->config.layer_channels;
    auto        at = [](int layer) { return "model." + std::to_string(layer); };
    blocks[at(0)]  = std::make_shared<YOLOConv>(3, ch[0], 3, 2);
    blocks[at(1)]  = std::make_shared<YOLOConv>(ch[0], ch[1], 3, 2);
    // The C2f layers up to 8 add their bottleneck input back; those from 12 on are built without
    // that shortcut.
    blocks[at(2)]  = make_c2f(2, ch[1], true);
    blocks[at(3)]  = std::make_shared<YOLOConv>(ch[2], ch[3], 3, 2);
    blocks[at(4)]  = make_c2f(4, ch[3], true);
    blocks[at(5)]  = std::make_shared<YOLOConv>(ch[4], ch[5], 3, 2);
    blocks[at(6)]  = make_c2f(6, ch[5], true);
    blocks[at(7)]  = std::make_shared<YOLOConv>(ch[6], ch[7], 3, 2);
    blocks[at(8)]  = make_c2f(8, ch[7], true);
    blocks[at(9)]  = std::make_shared<YOLOSPPF>(ch[8], ch[9]);
    // From here on, a sum of widths mirrors a concat_channels call in forward. Changing a
    // connection there requires the same change here, or the convolution gets the wrong channel
    // count.
    blocks[at(12)] = make_c2f(12, ch[9] + ch[6], false);
    blocks[at(15)] = make_c2f(15, ch[12] + ch[4], false);
    blocks[at(16)] = std::make_shared<YOLOConv>(ch[15], ch[16], 3, 2);
    blocks[at(18)] = make_c2f(18, ch[16] + ch[12], false);
    blocks[at(19)] = std::make_shared<YOLOConv>(ch[18], ch[19], 3, 2);
    blocks[at(21)] = make_c2f(21, ch[19] + ch[9], false);
    blocks[at(22)] = std::make_shared<YOLODetect>(std::array<int32_t, 3>{ch[15], ch[18], ch[21]},
                                                  this->config.box_channels, this->config.class_channels,
                                                  this->config.reg_max, this->config.num_classes);
}

ggml_tensor* YOLOv8Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto L = [&](int layer, ggml_tensor* in) {
        return std::static_pointer_cast<UnaryBlock>(blocks.at("model." + std::to_string(layer)))->forward(ctx, in);
    };
    // x4, x6 and x9 are kept because later layers join them again. For a side of 640 they are 80,
    // 40 and 20 cells wide.
    ggml_tensor* x4  = L(4, L(3, L(2, L(1, L(0, x)))));                // [S/8, S/8, ch4, 1]
    ggml_tensor* x6  = L(6, L(5, x4));                                  // [S/16, S/16, ch6, 1]
    ggml_tensor* x9  = L(9, L(8, L(7, x6)));                            // [S/32, S/32, ch9, 1]
    ggml_tensor* x12 = L(12, concat_channels(ctx, up2(ctx, x9), x6));  // [S/16, S/16, ch12, 1]
    ggml_tensor* x15 = L(15, concat_channels(ctx, up2(ctx, x12), x4)); // [S/8, S/8, ch15, 1]
    // The stride 2 of layer 16 brings x15 down to the grid of x12; layer 19 does the same for x18
    // and x9.
    ggml_tensor* x18 = L(18, concat_channels(ctx, L(16, x15), x12));   // [S/16, S/16, ch18, 1]
    ggml_tensor* x21 = L(21, concat_channels(ctx, L(19, x18), x9));    // [S/32, S/32, ch21, 1]

    // The head goes through its own type rather than L, because forward_scale also needs the index
    // of the scale.
    auto*        head  = static_cast<YOLODetect*>(blocks.at("model.22").get());
    ggml_tensor* out   = nullptr;
    int          scale = 0;
    // The order must match the input widths given to YOLODetect, since the running index selects
    // the branch weights.
    for (ggml_tensor* feature : {x15, x18, x21}) {
        ggml_tensor* o = head->forward_scale(ctx, feature, scale++); // [W, H, C, 1]
        // Flattens each grid with x running fastest, so grids of different size can be joined
        // along dimension 0. A side of 640 gives 6400 + 1600 + 400 = 8400 rows, finest grid first.
        o              = ggml_reshape_2d(ctx->ggml_ctx, o, o->ne[0] * o->ne[1], o->ne[2]); // [W*H, C]
        out            = out == nullptr ? o : ggml_concat(ctx->ggml_ctx, out, o, 0);
    }
    return out; // [A, C]
}

// ---- runner ------------------------------------------------------------------------------

YOLOv8Runner::YOLOv8Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(YOLOv8Config::detect_from_weights(tensor_storage_map, "")) {
    if (!config.valid) {
        return;
    }
    // Summed in 64 bits and checked before the model is built, so an excessive count in the
    // weights creates no blocks.
    int64_t bottlenecks = 0;
    for (const auto& [layer, n] : config.c2f_repeats) {
        bottlenecks += n;
    }
    if (bottlenecks > kMaxBottlenecks) {
        LOG_ERROR("yolov8: %lld bottlenecks is more than the %d a network can hold", (long long)bottlenecks,
                  kMaxBottlenecks);
        return;
    }
    // SPPF concatenates four maps of half its input width for an output
    // convolution over twice that width.
    if (config.layer_channels[8] % 2 != 0) {
        LOG_ERROR("yolov8: the pooling block's input width %d is odd", config.layer_channels[8]);
        return;
    }
    // The model gets a copy, so the runner's own config stays usable.
    model_ = std::make_unique<YOLOv8Model>(config);
    model_->init(params_ctx, tensor_storage_map, "");
}

YOLOv8Runner::~YOLOv8Runner() {
    // Releases the model before the runner's other members and the GGMLRunner base are destroyed.
    model_.reset();
}

void YOLOv8Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (model_) {
        model_->get_param_tensors(tensors, "");
    }
}

ggml_cgraph* YOLOv8Runner::build_graph(const vx::Tensor<float>& x) {
    if (!model_) {
        return nullptr;
    }
    ggml_cgraph*      gf    = new_graph_custom(65536);
    ggml_tensor*      input = make_optional_input(x); // [S, S, 3, 1]
    GGMLRunnerContext ctx   = get_context();
    ggml_build_forward_expand(gf, model_->forward(&ctx, input));
    return gf;
}

vx::Tensor<float> YOLOv8Runner::compute(int n_threads, const vx::Tensor<float>& x) {
    if (!model_) {
        LOG_ERROR("yolov8: no network to run");
        return {};
    }
    const auto& shape = x.shape();
    // The dimension count is tested first, so shape[2] and shape[3] are read only where they
    // exist.
    const bool  square_image = x.dim() >= 3 && x.dim() <= 4 && shape[0] == shape[1] && shape[2] == 3 &&
                              (x.dim() == 3 || shape[3] == 1) && x.numel() > 0;
    // Five stride-2 layers divide the side by 32. A side of 48 would shrink to 3 and then 2 cells,
    // and the upsampled 4 would not match the 3 it is joined with.
    if (!square_image || shape[0] % 32 != 0) {
        LOG_ERROR("yolov8: expected one square RGB image whose side is a positive multiple of 32, got %s",
                  vx::tensor_shape_to_string(shape).c_str());
        return {};
    }
    auto result = GGMLRunner::compute([&] { return build_graph(x); }, n_threads, false, false);
    // A failed run returns an empty tensor, just like the rejected inputs above, so callers have
    // one failure case to test.
    return result ? std::move(*result) : vx::Tensor<float>{};
}
