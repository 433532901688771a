// The public upscaler functions over the tiny upscaler files: the statuses and
// last errors of every refusal, the scale probe, which leaves the last error
// alone (as freeing does), and an upscale of each network returning the
// enlarged image with its generation information.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/execution/backend_manager.h"
#include "core/tensor/tensor_handle.h"
#include "model_io/model_manager.h"
#include "pipeline/image_upscale.h"
#include "support/capture.h"
#include "upscaler/upscaler.h"
#include "support/compute_threads.h"
#include "support/tiny_upscalers.h"
#include "veltrix.h"

namespace {

// Registered during static initialization, since GoogleTest needs its environments before the
// tests start. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kUpscalers = ::testing::AddGlobalTestEnvironment(new vx_test::TinyUpscalerFiles);

// These deleters let unique_ptr release the C handles on every way out of a test, including the
// early return of a failed ASSERT. unique_ptr skips the deleter for null, so an empty handle needs
// no special care.
struct OptFree {
    void operator()(vx_opt* o) const { vx_opt_free(o); }
};
using Opt = std::unique_ptr<vx_opt, OptFree>;
struct UpscalerFree {
    void operator()(vx_upscaler* u) const { vx_upscaler_free(u); }
};
using Upscaler = std::unique_ptr<vx_upscaler, UpscalerFree>;
struct ResultFree {
    void operator()(vx_result* r) const { vx_result_free(r); }
};
using Result = std::unique_ptr<vx_result, ResultFree>;
struct TensorFree {
    void operator()(vx_tensor_t* t) const { vx_tensor_free(t); }
};
using Tensor = std::unique_ptr<vx_tensor_t, TensorFree>;

Opt setup(const std::string& path) {
    Opt opt(vx_upscaler_opt_create());
    vx_opt_set_string(opt.get(), "model_path", path.c_str());
    // The same thread count is passed to the reference run in the last test, so both computations
    // work under equal settings.
    vx_opt_set_int(opt.get(), "n_threads", vx_test::kComputeThreads);
    return opt;
}

// A U8 [channels, width, height] image whose bytes follow a fixed pattern.
Tensor u8_image(int64_t channels, int64_t width, int64_t height) {
    std::vector<uint8_t> bytes(size_t(channels * width * height));
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Values stay within 0 to 250, and the i / 7 term shifts the sequence as it goes: byte 0
        // is 0, byte 1 is 37 and byte 7 is (259 + 1) % 251 = 9. Being deterministic, the pattern
        // gives the same input on each run.
        bytes[i] = uint8_t((i * 37 + i / 7) % 251);
    }
    const int64_t extents[] = {channels, width, height};
    return Tensor(vx_tensor_create(1, 3, extents, bytes.data(), bytes.size()));
}

Opt run_options(vx_tensor_t* image) {
    Opt opt(vx_upscale_opt_create());
    // Null leaves the image option unset, which is how the missing image case is built.
    if (image != nullptr) {
        // EXPECT is used because ASSERT returns without a value and would not compile in a
        // function that returns one.
        EXPECT_EQ(vx_opt_set_tensor(opt.get(), "image", image), VX_STATUS_OK) << vx_get_last_error();
    }
    return opt;
}

// Rewrites the JSON header of a safetensors file and keeps the tensor data byte for byte. The
// layout is an 8-byte little-endian header length, the header, then the data. Offsets in the
// header count from the start of the data, so the header may grow or shrink without touching them.
// The edit can thus change shapes or drop entries without producing new weights.
std::string copy_with_header(const std::string& from, const std::string& to,
                             const std::function<void(nlohmann::json&)>& edit) {
    const std::string bytes = vx_test::read_file(from);
    uint64_t size           = 0;
    for (int i = 0; i < 8; ++i) {
        // Assembled byte by byte, so the result does not depend on the host's byte order. The cast
        // to uint8_t keeps bytes of 0x80 and above from being sign-extended into the higher bits.
        size |= uint64_t(uint8_t(bytes[i])) << (8 * i);
    }
    nlohmann::json header = nlohmann::json::parse(bytes.substr(8, size));
    edit(header);
    std::string text = header.dump();
    // Pads the header with spaces, which JSON allows at the end, to a multiple of 8. A text of 13
    // bytes gets 3 spaces; one of 16 gets none, thanks to the outer % 8.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string head(8, '\0');
    for (int i = 0; i < 8; ++i) {
        // The length is taken after padding, so the spaces count as part of the header.
        head[i] = char(uint64_t(text.size()) >> (8 * i));
    }
    // The data is cut out with the old header length, since it refers to the source file. The
    // stream closes with this statement, so the copy can be opened as soon as the path is
    // returned.
    std::ofstream(to, std::ios::binary) << head << text << bytes.substr(8 + size);
    return to;
}

} // namespace

TEST(UpscalerApi, RefusalsGiveTheirStatusAndLastError) {
    VX_REQUIRE_TINY_UPSCALERS();
    Upscaler upscaler;
    {
        vx_upscaler* raw = nullptr;
        ASSERT_EQ(vx_upscaler_create(setup(vx_test::TinyUpscalerFiles::esrgan_path).get(), &raw), VX_STATUS_OK)
            << vx_get_last_error();
        // Creation writes through a raw pointer, so the handle passes to its owner afterwards. The
        // upscale cases below share this one upscaler.
        upscaler.reset(raw);
    }
    const std::string missing = vx_test::temp_dir() + "/missing.safetensors";
    Tensor rgb                = u8_image(3, 4, 4);
    Tensor rgba               = u8_image(4, 4, 4);
    Tensor gray_alpha         = u8_image(2, 4, 4);
    // 600000000 x 10 RGB pixels that are never touched: only the size is read.
    const int64_t wide_w = 600000000, wide_h = 10;
    // That is 18,000,000,000 bytes, which the system may refuse. A null result leaves the tensor
    // empty, and the case that needs it is then skipped.
    void* untouched      = std::malloc(size_t(3 * wide_w * wide_h));
    Tensor wide(untouched != nullptr ? vx::api::own_tensor(1, {3, wide_w, wide_h}, untouched) : nullptr);

    struct Case {
        const char* id;
        // Taking void** gives creation and upscaling one signature, so one table and one loop
        // cover both. Each call casts the pointer back to its own handle type.
        std::function<vx_status_t(void**)> call; // the out-parameter is handed in
        vx_status_t status;
        std::string error;
    };
    // The returned lambda keeps a reference to the options, not a copy. They must be named objects
    // that outlive the table; a temporary passed here would dangle by the time the loop makes the
    // call.
    auto create = [](const Opt& opt) {
        return [&opt](void** out) { return vx_upscaler_create(opt.get(), reinterpret_cast<vx_upscaler**>(out)); };
    };
    auto upscale = [](vx_upscaler* handle, const Opt& opt) {
        return [handle, &opt](void** out) { return vx_upscale(handle, opt.get(), reinterpret_cast<vx_result**>(out)); };
    };
    const Opt no_path(vx_upscaler_opt_create());
    const Opt missing_file = setup(missing);
    // The model path is valid here, so the unknown backend is the only reason left for creation to
    // fail.
    Opt bad_backend        = setup(vx_test::TinyUpscalerFiles::esrgan_path);
    vx_opt_set_string(bad_backend.get(), "backend", "no-such-device");
    // The two kinds of options are swapped on purpose: upscale options go to creation, and
    // creation options go to the upscale.
    const Opt wrong_setup(vx_upscale_opt_create());
    const Opt wrong_run(vx_upscaler_opt_create());
    const Opt no_image = run_options(nullptr);
    const Opt rgb_run  = run_options(rgb.get());
    const Opt rgba_run = run_options(rgba.get());
    const Opt two_run  = run_options(gray_alpha.get());
    const Opt wide_run = run_options(wide.get());
    // A handle that exists but has no model loaded. It must be refused with the same message as a
    // null handle.
    vx_upscaler empty_handle;

    // The first case passes null for both arguments and expects the complaint about out, which
    // fixes the order of those checks. Errors tied to one option begin with its name, as in
    // "model_path: " or "image: ", while errors about the call itself have no such prefix.
    const Case cases[] = {
        {"create-without-out", [](void**) { return vx_upscaler_create(nullptr, nullptr); }, VX_STATUS_INVALID_ARGUMENT,
         "out is required"},
        {"create-without-options", [](void** out) { return vx_upscaler_create(nullptr, (vx_upscaler**)out); },
         VX_STATUS_INVALID_ARGUMENT, "params is required"},
        {"create-wrong-purpose", create(wrong_setup), VX_STATUS_NOT_APPLICABLE,
         "option object has the wrong purpose for this operation"},
        {"create-without-path", create(no_path), VX_STATUS_INVALID_ARGUMENT, "model_path: model path is required"},
        // The loader's reason follows the refusal.
        {"create-unreadable", create(missing_file), VX_STATUS_INIT_FAILED,
         "model_path: could not load upscaler: cannot inspect model source '" + missing + "': No such file or directory"},
        {"create-bad-backend", create(bad_backend), VX_STATUS_INIT_FAILED,
         "model_path: could not load upscaler: upscaler backend config failed: backend 'no-such-device' was not found"},
        {"upscale-without-out", [&](void**) { return vx_upscale(upscaler.get(), rgb_run.get(), nullptr); },
         VX_STATUS_INVALID_ARGUMENT, "out is required"},
        {"upscale-without-options",
         [&](void** out) { return vx_upscale(upscaler.get(), nullptr, (vx_result**)out); },
         VX_STATUS_INVALID_ARGUMENT, "params is required"},
        {"upscale-wrong-purpose", upscale(upscaler.get(), wrong_run), VX_STATUS_NOT_APPLICABLE,
         "option object has the wrong purpose for this operation"},
        {"upscale-without-image", upscale(upscaler.get(), no_image), VX_STATUS_INVALID_ARGUMENT,
         "image: input image is required"},
        {"upscale-rgba", upscale(upscaler.get(), rgba_run), VX_STATUS_INVALID_ARGUMENT,
         "image: upscaling requires an RGB image"},
        {"upscale-two-channels", upscale(upscaler.get(), two_run), VX_STATUS_INVALID_ARGUMENT,
         "image: upscaling requires an RGB image"},
        {"upscale-null-handle", upscale(nullptr, rgb_run), VX_STATUS_INVALID_ARGUMENT, "upscaler is required"},
        {"upscale-empty-handle", upscale(&empty_handle, rgb_run), VX_STATUS_INVALID_ARGUMENT, "upscaler is required"},
        // 600000000 > 2147483647 / 4, refused before anything is computed.
        {"upscale-too-wide", upscale(upscaler.get(), wide_run), VX_STATUS_OUT_OF_RANGE,
         "image: upscaled dimensions exceed the supported range"},
    };
    for (const Case& c : cases) {
        if (std::string(c.id) == "upscale-too-wide" && !wide) {
            continue; // the address space for the pretend image was refused
        }
        // Starting from a non-null pointer exposes a refusal that leaves the out-parameter
        // untouched; starting from null would let it pass unnoticed.
        void* out = reinterpret_cast<void*>(&empty_handle); // must come back null
        // A fresh capture for each case keeps messages of earlier cases out of the count below.
        vx_test::LogCapture log;
        EXPECT_EQ(c.call(&out), c.status) << c.id;
        EXPECT_EQ(vx_get_last_error(), c.error) << c.id;
        // The cases without an out-parameter hand null to the function themselves and never see
        // this pointer, so it keeps its starting value and can't be checked.
        if (std::string(c.id).find("without-out") == std::string::npos) {
            EXPECT_EQ(out, nullptr) << c.id;
        }
        // The reason has to appear once in the log as well as in the last error, so it is neither
        // lost nor logged twice on its way up.
        if (std::string(c.id) == "create-bad-backend") {
            EXPECT_EQ(log.count("upscaler backend config failed: "), 1u);
        }
    }

    EXPECT_EQ(vx_upscaler_get_scale(upscaler.get()), 4);
    // The loop ends with an error set, so an empty text here shows that a successful scale query
    // clears it.
    EXPECT_STREQ(vx_get_last_error(), "");
    EXPECT_EQ(vx_upscaler_get_scale(nullptr), 0);
    EXPECT_STREQ(vx_get_last_error(), "upscaler is required");
}

TEST(UpscalerApi, ProbeReadsTheScaleOffTheTensorTable) {
    VX_REQUIRE_TINY_UPSCALERS();
    const std::string dir    = vx_test::temp_dir();
    const std::string esrgan = vx_test::TinyUpscalerFiles::esrgan_path;
    const std::string mosr   = vx_test::TinyUpscalerFiles::mosr_path;
    struct Case {
        const char* id;
        std::string path;
        int scale;
    };
    // The probe answers 0 for whatever it can't read as a supported upscaler. The altered copies
    // each change one fact in the header of a working file, so a 0 can be traced to that change.
    // For mosr the factor is the root of the outputs per colour channel: 12 / 3 = 4 gives 2,
    // whereas 24 / 3 = 8 has no whole root.
    const Case cases[] = {
        {"esrgan", esrgan, 4},
        {"mosr", mosr, 2},
        {"empty-path", "", 0},
        {"unreadable", dir + "/missing.pth", 0},
        {"not-a-model", [&] {
             // The lambda is called on the spot, so the file is written while the table is being
             // built and exists before the loop probes it.
             std::ofstream(dir + "/notes.safetensors") << "not a checkpoint";
             return dir + "/notes.safetensors";
         }(), 0},
        // 12 upsampler outputs read as 24: 8 a channel, not 3 times a square.
        {"mosr-odd-upsampler",
         copy_with_header(mosr, dir + "/odd.safetensors",
                          [](nlohmann::json& h) { h["upsampler.0.weight"]["shape"] = {24, 8, 3, 3}; }),
         0},
        {"esrgan-without-first-block",
         copy_with_header(esrgan, dir + "/trunkless.safetensors",
                          [](nlohmann::json& h) { h.erase("body.0.rdb1.conv1.weight"); }),
         0},
        // The same bytes as 4 input channels.
        {"esrgan-four-channels-in",
         copy_with_header(esrgan, dir + "/rgba_in.safetensors",
                          [](nlohmann::json& h) { h["conv_first.weight"]["shape"] = {48, 4, 3, 3}; }),
         0},
        {"esrgan-trunk-too-long",
         copy_with_header(esrgan, dir + "/long.safetensors",
                          [](nlohmann::json& h) { h["body.1000.rdb1.conv1.weight"] = h["body.0.rdb1.conv1.weight"]; }),
         0},
        {"esrgan-x2", copy_with_header(esrgan, dir + "/x2.safetensors", [](nlohmann::json& h) {
             // Dropping the second upsampling convolution leaves one doubling instead of two, so
             // the factor falls from 4 to 2. Weight and bias go together so that no half of the
             // layer remains in the table.
             h.erase("conv_up2.weight");
             h.erase("conv_up2.bias");
         }),
         2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vx_upscaler_probe_scale(c.path.c_str()), c.scale) << c.id;
    }
    // Tested apart from the table, because c_str() of a std::string is never null.
    EXPECT_EQ(vx_upscaler_probe_scale(nullptr), 0);
}

TEST(UpscalerApi, ProbeAndFreeLeaveTheLastErrorAlone) {
    VX_REQUIRE_TINY_UPSCALERS();
    vx_upscaler* raw = nullptr;
    ASSERT_EQ(vx_upscaler_create(setup(vx_test::TinyUpscalerFiles::mosr_path).get(), &raw), VX_STATUS_OK);
    // Sets a known error on purpose. Without one, the checks below could not tell an error left
    // alone from one that was cleared.
    EXPECT_EQ(vx_upscaler_get_scale(nullptr), 0);
    // Copied into a string so that the later comparisons use the text as it was now, not whatever
    // the library's pointer refers to by then.
    const std::string error = vx_get_last_error();
    ASSERT_EQ(error, "upscaler is required");
    EXPECT_EQ(vx_upscaler_probe_scale(vx_test::TinyUpscalerFiles::esrgan_path.c_str()), 4);
    EXPECT_EQ(vx_upscaler_probe_scale("/no/such/file.pth"), 0);
    EXPECT_EQ(vx_get_last_error(), error);
    // Freed by hand rather than by an owner, because the effect of freeing is itself under test,
    // both for a live handle and for null.
    vx_upscaler_free(raw);
    vx_upscaler_free(nullptr);
    EXPECT_EQ(vx_get_last_error(), error);
}

TEST(UpscalerApi, EachNetworkReturnsTheEnlargedImage) {
    VX_REQUIRE_TINY_UPSCALERS();
    struct Case {
        const char* id;
        std::string path;
        int scale;
    };
    const Case cases[] = {
        {"esrgan", vx_test::TinyUpscalerFiles::esrgan_path, 4},
        {"mosr", vx_test::TinyUpscalerFiles::mosr_path, 2},
    };
    // Width and height differ so that swapped axes are noticed: the results must be 80 x 48 at
    // factor 4 and 40 x 24 at factor 2.
    const int64_t w = 20, h = 12;
    Tensor input    = u8_image(3, w, h);
    for (const Case& c : cases) {
        vx_upscaler* raw = nullptr;
        ASSERT_EQ(vx_upscaler_create(setup(c.path).get(), &raw), VX_STATUS_OK) << c.id << vx_get_last_error();
        // Ownership is taken right after creation, so a failing ASSERT further down still frees
        // the upscaler.
        Upscaler upscaler(raw);
        EXPECT_EQ(vx_upscaler_get_scale(upscaler.get()), c.scale) << c.id;
        const Opt run = run_options(input.get());
        vx_result* out = nullptr;
        ASSERT_EQ(vx_upscale(upscaler.get(), run.get(), &out), VX_STATUS_OK) << c.id << vx_get_last_error();
        // The result has to stay alive until the end of the loop body, since the image and its
        // bytes are read from it down there.
        Result result(out);
        ASSERT_EQ(vx_result_get_kind(out), 1) << c.id;
        ASSERT_EQ(vx_result_get_image_count(out), 1u) << c.id;
        const vx_tensor_t* image = vx_result_get_image(out, 0);
        ASSERT_EQ(vx_tensor_rank(image), 3u);
        EXPECT_EQ(vx_tensor_dim(image, 0), 3) << c.id;
        EXPECT_EQ(vx_tensor_dim(image, 1), w * c.scale) << c.id;
        EXPECT_EQ(vx_tensor_dim(image, 2), h * c.scale) << c.id;
        // Both sides are compared as parsed JSON, so key order and spacing in the text don't
        // matter, but an extra or missing field does.
        EXPECT_EQ(nlohmann::json::parse(vx_result_get_generation_info(out, 0)),
                  (nlohmann::json{{"schema", "veltrix.generation/v1"},
                                  {"kind", "image"},
                                  {"upscale", {{"upscale_factor", c.scale}}}}))
            << c.id;

        // The bytes are the network's output on the bytes / 255, rounded.
        std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
        // Loads the same file a second time through the internal pipeline, with its own manager
        // and backends. The reference is computed apart from the handle under test, so the
        // comparison covers the conversions the public function does around the network.
        VXBackendManager backends;
        backends.init(nullptr, nullptr, nullptr);
        auto model = vx::pipeline::load_image_upscale_model(manager, backends, c.path, 0, false, GGML_TYPE_F16);
        ASSERT_NE(model, nullptr);
        vx::Tensor<float> x({w, h, 3, 1});
        const auto* bytes = static_cast<const uint8_t*>(vx_tensor_data(input.get()));
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t xx = 0; xx < w; ++xx) {
                for (int64_t ch = 0; ch < 3; ++ch) {
                    // Turns interleaved bytes into separate colour planes. For x = 1, y = 2,
                    // channel 1 of the 20 x 12 image, byte (2 * 20 + 1) * 3 + 1 = 124 goes to
                    // element (1 * 12 + 2) * 20 + 1 = 281.
                    x.values()[size_t((ch * h + y) * w + xx)] = bytes[(y * w + xx) * 3 + ch] / 255.0f;
                }
            }
        }
        const vx::Tensor<float> want = vx::pipeline::upscale_image_tensor(*model, x, vx_test::kComputeThreads, 128);
        // Stops here on an empty result, because the loops below index into its values without a
        // further check.
        ASSERT_FALSE(want.empty());
        const int64_t ow = w * c.scale, oh = h * c.scale;
        const auto* got  = static_cast<const uint8_t*>(vx_tensor_data(image));
        int mismatches = 0, distinct = 0;
        for (int64_t y = 0; y < oh; ++y) {
            for (int64_t xx = 0; xx < ow; ++xx) {
                for (int64_t ch = 0; ch < 3; ++ch) {
                    // The reference is planar and the returned image interleaved, so the same
                    // pixel has a different index in each, now based on the enlarged size.
                    const float v    = want.values()[size_t((ch * oh + y) * ow + xx)];
                    // Clamps before scaling, as the network may go outside 0 to 1, and then rounds
                    // half up: 0.5 gives 127.5 + 0.5 = 128. The returned bytes must match exactly,
                    // so a change to the rounding in the library has to be repeated here.
                    const int expect = v <= 0.0f ? 0 : v >= 1.0f ? 255 : int(v * 255.0f + 0.5f);
                    const uint8_t g  = got[(y * ow + xx) * 3 + ch];
                    // Differences are counted and checked once after the loops, so a broken image
                    // gives one failure rather than up to 80 * 48 * 3 = 11520 of them.
                    mismatches += g != expect;
                    distinct += g != got[0];
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << c.id;
        EXPECT_GT(distinct, 0) << c.id; // not one flat colour
    }
}
