// The public interface end to end on the tiny SD 1.x checkpoint of
// scripts/make_tiny_models.py: a context made from the file, an image
// generation handing out images and their info documents, and every failure
// as a status code with its last-error text (never an exception): a missing
// file, a request the model cannot serve, a busy context, cancellation, a
// model file that went away, a throwing callback, and the video entry while
// the video pipeline is not built.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "model_io/model_manager.h"
#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_checkpoint.h"
#include "veltrix.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using TinyCheckpoint          = vx_test::TinySd1Files;
const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new TinyCheckpoint);

struct OptFree {
    void operator()(vx_opt* o) const { vx_opt_free(o); }
};
using Opt = std::unique_ptr<vx_opt, OptFree>;

struct CtxFree {
    void operator()(vx_ctx_t* c) const { vx_ctx_free(c); }
};
using Ctx = std::unique_ptr<vx_ctx_t, CtxFree>;

struct Sd1ResultFree {
    void operator()(vx_result* r) const { vx_result_free(r); }
};
using Sd1Result = std::unique_ptr<vx_result, Sd1ResultFree>;

Opt context_options(const std::string& path) {
    Opt opt(vx_ctx_opt_create());
    EXPECT_EQ(vx_opt_set_string(opt.get(), "model_path", path.c_str()), VX_STATUS_OK) << vx_get_last_error();
    EXPECT_EQ(vx_opt_set_int(opt.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK) << vx_get_last_error();
    EXPECT_EQ(vx_opt_set_string(opt.get(), "rng_type", "cpu"), VX_STATUS_OK) << vx_get_last_error();
    return opt;
}

Ctx make_context(const std::string& path) {
    vx_ctx_t* ctx = nullptr;
    vx_test::LogCapture quiet;
    const vx_status_t status = vx_ctx_create(context_options(path).get(), &ctx);
    EXPECT_EQ(status, VX_STATUS_OK) << vx_get_last_error();
    return Ctx(ctx);
}

// 64 x 64 images, 2 euler_a steps, seed 100.
Opt image_request(int64_t batch) {
    Opt opt(vx_img_gen_opt_create());
    EXPECT_EQ(vx_opt_set_string(opt.get(), "prompt", "a red cube"), VX_STATUS_OK) << vx_get_last_error();
    EXPECT_EQ(vx_opt_set_int(opt.get(), "width", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "height", 64), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "batch_count", batch), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "seed", 100), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_int(opt.get(), "sample.steps", 2), VX_STATUS_OK);
    EXPECT_EQ(vx_opt_set_string(opt.get(), "sample.method", "euler_a"), VX_STATUS_OK) << vx_get_last_error();
    return opt;
}

// One public generation; the result handle is kept by the caller.
struct Generation {
    vx_status_t status = VX_STATUS_OK;
    std::string last_error;
    Sd1Result result;
};

Generation generate(vx_ctx_t* ctx, const vx_opt* request) {
    vx_test::LogCapture quiet;
    vx_result* raw = reinterpret_cast<vx_result*>(&quiet); // must come back cleared
    Generation g;
    g.status     = vx_generate_image(ctx, request, &raw);
    g.last_error = vx_get_last_error();
    g.result.reset(raw);
    return g;
}

#define REQUIRE_CHECKPOINT() VX_REQUIRE_TINY_SD1()

TEST(TinySd1Context, GeneratesABatchOfImagesWithTheirInfo) {
    REQUIRE_CHECKPOINT();
    Ctx ctx = make_context(TinyCheckpoint::path);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STRNE(vx_get_model_version_name(ctx.get()), "Unknown");
    EXPECT_TRUE(vx_ctx_supports_image_generation(ctx.get()));
    EXPECT_FALSE(vx_ctx_supports_video_generation(ctx.get()));

    Generation g = generate(ctx.get(), image_request(2).get());
    ASSERT_EQ(g.status, VX_STATUS_OK) << g.last_error;
    ASSERT_NE(g.result, nullptr);
    EXPECT_EQ(g.last_error, "");
    EXPECT_EQ(vx_result_get_kind(g.result.get()), 1);
    ASSERT_EQ(vx_result_get_image_count(g.result.get()), 2u);
    const char* seeds[] = {"100", "101"};
    std::vector<std::vector<uint8_t>> pixels;
    for (size_t i = 0; i < 2; i++) {
        const vx_tensor_t* image = vx_result_get_image(g.result.get(), i);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(vx_tensor_rank(image), 3u);
        EXPECT_EQ(vx_tensor_dim(image, 0), 3);
        EXPECT_EQ(vx_tensor_dim(image, 1), 64);
        EXPECT_EQ(vx_tensor_dim(image, 2), 64);
        const auto* data = static_cast<const uint8_t*>(vx_tensor_data(image));
        pixels.emplace_back(data, data + 3 * 64 * 64);
        const char* info = vx_result_get_generation_info(g.result.get(), i);
        ASSERT_NE(info, nullptr);
        const nlohmann::json doc = nlohmann::json::parse(info);
        EXPECT_EQ(doc.at("seed"), seeds[i]);
        EXPECT_EQ(doc.at("prompt"), "a red cube") << info;
    }
    EXPECT_NE(pixels[0], pixels[1]);
    EXPECT_EQ(vx_result_get_image(g.result.get(), 2), nullptr);

    // The video entry refuses an image model without touching the result.
    Opt video(vx_vid_gen_opt_create());
    vx_result* none = nullptr;
    EXPECT_EQ(vx_generate_video(ctx.get(), video.get(), &none), VX_STATUS_NOT_APPLICABLE);
    EXPECT_STREQ(vx_get_last_error(), "model does not support this operation");
    EXPECT_EQ(none, nullptr);
}

TEST(TinySd1Context, FailuresAreStatusCodesWithTheirText) {
    REQUIRE_CHECKPOINT();
    {
        vx_test::LogCapture quiet;
        vx_ctx_t* ctx = reinterpret_cast<vx_ctx_t*>(&quiet);
        const std::string missing = std::filesystem::path(TinyCheckpoint::path).parent_path() / "missing.safetensors";
        EXPECT_EQ(vx_ctx_create(context_options(missing).get(), &ctx), VX_STATUS_INIT_FAILED);
        // The reason follows the failure's own text.
        EXPECT_EQ(std::string(vx_get_last_error()), "context creation failed; see log for details: cannot inspect "
                                                     "model source '" + missing + "': No such file or directory");
        EXPECT_EQ(ctx, nullptr);
    }
    Ctx ctx = make_context(TinyCheckpoint::path);
    ASSERT_NE(ctx, nullptr);

    Generation no_context = generate(nullptr, image_request(1).get());
    EXPECT_EQ(no_context.status, VX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(no_context.last_error, "context, params and result_out are required");
    EXPECT_EQ(no_context.result, nullptr);

    // A control image without a ControlNet names its option key.
    Opt with_control     = image_request(1);
    uint8_t bytes[3 * 4] = {};
    const int64_t shape[] = {3, 2, 2};
    vx_tensor_t* control = vx_tensor_create(1, 3, shape, bytes, sizeof bytes);
    ASSERT_NE(control, nullptr) << vx_get_last_error();
    ASSERT_EQ(vx_opt_set_tensor(with_control.get(), "control_image", control), VX_STATUS_OK) << vx_get_last_error();
    vx_tensor_free(control);
    Generation refused = generate(ctx.get(), with_control.get());
    EXPECT_EQ(refused.status, VX_STATUS_NOT_APPLICABLE);
    EXPECT_EQ(refused.last_error, "control_image: model has no active control-image component");
    EXPECT_EQ(refused.result, nullptr);

    // A callback that throws ends the call with its text, and the context
    // stays usable.
    vx_set_generation_progress_callback(
        ctx.get(), [](const vx_generation_progress_t* p, void*) {
            if (std::strcmp(p->stage, "sampling") == 0) {
                throw std::runtime_error("progress sink failed");
            }
        },
        nullptr);
    Generation thrown = generate(ctx.get(), image_request(1).get());
    EXPECT_EQ(thrown.status, VX_STATUS_FAILED);
    EXPECT_EQ(thrown.last_error, "progress sink failed");
    EXPECT_EQ(thrown.result, nullptr);
    vx_set_generation_progress_callback(ctx.get(), nullptr, nullptr);
    Generation after = generate(ctx.get(), image_request(1).get());
    EXPECT_EQ(after.status, VX_STATUS_OK) << after.last_error;
}

// While a generation runs, a second call on another thread answers busy at
// once; cancelling everything then ends the first with status 10 and no result.
TEST(TinySd1Context, BusyWhileRunningAndCancelledWithoutResult) {
    REQUIRE_CHECKPOINT();
    Ctx ctx = make_context(TinyCheckpoint::path);
    ASSERT_NE(ctx, nullptr);
    struct Probe {
        vx_ctx_t* ctx = nullptr;
        const vx_opt* request = nullptr;
        bool done = false;
        vx_status_t second = VX_STATUS_OK;
        std::string second_error;
        bool second_result = true;
    } probe{ctx.get(), nullptr};
    Opt request   = image_request(2);
    probe.request = request.get();
    vx_set_generation_progress_callback(
        ctx.get(), [](const vx_generation_progress_t* p, void* data) {
            auto* probe = static_cast<Probe*>(data);
            if (probe->done || std::strcmp(p->stage, "sampling") != 0) {
                return;
            }
            probe->done = true;
            std::thread other([probe] {
                vx_result* result = nullptr;
                probe->second       = vx_generate_image(probe->ctx, probe->request, &result);
                probe->second_error = vx_get_last_error(); // the last error is the thread's own
                probe->second_result = result != nullptr;
                vx_result_free(result);
            });
            other.join();
            vx_cancel_generation(probe->ctx, VX_CANCEL_ALL);
        },
        &probe);
    Generation first = generate(ctx.get(), request.get());
    ASSERT_TRUE(probe.done);
    EXPECT_EQ(probe.second, VX_STATUS_BUSY);
    EXPECT_EQ(probe.second_error, "context is already executing");
    EXPECT_FALSE(probe.second_result);
    EXPECT_EQ(first.status, VX_STATUS_CANCELLED);
    EXPECT_EQ(first.last_error, "generation cancelled");
    EXPECT_EQ(first.result, nullptr);
}

// A model file that went away after the context was made: the refresh before
// the generation fails, reported as status 7.
TEST(TinySd1Context, AVanishedModelFileIsAnInitFailure) {
    REQUIRE_CHECKPOINT();
    const std::string copy = vx_test::temp_dir() + "/vanishing.safetensors";
    std::filesystem::copy_file(TinyCheckpoint::path, copy);
    Ctx ctx = make_context(copy);
    ASSERT_NE(ctx, nullptr);
    std::filesystem::remove(copy);
    Generation g = generate(ctx.get(), image_request(1).get());
    EXPECT_EQ(g.status, VX_STATUS_INIT_FAILED);
    EXPECT_EQ(g.last_error, "could not refresh model sources: cannot inspect model source '" + copy +
                                "': No such file or directory");
    EXPECT_EQ(g.result, nullptr);
}

// A video model's context whose networks were never built: the request passes
// its checks, the video pipeline fails and the call answers status 8 with its
// text and no result (the process goes on).
TEST(TinySd1Context, AVideoContextWithoutItsNetworksFailsWithoutAResult) {
    auto engine           = std::make_unique<VeltrixGGML>();
    EngineInternals::runners(*engine).version       = VERSION_WAN2;
    EngineInternals::runners(*engine).model_manager = std::make_shared<ModelManager>();
    EngineInternals::runners(*engine).model_config  = std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
    EngineInternals::runners(*engine).runner_state.captured = true; // nothing to refresh
    Ctx ctx(new vx_ctx_t{engine.release()});
    EXPECT_TRUE(vx_ctx_supports_video_generation(ctx.get()));

    Opt request(vx_vid_gen_opt_create());
    ASSERT_EQ(vx_opt_set_string(request.get(), "prompt", "waves"), VX_STATUS_OK) << vx_get_last_error();
    vx_test::LogCapture quiet;
    vx_result* result = nullptr;
    EXPECT_EQ(vx_generate_video(ctx.get(), request.get(), &result), VX_STATUS_FAILED);
    EXPECT_STREQ(vx_get_last_error(), "generation failed; see log for details: no conditioner is loaded");
    EXPECT_EQ(result, nullptr);
}

} // namespace
