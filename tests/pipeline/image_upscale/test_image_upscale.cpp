// The image upscale model over the tiny upscaler files: which network a
// checkpoint loads as, why a load fails (with the exact log lines), the tiled
// application with its overlap bands, the alpha channel beside the network,
// refused inputs, and the order of teardown against the weight manager.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/execution/backend_manager.h"
#include "core/execution/ggml_runner.h"
#include "model_io/model_manager.h"
#include "pipeline/image_upscale.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/tiny_upscalers.h"

using vx::pipeline::ImageUpscaleModel;
using vx::pipeline::load_image_upscale_model;
using vx::pipeline::upscale_image_tensor;

namespace {

// Registering in a namespace-scope initialiser puts the environment in place before GoogleTest
// starts running tests. GoogleTest owns the object from here on and deletes it, so the pointer
// must not be freed; it exists to give the registration call something to initialise.
const auto* const kUpscalers = ::testing::AddGlobalTestEnvironment(new vx_test::TinyUpscalerFiles);

// The messages (without their source tag) of the captured lines of `level`.
std::vector<std::string> messages(const vx_test::LogCapture& log, vx_log_level_t level) {
    // Keeps the order in which the lines were logged, so callers can compare whole vectors or take
    // the last entry. A line without the separator is kept whole, because find then gives npos and
    // substr runs to the end.
    std::vector<std::string> out;
    for (const vx_test::LogLine& line : log.lines()) {
        if (line.level == level) {
            out.push_back(line.text.substr(0, line.text.find(" --- ")));
        }
    }
    return out;
}

// A copy of a safetensors file whose header `edit` changed (the data stays:
// entries may be dropped, renamed or given another shape of the same size).
std::string edited_copy(const std::string& from, const std::string& to,
                        const std::function<void(nlohmann::json&)>& edit) {
    // A safetensors file is an 8-byte little-endian header length, the JSON header, then the
    // tensor data. Offsets in the header count from the start of the data, so the header may grow
    // or shrink without any of them being rewritten.
    const std::string bytes = vx_test::read_file(from);
    uint64_t size           = 0;
    for (int i = 0; i < 8; ++i) {
        // The cast through uint8_t matters where char is signed: a byte of 0x80 or more would
        // otherwise widen to a negative number and set all the higher bits of the length.
        size |= uint64_t(uint8_t(bytes[i])) << (8 * i);
    }
    nlohmann::json header = nlohmann::json::parse(bytes.substr(8, size));
    edit(header);
    std::string text = header.dump();
    // Spaces are legal after the JSON and keep the data 8-byte aligned. A header of 61 bytes gets
    // (8 - 5) % 8 = 3 of them; one of 64 gets none, thanks to the outer % 8.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string head(8, '\0');
    for (int i = 0; i < 8; ++i) {
        head[i] = char(uint64_t(text.size()) >> (8 * i));
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be loaded as soon as the path is returned. The data is taken from behind the old
    // header, at 8 + size, not behind the new one.
    std::ofstream(to, std::ios::binary) << head << text << bytes.substr(8 + size);
    return to;
}

// The new entry shares shape and data offsets with the old one. `from` has to exist: operator[] on
// a mutable json object creates a null entry for an unknown key, and that null would be copied to
// `to`.
void rename_entry(nlohmann::json& header, const std::string& from, const std::string& to) {
    header[to] = header[from];
    header.erase(from);
}

// Holds what a load needs in an order that suits teardown: members are destroyed last to first, so
// the model goes while the backends and the manager are still alive. Tests that want another order
// reset the members themselves.
struct Loaded {
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    VXBackendManager backends;
    std::unique_ptr<ImageUpscaleModel> model;

    // The backends are initialised before the load that takes them. A failed load shows as a null
    // `model`; the constructor itself reports nothing, so every test has to check the pointer
    // before using it.
    explicit Loaded(const std::string& path) {
        backends.init(nullptr, nullptr, nullptr);
        model = load_image_upscale_model(manager, backends, path, 0, false, GGML_TYPE_F16);
    }
};

// Values are laid out with x fastest, then y, then the channel, so a channel is one contiguous
// plane. The last dimension is 1, which is why w * h * c values fill the tensor.
vx::Tensor<float> image(int64_t w, int64_t h, int64_t c, const std::string& name) {
    vx::Tensor<float> x({w, h, c, 1});
    x.values() = vx_test::fixture_values(name, w * h * c, 0.0, 1.0);
    return x;
}

// Bilinear resampling of one plane by pixel centres (edges clamped), the
// way image libraries enlarge without antialiasing.
float bilinear_at(const vx::Tensor<float>& plane, int64_t out_w, int64_t out_h, int64_t x, int64_t y) {
    const int64_t in_w = plane.shape()[0];
    const int64_t in_h = plane.shape()[1];
    auto source        = [](int64_t i, int64_t in, int64_t out, int64_t* lo, int64_t* hi, double* t) {
        // Enlarging 24 to 48, output 1 maps to 1.5 * 0.5 - 0.5 = 0.25, a quarter of the way from
        // source 0 to 1. Output 0 maps to -0.25 and is clamped to 0; output 47 maps to 23.25,
        // where both neighbours become 23 and the edge value is repeated.
        const double p = std::max(0.0, (i + 0.5) * double(in) / double(out) - 0.5);
        *lo            = std::min<int64_t>(int64_t(std::floor(p)), in - 1);
        *hi            = std::min<int64_t>(*lo + 1, in - 1);
        *t             = p - double(*lo);
    };
    int64_t x0, x1, y0, y1;
    double tx, ty;
    source(x, in_w, out_w, &x0, &x1, &tx);
    source(y, in_h, out_h, &y0, &y1, &ty);
    // Reads the first plane of the tensor, so a caller passes a single channel. The arithmetic
    // stays in double until the final cast, which keeps the reference more precise than the float
    // result it is compared with.
    const auto at = [&](int64_t xx, int64_t yy) { return double(plane.values()[yy * in_w + xx]); };
    const double top    = at(x0, y0) * (1 - tx) + at(x1, y0) * tx;
    const double bottom = at(x0, y1) * (1 - tx) + at(x1, y1) * tx;
    return float(top * (1 - ty) + bottom * ty);
}

} // namespace

// Runs one load and one small upscale per checkpoint. Variants are made by editing header names
// alone, which shows that the choice of network and its scale follow from the tensor names and
// shapes in the file.
TEST(ImageUpscaleModel, EachCheckpointLoadsAsItsNetwork) {
    VX_REQUIRE_TINY_UPSCALERS();
    const std::string dir = vx_test::temp_dir();
    struct Case {
        const char* id;
        std::string path;
        const char* desc;
        int scale;
    };
    // The edited copies are written while this array is built, before the first load. They have
    // different file names because all of them exist side by side in one folder.
    const Case cases[] = {
        {"esrgan", vx_test::TinyUpscalerFiles::esrgan_path, "esrgan", 4},
        {"mosr", vx_test::TinyUpscalerFiles::mosr_path, "mosr", 2},
        // Older ESRGAN names are converted on load.
        {"legacy-names", edited_copy(vx_test::TinyUpscalerFiles::esrgan_path, dir + "/legacy.safetensors",
                                     [](nlohmann::json& h) {
                                         rename_entry(h, "conv_first.weight", "model.0.weight");
                                         rename_entry(h, "conv_first.bias", "model.0.bias");
                                         rename_entry(h, "conv_last.weight", "model.10.weight");
                                         rename_entry(h, "conv_last.bias", "model.10.bias");
                                     }),
         "esrgan", 4},
        // Without upsampling layers the image keeps its size.
        {"esrgan-x1", edited_copy(vx_test::TinyUpscalerFiles::esrgan_path, dir + "/x1.safetensors",
                                  [](nlohmann::json& h) {
                                      // Both upsampling stages go together: the full file enlarges
                                      // by 4, and with neither stage left the expected factor is
                                      // 1.
                                      for (const char* name : {"conv_up1.weight", "conv_up1.bias", "conv_up2.weight",
                                                               "conv_up2.bias"}) {
                                          h.erase(name);
                                      }
                                  }),
         "esrgan", 1},
        // The MoSR marker decides even beside ESRGAN names.
        {"mosr-marker-wins", edited_copy(vx_test::TinyUpscalerFiles::mosr_path, dir + "/mixed.safetensors",
                                         [](nlohmann::json& h) { h["conv_first.weight"] = h["gblocks.0.weight"]; }),
         "mosr", 2},
    };
    for (const Case& c : cases) {
        // The capture has to exist before the load, whose lines it collects. Being declared first,
        // it also outlives `loaded`.
        vx_test::LogCapture log;
        Loaded loaded(c.path);
        ASSERT_NE(loaded.model, nullptr) << c.id;
        ASSERT_NE(loaded.model->runner(), nullptr) << c.id;
        EXPECT_EQ(loaded.model->runner()->get_desc(), c.desc) << c.id;
        EXPECT_EQ(loaded.model->scale(), c.scale) << c.id;
        // The architecture line must be the last info line of the load. It is checked before the
        // upscale below, whose own log lines could otherwise follow it. The f16 in it is the type
        // that Loaded passes in.
        EXPECT_EQ(messages(log, VX_LOG_INFO).back(), std::string("Upscaler architecture: ") + c.desc +
                                                         ", weight type: f16")
            << c.id;
        EXPECT_GT(loaded.manager->registered_params_size({ModelComponent::Upscaler}), 0u) << c.id;
        // A 12 x 8 image is well below the 128 tile, so no tiling is involved. It comes out as 48
        // x 32, 24 x 16 or 12 x 8 for the scales 4, 2 and 1.
        const vx::Tensor<float> out = upscale_image_tensor(*loaded.model, image(12, 8, 3, "upscale.tiny"), 1, 128);
        EXPECT_EQ(out.shape(), (vx::TensorShape{12 * c.scale, 8 * c.scale, 3, 1})) << c.id;
    }
}

// Each file is broken in one way, so that each load stops at a different stage: opening the file,
// reading the network's layout from its names and shapes, or registering the weights.
TEST(ImageUpscaleModel, LoadFailuresNameTheirCause) {
    VX_REQUIRE_TINY_UPSCALERS();
    const std::string dir    = vx_test::temp_dir();
    const std::string esrgan = vx_test::TinyUpscalerFiles::esrgan_path;
    const std::string mosr   = vx_test::TinyUpscalerFiles::mosr_path;
    const std::string missing = dir + "/missing.safetensors";
    // 12 upsampler outputs read as 24: 8 a channel, not a square.
    const std::string odd_upsampler = edited_copy(mosr, dir + "/odd.safetensors", [](nlohmann::json& h) {
        // The shape still describes as many values as the data holds, 24 * 8 * 9 = 1728, so the
        // header stays consistent and the output count is what gets refused.
        h["upsampler.0.weight"]["shape"] = {24, 8, 3, 3};
    });
    const std::string no_hr = edited_copy(esrgan, dir + "/no_hr.safetensors",
                                          [](nlohmann::json& h) { h.erase("conv_hr.weight"); });
    // Nothing an upscaler has: the ESRGAN defaults, whose weights the file lacks.
    const std::string foreign = edited_copy(mosr, dir + "/foreign.safetensors",
                                            [](nlohmann::json& h) { rename_entry(h, "gblocks.0.weight", "x.weight"); });
    // A trunk of 1001 blocks by its names: more than a runner holds.
    const std::string long_trunk = edited_copy(esrgan, dir + "/long.safetensors", [](nlohmann::json& h) {
        // One extra name is enough, since the block count comes from the highest index (1000,
        // counted from 0) and not from the number of entries. The new entry points at the data of
        // block 0, so the file does not grow.
        h["body.1000.rdb1.conv1.weight"] = h["body.0.rdb1.conv1.weight"];
    });
    struct Case {
        const char* id;
        std::string path;
        std::vector<std::string> errors;
    };
    // The lists are compared whole and in order: the specific cause first, then the loader's
    // summary with the path. One more or one fewer error line fails the case. The foreign file
    // lacks many ESRGAN weights, yet a single missing tensor is reported.
    const Case cases[] = {
        {"unreadable",
         missing,
         {"cannot inspect model source '" + missing + "': No such file or directory",
          "init upscaler model loader failed: '" + missing + "'"}},
        {"mosr-refused", odd_upsampler, {"unsupported MoSR weights: '" + odd_upsampler + "'"}},
        {"trunk-too-long",
         long_trunk,
         {"esrgan: 1001 blocks is more than the 1000 a network can hold",
          "unsupported ESRGAN weights: '" + long_trunk + "'"}},
        {"weight-missing",
         no_hr,
         {"ESRGAN tensor 'conv_hr.weight' not in model metadata", "register upscaler weights failed: '" + no_hr + "'"}},
        {"unrecognised",
         foreign,
         {"ESRGAN tensor 'body.0.rdb1.conv1.bias' not in model metadata",
          "register upscaler weights failed: '" + foreign + "'"}},
    };
    for (const Case& c : cases) {
        vx_test::LogCapture log;
        Loaded loaded(c.path);
        EXPECT_EQ(loaded.model, nullptr) << c.id;
        EXPECT_EQ(messages(log, VX_LOG_ERROR), c.errors) << c.id;
        // Nothing of a failed load stays registered.
        EXPECT_EQ(loaded.manager->registered_params_size({ModelComponent::Upscaler}), 0u) << c.id;
    }

    // No manager: null without a word.
    {
        vx_test::LogCapture log;
        VXBackendManager backends;
        backends.init(nullptr, nullptr, nullptr);
        // Called directly because Loaded creates a manager of its own and cannot express this
        // case.
        EXPECT_EQ(load_image_upscale_model(nullptr, backends, esrgan, 0, false, GGML_TYPE_F16), nullptr);
        EXPECT_TRUE(messages(log, VX_LOG_ERROR).empty());
    }
}

TEST(ImageUpscaleModel, TeardownUnregistersOnlyWhileTheManagerLives) {
    VX_REQUIRE_TINY_UPSCALERS();
    Loaded loaded(vx_test::TinyUpscalerFiles::mosr_path);
    ASSERT_NE(loaded.model, nullptr);
    EXPECT_EQ(loaded.manager->model_sources.size(), 1u);
    // With the manager alive the weights and the source go.
    loaded.model.reset();
    EXPECT_EQ(loaded.manager->registered_params_size({ModelComponent::Upscaler}), 0u);
    EXPECT_TRUE(loaded.manager->model_sources.empty());
    // Loading the same file into the same manager again shows that the first teardown left nothing
    // behind that would block a second registration.
    loaded.model = load_image_upscale_model(loaded.manager, loaded.backends, vx_test::TinyUpscalerFiles::mosr_path, 0,
                                            false, GGML_TYPE_F16);
    ASSERT_NE(loaded.model, nullptr);
    // The manager gone first: the model's teardown reaches for nothing.
    std::weak_ptr<ModelManager> gone = loaded.manager;
    loaded.manager.reset();
    // Proves that the model holds no owning reference to the manager. If it did, the manager would
    // still be alive here and the reset below would not exercise the case.
    ASSERT_TRUE(gone.expired());
    loaded.model.reset();
}

TEST(ImageUpscaleTensor, TilesDifferFromTheWholeImageOnlyInTheirOverlap) {
    VX_REQUIRE_TINY_UPSCALERS();
    Loaded loaded(vx_test::TinyUpscalerFiles::mosr_path);
    ASSERT_NE(loaded.model, nullptr);
    const int threads = vx_test::kComputeThreads;

    // 100 x 80 fits a 128 tile: one piece, as without tiling.
    {
        const vx::Tensor<float> x = image(100, 80, 3, "upscale.small");
        vx_test::LogCapture log;
        const vx::Tensor<float> tiled = upscale_image_tensor(*loaded.model, x, threads, 128);
        // The tiled path logs a "processing" line, so its absence shows that the image went
        // through in one piece. The two results may then be compared for exact equality.
        EXPECT_EQ(log.count("processing"), 0u);
        const vx::Tensor<float> whole = upscale_image_tensor(*loaded.model, x, threads, 0);
        ASSERT_EQ(tiled.shape(), (vx::TensorShape{200, 160, 3, 1}));
        EXPECT_EQ(tiled.values(), whole.values());
    }
    // 200 x 80: only the width exceeds the tile, so two tiles side by side,
    // [0, 128) and [72, 200); they share columns 72..127 (144..255 enlarged).
    const vx::Tensor<float> x = image(200, 80, 3, "upscale.wide");
    vx_test::LogCapture log;
    const vx::Tensor<float> tiled = upscale_image_tensor(*loaded.model, x, threads, 128);
    EXPECT_EQ(log.count("processing 2 tiles"), 1u);
    // A negative tile size turns tiling off, just as 0 does above; together the two calls cover
    // both spellings.
    const vx::Tensor<float> whole = upscale_image_tensor(*loaded.model, x, threads, -1);
    ASSERT_EQ(tiled.shape(), (vx::TensorShape{400, 160, 3, 1}));
    ASSERT_EQ(whole.shape(), tiled.shape());
    double outside = 0.0, inside = 0.0;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 160; ++y) {
            for (int64_t xx = 0; xx < 400; ++xx) {
                // Index into planar data, 160 rows of 400 columns per channel.
                const size_t i    = size_t((c * 160 + y) * 400 + xx);
                const double diff = std::fabs(double(tiled.values()[i]) - double(whole.values()[i]));
                // The shared source columns 72 to 127 times the scale of 2 give the output columns
                // 144 to 255. Binding a reference lets one loop keep two separate maxima.
                double& worst     = xx >= 144 && xx < 256 ? inside : outside;
                worst             = std::max(worst, diff);
            }
        }
    }
    // Outside the band a pixel comes from one tile, and at least 56 source columns lie between it
    // and that tile's cut edge. The bound therefore also says that the network's reach is too
    // short to carry the edge effect that far.
    EXPECT_LT(outside, 1e-6);
    EXPECT_GT(inside, 1e-5); // the zero-padded tile edges show in the blend
}

TEST(ImageUpscaleTensor, AlphaIsResizedBesideTheNetwork) {
    VX_REQUIRE_TINY_UPSCALERS();
    Loaded loaded(vx_test::TinyUpscalerFiles::mosr_path);
    ASSERT_NE(loaded.model, nullptr);
    const vx::Tensor<float> rgba = image(24, 16, 4, "upscale.rgba");
    vx::Tensor<float> rgb({24, 16, 3, 1});
    // The planes are contiguous, so the first 24 * 16 * 3 = 1152 values are the colours and the
    // remaining 384 are the alpha.
    std::copy(rgba.values().begin(), rgba.values().begin() + 24 * 16 * 3, rgb.values().begin());
    vx::Tensor<float> alpha({24, 16, 1, 1});
    std::copy(rgba.values().begin() + 24 * 16 * 3, rgba.values().end(), alpha.values().begin());

    const vx::Tensor<float> out   = upscale_image_tensor(*loaded.model, rgba, vx_test::kComputeThreads, 128);
    const vx::Tensor<float> plain = upscale_image_tensor(*loaded.model, rgb, vx_test::kComputeThreads, 128);
    ASSERT_EQ(out.shape(), (vx::TensorShape{48, 32, 4, 1}));
    const size_t plane = 48 * 32;
    // Exact equality, not a tolerance: alpha must have no influence on what the network sees. The
    // range covers the three planes of `plain`, which are also the first three of `out`.
    EXPECT_TRUE(std::equal(plain.values().begin(), plain.values().end(), out.values().begin()));
    double worst = 0.0;
    for (int64_t y = 0; y < 32; ++y) {
        for (int64_t x = 0; x < 48; ++x) {
            // The fourth plane starts at 3 * 1536 = 4608. It is compared with the independent
            // resampling above, within a small bound because that one is computed in double.
            worst = std::max(worst, std::fabs(double(out.values()[3 * plane + y * 48 + x]) -
                                              double(bilinear_at(alpha, 48, 32, x, y))));
        }
    }
    EXPECT_LT(worst, 1e-6);
}

TEST(ImageUpscaleTensor, InputsThatAreNoImageAreRefused) {
    VX_REQUIRE_TINY_UPSCALERS();
    Loaded loaded(vx_test::TinyUpscalerFiles::mosr_path);
    ASSERT_NE(loaded.model, nullptr);
    struct Case {
        const char* id;
        vx::Tensor<float> input;
    };
    // Every shaped case gets one property wrong: the channel count on either side of the accepted
    // 3 and 4, or a missing fourth dimension with a correct channel count.
    const Case cases[] = {
        {"two-channels", vx::Tensor<float>({8, 8, 2, 1})},
        {"five-channels", vx::Tensor<float>({8, 8, 5, 1})},
        {"three-dims", vx::Tensor<float>({8, 8, 3})},
        {"no-data", vx::Tensor<float>()},
    };
    for (const Case& c : cases) {
        vx_test::LogCapture log;
        // Refusal is an empty tensor plus one error line, not an exception, and the same model
        // serves all the cases, so a refused input must not leave it unusable.
        EXPECT_TRUE(upscale_image_tensor(*loaded.model, c.input, 1, 128).empty()) << c.id;
        EXPECT_EQ(messages(log, VX_LOG_ERROR),
                  std::vector<std::string>{"upscaler expects a 4D RGB or RGBA image tensor"})
            << c.id;
    }
}
