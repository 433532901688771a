// The public detailer functions: every status with its last-error text, the
// defaults a detailing run starts from, and real runs on the tiny SD 1.x
// checkpoint with the script's square detector (nothing found: the image
// back unchanged; a white square: redrawn only where its blurred mask
// reaches, the same bytes on a second run).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "core/api_error.h"
#include "detailer/adetail_pass.h"
#include "model/detector/yolov8_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_checkpoint.h"
#include "veltrix.h"

namespace {

// Drives the public detailer calls through option objects, as a program using the library would.
// Small owners free the handles, make_context() and make_detailer() load the tiny models,
// run_options() builds a run, and detail() performs it and copies what came back into an
// ApiOutcome before the result is freed. InpaintSeam swaps a process-wide hook, so tests can watch
// or replace the generation; tests using it must not overlap in time. The checkpoint is registered
// as a global environment, which gtest owns and sets up before the first test.
const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// unique_ptr does not call its deleter on null, so an owner around a handle that a failed create
// left null needs no check.
struct OptFree {
    void operator()(vx_opt* o) const { vx_opt_free(o); }
};
using Opt = std::unique_ptr<vx_opt, OptFree>;
struct CtxFree {
    void operator()(vx_ctx_t* c) const { vx_ctx_free(c); }
};
using Ctx = std::unique_ptr<vx_ctx_t, CtxFree>;
struct DetailerFree {
    void operator()(vx_adetailer* d) const { vx_adetailer_free(d); }
};
using Detailer = std::unique_ptr<vx_adetailer, DetailerFree>;
struct TensorFree {
    void operator()(vx_tensor_t* t) const { vx_tensor_free(t); }
};

// A side x side black RGB image, with a white square on [x0, x0 + 32) x [y0, y0 + 32) when x0 >= 0.
std::vector<uint8_t> square_image(int side, int x0, int y0) {
    // Three interleaved bytes per pixel, row by row. The cast comes first so that the whole
    // product is formed in size_t.
    std::vector<uint8_t> px(static_cast<size_t>(side) * side * 3, 0);
    // A negative x0 fails the loop condition at once and leaves the image black; callers pass -1
    // for that.
    for (int y = 0; x0 >= 0 && y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            if (x >= x0 && x < x0 + 32 && y >= y0 && y < y0 + 32) {
                px[(y * side + x) * 3] = px[(y * side + x) * 3 + 1] = px[(y * side + x) * 3 + 2] = 255;
            }
        }
    }
    return px;
}

// An empty model leaves model_path unset instead of setting it to an empty string. The checks are
// expectations because a fatal assertion can only be used in a function that returns void.
Opt detailer_options(const std::string& model) {
    Opt opt(vx_adetailer_opt_create());
    if (!model.empty()) {
        EXPECT_EQ(vx_opt_set_string(opt.get(), "model_path", model.c_str()), VX_STATUS_OK) << vx_get_last_error();
    }
    EXPECT_EQ(vx_opt_set_int(opt.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
    return opt;
}

// A run over a side x side image: canvas 64, 2 euler_a steps, seed 5, the
// detector at the image's side; `edit` changes the object further.
Opt run_options(const std::vector<uint8_t>& pixels, int side, const char* args,
                const std::function<void(vx_opt*)>& edit = {}) {
    Opt opt(vx_adetail_opt_create());
    // The extents run channels, width, height, the order in which detail() reads them back, while
    // the bytes behind them are interleaved.
    const int64_t extents[] = {3, side, side};
    // This handle is released when the function returns, before the options reach a run, so the
    // options must not depend on it staying alive.
    std::unique_ptr<vx_tensor_t, TensorFree> image(vx_tensor_create(1, 3, extents, pixels.data(), pixels.size()));
    EXPECT_EQ(vx_opt_set_tensor(opt.get(), "image", image.get()), VX_STATUS_OK) << vx_get_last_error();
    EXPECT_EQ(vx_opt_set_string(opt.get(), "prompt", "a red cube"), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(opt.get(), "adetail.args", args), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "seed", 5), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(opt.get(), "sample.method", "euler_a"), VX_STATUS_OK);
    // Runs last so that it can override or unset what was set above; the defaults test removes
    // width and height this way.
    if (edit) {
        edit(opt.get());
    }
    return opt;
}

// What one run left behind, kept for comparison after the result is gone. On failure the sizes
// stay 0 and pixels and info stay empty.
struct ApiOutcome {
    vx_status_t          status = VX_STATUS_OK;
    std::string          error;
    std::vector<uint8_t> pixels;
    int64_t              channels = 0, width = 0, height = 0;
    nlohmann::json       info;
    std::string          log;
};

ApiOutcome detail(vx_adetailer* detailer, vx_ctx_t* ctx, const vx_opt* options) {
    vx_test::LogCapture log;
    // Starts as a non-null junk pointer, so a failing call that never writes its output is caught
    // by the comparison with nullptr below.
    vx_result*          result = reinterpret_cast<vx_result*>(&log); // must come back cleared
    ApiOutcome             o;
    o.status = vx_adetail(detailer, ctx, options, &result);
    // Read straight after the run, before the result accessors below make further library calls.
    o.error  = vx_get_last_error();
    for (const vx_test::LogLine& line : log.lines()) {
        o.log += line.text + "\n";
    }
    // Checks both directions: a result exists exactly when the status is OK.
    EXPECT_EQ(result == nullptr, o.status != VX_STATUS_OK);
    if (result != nullptr) {
        EXPECT_EQ(vx_result_get_image_count(result), 1u);
        const vx_tensor_t* t = vx_result_get_image(result, 0);
        o.channels = vx_tensor_dim(t, 0), o.width = vx_tensor_dim(t, 1), o.height = vx_tensor_dim(t, 2);
        const auto* data = static_cast<const uint8_t*>(vx_tensor_data(t));
        // Copied before vx_result_free() below; a 64 x 64 RGB image gives 3 * 64 * 64 = 12288
        // bytes.
        o.pixels.assign(data, data + o.channels * o.width * o.height);
        o.info = nlohmann::json::parse(vx_result_get_generation_info(result, 0));
        vx_result_free(result);
    }
    return o;
}

Ctx make_context() {
    Opt opt(vx_ctx_opt_create());
    EXPECT_EQ(vx_opt_set_string(opt.get(), "model_path", vx_test::TinySd1Files::path.c_str()), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
    // The redraw test compares two runs byte for byte, so the random source is pinned along with
    // the seed and the thread count.
    EXPECT_EQ(vx_opt_set_string(opt.get(), "rng_type", "cpu"), VX_STATUS_OK);
    vx_ctx_t*           ctx = nullptr;
    vx_test::LogCapture quiet;
    EXPECT_EQ(vx_ctx_create(opt.get(), &ctx), VX_STATUS_OK) << vx_get_last_error();
    return Ctx(ctx);
}

Detailer make_detailer(const std::string& dir) {
    // Has to come first: the path below names the file that the script leaves in dir.
    EXPECT_TRUE(vx_test::write_tiny_models(dir, "yolov8-square"));
    vx_adetailer* d = nullptr;
    vx_test::LogCapture quiet;
    // The temporary options live until the end of this full expression, so the pointer from get()
    // stays valid throughout the call.
    EXPECT_EQ(vx_adetailer_create(detailer_options(dir + "/tiny-yolov8-square.safetensors").get(), &d),
              VX_STATUS_OK)
        << vx_get_last_error();
    return Detailer(d);
}

// Replaces the inpainting generation for one scope.
struct InpaintSeam {
    // The member initialiser runs before the constructor body, so this holds the hook from before
    // the swap. The destructor puts it back, also when an assertion leaves the scope early, and
    // nested seams unwind in reverse order.
    vx::detailer::InpaintCall saved = vx::detailer::detail::inpaint_call;
    explicit InpaintSeam(vx::detailer::InpaintCall call) { vx::detailer::detail::inpaint_call = call; }
    ~InpaintSeam() { vx::detailer::detail::inpaint_call = saved; }
};

// Runs a table of calls against one detailer and one context, so a refused call has to leave both
// usable for the next entry. The error text is compared whole.
TEST(ADetailerApi, StatusesAndMessages) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir      = vx_test::temp_dir();
    Detailer          detailer = make_detailer(dir);
    // Fatal, since the cases below would otherwise pass null where they mean a working handle.
    ASSERT_NE(detailer, nullptr);
    Ctx ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    // Complete weights whose names entry is JSON cut off after the first key. The table does not
    // use them; the check after the loop does.
    const std::string bad_names = yolov8_test::write_weights(
        dir + "/names.safetensors", yolov8_test::parameter_shapes(yolov8_test::tiny_config()),
        {{"yolov8.names", "{\"0\": "}});
    const std::vector<uint8_t> black = square_image(64, -1, 0);
    // Lives on the stack and is passed by address, so it must not be wrapped in Ctx, whose deleter
    // would free it.
    vx_ctx_t                   no_model; // a context without an engine generates nothing

    auto create = [](const vx_opt* o) {
        // Pointed at itself for the same reason as the result in detail(): it is not null until
        // the call clears it.
        vx_adetailer* out = reinterpret_cast<vx_adetailer*>(&out);
        vx_test::LogCapture quiet;
        const vx_status_t s = vx_adetailer_create(o, &out);
        EXPECT_EQ(out, nullptr);
        return s;
    };
    // Keeps nothing but the status; the loop below reads the error text for itself.
    auto run = [&](vx_adetailer* d, vx_ctx_t* c, const vx_opt* o) { return detail(d, c, o).status; };
    // A plain function pointer, so the fakes assigned to it are lambdas without captures. Each
    // case that uses it assigns its own fake before building the seam.
    static vx_status_t (*painter)(vx_ctx_t*, const vx::ImageConfig&, vx::ImageGenerationResult**, const vx_opt*);
    // A named string, because the table keeps a bare pointer to its characters and they must
    // outlive the loop. The ending is the system's text for a missing file.
    const std::string missing_detector = "model_path: could not load ADetailer: cannot inspect model source '" + dir +
                                         "/none.safetensors': No such file or directory";
    const struct Case {
        const char*                   name;
        std::function<vx_status_t()> call;
        vx_status_t                   status;
        const char*                   error;
    } cases[] = {
        {"create without out", [] { return vx_adetailer_create(detailer_options("x").get(), nullptr); },
         VX_STATUS_INVALID_ARGUMENT, "out is required"},
        {"create without options", [&] { return create(nullptr); }, VX_STATUS_INVALID_ARGUMENT, "params is required"},
        {"create with run options", [&] { return create(Opt(vx_adetail_opt_create()).get()); },
         VX_STATUS_NOT_APPLICABLE, "option object has the wrong purpose for this operation"},
        {"create without model", [&] { return create(detailer_options("").get()); }, VX_STATUS_INVALID_ARGUMENT,
         "model_path: model path is required"},
        {"create with a missing file", [&] { return create(detailer_options(dir + "/none.safetensors").get()); },
         VX_STATUS_INIT_FAILED, missing_detector.c_str()},
        {"run without out",
         [&] { return vx_adetail(detailer.get(), ctx.get(), run_options(black, 64, "").get(), nullptr); },
         VX_STATUS_INVALID_ARGUMENT, "out is required"},
        {"run without options", [&] { return run(detailer.get(), ctx.get(), nullptr); }, VX_STATUS_INVALID_ARGUMENT,
         "params is required"},
        {"run with setup options", [&] { return run(detailer.get(), ctx.get(), detailer_options("x").get()); },
         VX_STATUS_NOT_APPLICABLE, "option object has the wrong purpose for this operation"},
        {"run without image", [&] { return run(detailer.get(), ctx.get(), Opt(vx_adetail_opt_create()).get()); },
         VX_STATUS_INVALID_ARGUMENT, "image: input image is required"},
        {"run without detailer", [&] { return run(nullptr, ctx.get(), run_options(black, 64, "").get()); },
         VX_STATUS_INVALID_ARGUMENT, "adetailer and diffusion context are required"},
        {"run without context", [&] { return run(detailer.get(), nullptr, run_options(black, 64, "").get()); },
         VX_STATUS_INVALID_ARGUMENT, "adetailer and diffusion context are required"},
        {"run on a context that cannot generate images",
         [&] { return run(detailer.get(), &no_model, run_options(black, 64, "").get()); }, VX_STATUS_NOT_APPLICABLE,
         "inpainting requires an image-generation model"},
        {"run with an unknown extra argument",
         [&] {
             // Calls detail() directly, since run() would drop the log that this case also looks
             // at.
             const ApiOutcome o = detail(detailer.get(), ctx.get(), run_options(black, 64, "bogus=1").get());
             EXPECT_NE(o.log.find("unknown --extra-ad-args key 'bogus'"), std::string::npos);
             return o.status;
         },
         VX_STATUS_INVALID_ARGUMENT, "ADetailer failed: unknown --extra-ad-args key 'bogus'"},
        {"run whose generation fails",
         [&] {
             // This fake records an error text of its own, which has to reach the caller unchanged
             // together with the status.
             painter = [](vx_ctx_t*, const vx::ImageConfig&, vx::ImageGenerationResult**, const vx_opt*) {
                 return vx::api::error(VX_STATUS_BUSY, nullptr, "context is already executing");
             };
             // Covers this one run; the hook is restored before the next case starts.
             InpaintSeam seam(painter);
             // The white square at (32, 0) gives the detector something to find, so the run gets
             // as far as the replaced generation.
             return run(detailer.get(), ctx.get(), run_options(square_image(64, 32, 0), 64, "input_size=64").get());
         },
         VX_STATUS_BUSY, "context is already executing"},
        {"run whose generation fails silently",
         [&] {
             // Returns a status but records no text, so the detailer's general message has to fill
             // in while CANCELLED is passed on as it is.
             painter = [](vx_ctx_t*, const vx::ImageConfig&, vx::ImageGenerationResult**, const vx_opt*) {
                 return VX_STATUS_CANCELLED;
             };
             InpaintSeam seam(painter);
             return run(detailer.get(), ctx.get(), run_options(square_image(64, 32, 0), 64, "input_size=64").get());
         },
         VX_STATUS_CANCELLED, "ADetailer failed; see log for details"},
        {"run whose generation gives no image",
         [&] {
             // Reports success with a zeroed result that holds no image; the detailer has to turn
             // that OK into FAILED.
             painter = [](vx_ctx_t*, const vx::ImageConfig&, vx::ImageGenerationResult** out, const vx_opt*) {
                 *out = static_cast<vx::ImageGenerationResult*>(std::calloc(1, sizeof(vx::ImageGenerationResult)));
                 return VX_STATUS_OK;
             };
             InpaintSeam seam(painter);
             return run(detailer.get(), ctx.get(), run_options(square_image(64, 32, 0), 64, "input_size=64").get());
         },
         VX_STATUS_FAILED, "inpainting returned no image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.status);
        // Option objects made inside the call are freed before it returns, so this also needs
        // vx_opt_free() to leave the last error alone.
        EXPECT_EQ(std::string(vx_get_last_error()), c.error);
    }
    // A names entry that is no JSON: the parser's own text, status 7.
    EXPECT_EQ(create(detailer_options(bad_names).get()), VX_STATUS_INIT_FAILED);
    // Looks for one part of the text, because the rest is the JSON library's own wording.
    EXPECT_NE(std::string(vx_get_last_error()).find("parse_error"), std::string::npos) << vx_get_last_error();
    // Freeing null has to be a no-op.
    vx_adetailer_free(nullptr);
}

// The fake generation records the settings it is handed and then stops the run, so the defaults
// can be read without any sampling.
TEST(ADetailerApi, CanvasStrengthAndSeedDefaults) {
    VX_REQUIRE_TINY_SD1();
    Detailer detailer = make_detailer(vx_test::temp_dir());
    Ctx      ctx      = make_context();
    ASSERT_TRUE(detailer && ctx);
    // Static because the fake captures nothing, and cleared because repeating the test in one
    // process would find the old entries.
    static std::vector<vx::ImageConfig> seen;
    seen.clear();
    InpaintSeam seam([](vx_ctx_t*, const vx::ImageConfig& config, vx::ImageGenerationResult**, const vx_opt*) {
        seen.push_back(config);
        return vx::api::error(VX_STATUS_CANCELLED, nullptr, "stop");
    });
    const std::vector<uint8_t> image = square_image(64, 0, 32);
    Opt bare = run_options(image, 64, "input_size=64", [](vx_opt* o) {
        // Removing the canvas lets the defaults apply; a seed of -1 has to be replaced by a drawn
        // one.
        vx_opt_unset(o, "width"), vx_opt_unset(o, "height"), vx_opt_set_int(o, "seed", -1);
    });
    detail(detailer.get(), ctx.get(), bare.get());
    // The same options object a second time: the seed has to be drawn per run, not once per
    // object.
    detail(detailer.get(), ctx.get(), bare.get());
    // One detection per run gives one generation call, so seen[0] belongs to the first run and
    // seen[1] to the second.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].width, 512);
    EXPECT_EQ(seen[0].height, 512);
    EXPECT_FLOAT_EQ(seen[0].strength, 0.4f);
    EXPECT_GE(seen[0].seed, 0);
    EXPECT_NE(seen[0].seed, seen[1].seed);
}

TEST(ADetailerApi, NothingFoundGivesTheImageBack) {
    VX_REQUIRE_TINY_SD1();
    Detailer detailer = make_detailer(vx_test::temp_dir());
    Ctx      ctx      = make_context();
    ASSERT_TRUE(detailer && ctx);
    const std::vector<uint8_t> black = square_image(64, -1, 0);
    // The detector input equals the image's side, so the detector sees the pixels unscaled.
    const ApiOutcome o = detail(detailer.get(), ctx.get(), run_options(black, 64, "input_size=64").get());
    ASSERT_EQ(o.status, VX_STATUS_OK) << o.error;
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.pixels, black);
    EXPECT_NE(o.log.find("ADetailer applied 0 mask(s)"), std::string::npos);
    EXPECT_EQ(o.info.at("kind"), "image");
    EXPECT_EQ(o.info.at("adetailer").at("extra_ad_args"), "input_size=64");
    // The seed is stored as a string, so it is compared with text and not with the number 5.
    EXPECT_EQ(o.info.at("inpaint_params").at("seed"), "5");
}

TEST(ADetailerApi, RedrawsTheSquareOnTheTinyModel) {
    VX_REQUIRE_TINY_SD1();
    Detailer detailer = make_detailer(vx_test::temp_dir());
    Ctx      ctx      = make_context();
    ASSERT_TRUE(detailer && ctx);
    // 128 x 128, the square on the block at (64, 32); the default growth (4)
    // and blur (4) reach [53, 108) x [21, 76).
    const std::vector<uint8_t> input   = square_image(128, 64, 32);
    const char*                args    = "input_size=128";
    const ApiOutcome              first   = detail(detailer.get(), ctx.get(), run_options(input, 128, args).get());
    ASSERT_EQ(first.status, VX_STATUS_OK) << first.error;
    ASSERT_EQ(first.pixels.size(), input.size());
    EXPECT_NE(first.log.find("ADetailer applied 1 mask(s)"), std::string::npos);
    size_t changed = 0;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            // The square covers [64, 96) x [32, 64). The mask reaches 11 pixels before it and 12
            // after it: 64 - 11 = 53 and 96 + 12 = 108 across, 32 - 11 = 21 and 64 + 12 = 76 down.
            const bool inside = x >= 53 && x < 108 && y >= 21 && y < 76;
            for (int c = 0; c < 3; ++c) {
                const size_t i = (y * 128 + x) * 3 + c;
                if (!inside) {
                    // Fatal, so a mask that leaks stops at its first byte instead of printing
                    // thousands of failures.
                    ASSERT_EQ(first.pixels[i], input[i]) << x << "," << y;
                }
                changed += first.pixels[i] != input[i];
            }
        }
    }
    // The count is of channel bytes, not pixels: the square holds 32 * 32 * 3 = 3072 of them and
    // the whole reachable region 55 * 55 * 3 = 9075, against a bound of 1024.
    EXPECT_GT(changed, 32u * 32u); // the square itself is redrawn
    // Seed, random source and thread count are as before, so state carried over in the detailer or
    // the context would show up as different bytes.
    const ApiOutcome again = detail(detailer.get(), ctx.get(), run_options(input, 128, args).get());
    ASSERT_EQ(again.status, VX_STATUS_OK) << again.error;
    EXPECT_EQ(again.pixels, first.pixels);
}

} // namespace
