// One image job on the server's context: the tiny SD 1.x checkpoint generates
// a batch that is encoded as PNG or JPEG (decoded by PIL) with or without its
// metadata text, previews are stored, the cancellation monitor reaches the
// context, the job callbacks, prompt images and result list behave, and the
// one-call generation encodes without a job and leaves the context ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "examples/common/frontend_media/media_test_support.h"
#include "job_execution.h"
#include "media_io.h"
#include "pipeline/diffusion_engine.h"
#include "runtime.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_checkpoint.h"
#include "support/tiny_models.h"

namespace {

using json = nlohmann::json;

// googletest takes ownership of the environment and runs its SetUp before any suite's, so
// TinySd1Files::path is settled by the time TinyServer reads it. Registration has to happen before
// RUN_ALL_TESTS, which a namespace-scope initializer ensures when main calls it.
const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// A server whose context is the tiny checkpoint (made once for the program).
class TinyServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With no checkpoint written, server_ stays null. SetUp, which runs before each test body,
        // holds the matching check, so a new test must not reach server_ ahead of it.
        if (vx_test::TinySd1Files::path.empty()) {
            return;
        }
        server_ = new VxServer(0, nullptr, nullptr);
        server_->ctx_params.model_path = vx_test::TinySd1Files::path;
        server_->ctx_params.n_threads  = vx_test::kComputeThreads;
        server_->ctx_params.rng_type   = "cpu";
        // The options are built from ctx_params as they stand at this call, so the model path,
        // thread count and generator type have to be assigned first.
        vx_opt* options = server_->ctx_params.to_context_opt();
        ASSERT_NE(options, nullptr) << vx_get_last_error();
        vx_ctx_t* ctx = nullptr;
        ASSERT_EQ(vx_ctx_create(options, &ctx), VX_STATUS_OK) << vx_get_last_error();
        vx_opt_free(options);
        // The runtime is handed the raw context here, and tests read it back through
        // runtime.ctx.get(); none of them frees it. The options were a separate object and are
        // released above, once the context exists.
        server_->runtime.set_ctx(ctx);
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also serves the run in which the suite set
        // up no server.
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { VX_REQUIRE_TINY_SD1(); }

    // Builds a small request that each test then edits: 64 x 64, two steps, and the fixed seed 7,
    // from which the expected document seeds follow. The output options go through
    // assign_output_options as a real request's would, so the format is stored in lower case and
    // the compression clamped to 0..100 before the caller sees the job.
    static std::shared_ptr<AsyncGenerationJob> job(int batch, const std::string& format = "png",
                                                   int compression = 100) {
        auto j                     = std::make_shared<AsyncGenerationJob>();
        VXGenerationParams& params = j->request.params;
        params.prompt              = "a red cube";
        params.width               = 64;
        params.height              = 64;
        params.batch_count         = batch;
        params.seed                = 7;
        params.sample_params.sample_steps  = 2;
        params.sample_params.sample_method = "euler";
        std::string error;
        // An EXPECT rather than an ASSERT, because googletest's fatal assertions return without a
        // value and cannot be used in a function that returns one.
        EXPECT_TRUE(assign_output_options(j->request, format, compression, error)) << error;
        return j;
    }

    struct Outcome {
        // The outcome starts as a failure with no images and a null infos, so a test that finds an
        // empty JSON array there knows that the call itself stored it.
        bool ok = false;
        std::vector<std::string> images;
        json infos;
        std::string error;
    };
    static Outcome run(AsyncGenerationJob& j) {
        Outcome out;
        // Calls the job's execution directly on the test's thread. There is no queue or worker
        // here, so what those would add, such as a final job status, is not part of the outcome.
        out.ok = execute_img_gen_job(&server_->runtime, j, out.images, out.infos, out.error);
        return out;
    }

    // PIL's reading of each base64 image (format, size, pixels, metadata).
    static std::vector<json> decode(const std::vector<std::string>& images) {
        // Each image is written to its own file, image0, image1 and so on, and the readings are
        // used in the same order, so read[i] describes images[i]. The names have no extension,
        // which leaves the bytes themselves to tell PNG from JPEG.
        const std::string dir = vx_test::temp_dir();
        std::vector<std::string> paths;
        for (size_t i = 0; i < images.size(); ++i) {
            paths.push_back(dir + "/image" + std::to_string(i));
            EXPECT_TRUE(write_binary_file_bytes(paths.back(), decode_base64_bytes(images[i])));
        }
        return media_test::run_script("pil_read.py", paths);
    }

    // One server is shared by the whole suite, since making the context is the costly part.
    // Anything a test changes on it outlives that test: a setting such as gen_params.ad_model_path
    // has to be put back.
    static VxServer* server_;
};

VxServer* TinyServer::server_ = nullptr;

// Turns metadata reported as hex digits back into bytes, two digits at a time: "7061" gives 0x70
// and 0x61, that is "pa". An odd last digit is dropped, an empty string gives an empty result, and
// a pair that does not start with a hex digit makes std::stoi throw.
std::string text_of_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

TEST_F(TinyServer, TwoImagesAsPngsWithTheirParametersTextAndPreviews) {
    auto j = job(2);
    j->request.preview = "proj";
    j->request.preview_interval = 0; // raised to 1
    const Outcome out = run(*j);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.images.size(), 2u);
    ASSERT_TRUE(out.infos.is_array());
    ASSERT_EQ(out.infos.size(), 2u);
    // The batch counts up from the requested seed: image 0 has 7 and image 1 has 8. The documents
    // hold seeds as strings, so comparing with the number 7 would fail.
    EXPECT_EQ(out.infos[0]["seed"], "7");
    EXPECT_EQ(out.infos[1]["seed"], "8");

    const std::vector<json> read = decode(out.images);
    ASSERT_EQ(read.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i]["format"], "PNG");
        EXPECT_EQ(read[i]["size"], json({64, 64}));
        ASSERT_TRUE(read[i].contains("parameters"));
        const std::string text = text_of_hex(read[i]["parameters"]);
        // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
        // with" test: the metadata text must open with the prompt.
        EXPECT_EQ(text.rfind("a red cube", 0), 0u) << text;
        EXPECT_NE(text.find(", VELTRIX: "), std::string::npos);
    }
    // Different seeds must give different pictures; equal pixels would mean that the second image
    // repeated the first one's noise.
    EXPECT_NE(read[0]["pixels"], read[1]["pixels"]);

    // The last preview of the run: a PNG of the denoised latent.
    std::lock_guard<std::mutex> lock(j->preview_mutex);
    ASSERT_FALSE(j->preview_b64.empty());
    // With an interval of 1 both steps produce a preview and the later one replaces the earlier,
    // so the stored one belongs to step 2 of 2.
    EXPECT_EQ(j->preview_step, 2);
    EXPECT_GE(j->preview_pass, 1);
    EXPECT_EQ(j->preview_total_steps, 2);
    const std::vector<json> preview = decode({j->preview_b64});
    ASSERT_EQ(preview.size(), 1u);
    EXPECT_EQ(preview[0]["format"], "PNG");
    // The parameters text belongs to the finished images; a preview is encoded without it.
    EXPECT_FALSE(preview[0].contains("parameters"));
    // Encoding was the last stage, counted per image.
    std::lock_guard<std::mutex> progress(j->progress_mutex);
    EXPECT_EQ(j->stage, "encoding");
    EXPECT_EQ(j->units_done, 2);
    EXPECT_EQ(j->units_total, 2);
}

// Without a job: no progress reports, the images come back encoded with
// their documents, the context's progress record says "Ready" (one block)
// and the idle counter starts again; a request that cannot be generated
// gives no image and the error text.
TEST_F(TinyServer, OneCallGenerationEncodesAndLeavesTheContextReady) {
    auto j = job(2, "jpeg");
    // A non-zero value makes the later check meaningful: finding 0 proves that the generation
    // reset the counter, not that it had been 0 all along.
    server_->idle_seconds = 50;
    json infos;
    std::string error;
    const std::vector<std::string> images = generate_and_encode(&server_->runtime, j->request, infos, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(images.size(), 2u);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1]["seed"], "8");
    EXPECT_EQ(server_->idle_seconds.load(), 0);
    // The progress record belongs to the engine, not to the job, so it can be read even though no
    // job took part. Its fields are atomics, hence the load() calls.
    const vx_progress_t* progress = vx_get_progress(vx::api::engine_of(server_->runtime.ctx.get()));
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->stage.load(), VX_STAGE_READY);
    EXPECT_EQ(progress->total.load(), 1);
    EXPECT_EQ(progress->done.load(), 0);
    const std::vector<json> read = decode(images);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]["format"], "JPEG");
    EXPECT_EQ(read[1]["size"], json({64, 64}));
    {
        std::lock_guard<std::mutex> lock(j->progress_mutex);
        EXPECT_EQ(j->stage, "queued"); // the job record is not touched
    }

    auto refused = job(1);
    // The name is accepted when the request is built and refused when the generation runs, which
    // is how this call reaches the failure path without a broken model.
    refused->request.params.sample_params.sample_method = "no_such_sampler";
    error.clear();
    EXPECT_TRUE(generate_and_encode(&server_->runtime, refused->request, infos, error).empty());
    EXPECT_EQ(error, "generate_image returned no results");
    // infos still held the two documents of the first call, so the empty array shows that a
    // failing call clears what its caller passed in.
    EXPECT_EQ(infos, json::array());
}

TEST_F(TinyServer, JpegAtTheClampedQualityAndMetadataOff) {
    auto best = job(1, "JPEG", 150);
    // The options are normalized when they are assigned, before anything is generated: "JPEG" is
    // stored as "jpeg" and quality 150 comes down to 100. Below, -5 is raised to 0.
    EXPECT_EQ(best->request.output_format, "jpeg");
    EXPECT_EQ(best->request.output_compression, 100);
    const Outcome high = run(*best);
    ASSERT_TRUE(high.ok) << high.error;
    auto worst = job(1, "jpeg", -5);
    EXPECT_EQ(worst->request.output_compression, 0);
    // The flag is read when the job is executed, so it can still be changed after job() has
    // returned, as long as that happens before run().
    worst->request.params.embed_image_metadata = false;
    const Outcome low = run(*worst);
    ASSERT_TRUE(low.ok) << low.error;

    const std::vector<json> read = decode({high.images[0], low.images[0]});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]["format"], "JPEG");
    EXPECT_EQ(read[1]["format"], "JPEG");
    ASSERT_TRUE(read[0].contains("comment"));
    // A JPEG has no named text fields like a PNG's, so the text sits in the comment segment and
    // carries the word "parameters" at its start.
    EXPECT_EQ(text_of_hex(read[0]["comment"]).rfind("parameters", 0), 0u);
    EXPECT_FALSE(read[1].contains("comment")); // metadata off ...
    ASSERT_EQ(low.infos.size(), 1u);           // ... while the document is still stored
    EXPECT_EQ(low.infos[0]["seed"], "7");
    // Quality 0 (stb's lowest) gives a much smaller file than quality 100.
    EXPECT_LT(low.images[0].size() * 2, high.images[0].size());
}

TEST_F(TinyServer, CancelledBeforeItStartsAndRefusedRequests) {
    auto cancelled = job(1);
    // Requested before execution starts, so no image is made. The call reports this as not ok with
    // an empty error text, which is what sets a cancellation apart from the refused request below,
    // whose error is filled.
    cancelled->cancel_requested = true;
    Outcome out = run(*cancelled);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, ""); // the worker marks it cancelled
    EXPECT_TRUE(out.images.empty());
    EXPECT_EQ(out.infos, json::array());

    auto refused = job(1);
    refused->request.params.sample_params.sample_method = "no_such_sampler";
    out = run(*refused);
    EXPECT_FALSE(out.ok);
    // The same unknown sampler gives a different text here than through generate_and_encode, which
    // answers "generate_image returned no results". Callers that compare the text have to know
    // which of the two paths they use.
    EXPECT_EQ(out.error, "generate_vx_image failed");
}

// The detailer passes over a list of two images with the tiny-model script's
// square detector: the first (128 x 128, a white square) is redrawn with its
// own seed and gets the pass's document; an offset that the second (64 x 64)
// is too small for fails that image, after the first was redrawn.
TEST_F(TinyServer, DetailerPassesRedrawEachImageUntilOneFails) {
    const std::string dir = vx_test::temp_dir();
    ASSERT_TRUE(vx_test::write_tiny_models(dir, "yolov8-square"));
    // The detector is chosen by the server's own gen_params, not by the request, so setting it
    // here switches the passes on for the shared server until the last line clears it.
    server_->gen_params.ad_model_path = dir + "/tiny-yolov8-square.safetensors";
    // calloc leaves the image black. For the square, rows 32 to 63 get 32 white pixels starting at
    // column 64, three bytes each, so it covers x 64..95 and y 32..63. That fits a side of 128; a
    // side of 64 has no column 64, so such an image must be made with square false.
    auto image = [](uint32_t side, bool square) {
        auto* px = static_cast<uint8_t*>(std::calloc(side * side * 3, 1));
        for (uint32_t y = 32; square && y < 64; ++y) {
            std::fill_n(px + (y * side + 64) * 3, 32 * 3, 255);
        }
        return VXImage{side, side, 3, px, nullptr};
    };
    // Pushes one document for each image, keeping infos[i] the record of images[i]. A fresh list
    // is made for each call because the passes change the images and documents in place.
    auto list = [&](bool second) {
        auto images = std::make_unique<VXImageVec>();
        images->images.push_back(image(128, true));
        images->infos.push_back(json::parse(R"({"seed": "11"})"));
        if (second) {
            images->images.push_back(image(64, false));
            images->infos.push_back(json::parse(R"({"seed": "12"})"));
        }
        return images;
    };
    auto j = job(1);
    j->request.params.ad_prompt     = "a lamp";
    j->request.params.extra_ad_args = "input_size=128, inpaint_width=64, inpaint_height=64, x_offset=-70";

    auto one = list(false);
    // The pixels are copied out before the call, since the pass may replace the image's buffer and
    // leave no original to compare with.
    const std::vector<uint8_t> before(one->images[0].data, one->images[0].data + 128 * 128 * 3);
    ASSERT_TRUE(apply_server_adetailer(&server_->runtime, j->request, *one));
    ASSERT_EQ(one->images[0].width, 128u);
    // The image went in with a null data_tensor and calloc'ed pixels. A tensor afterwards shows
    // that the redrawn picture took its place, while the width stayed 128.
    ASSERT_NE(one->images[0].data_tensor, nullptr);
    EXPECT_NE(std::vector<uint8_t>(one->images[0].data, one->images[0].data + 128 * 128 * 3), before);
    const json& info = one->infos[0];
    EXPECT_EQ(info["seed"], "11");
    // The pass is appended under "postprocess" and the document's own fields stay as they were.
    // The seed 11 inside the entry comes from this image's document, not from the request, whose
    // seed is 7.
    ASSERT_EQ(info["postprocess"].size(), 1u) << info.dump();
    EXPECT_EQ(info["postprocess"][0]["adetailer"]["prompt"], "a lamp");
    EXPECT_EQ(info["postprocess"][0]["inpaint_params"]["seed"], "11");

    auto two = list(true);
    fe_test::FrontendLogCapture log;
    EXPECT_FALSE(apply_server_adetailer(&server_->runtime, j->request, *two));
    const std::vector<std::string> lines = log.messages();
    // Images are numbered from 1 in the log, so "image 2" is images[1].
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ADetailer failed for image 2"), lines.end());
    EXPECT_NE(two->images[0].data_tensor, nullptr); // the first stays redrawn
    server_->gen_params.ad_model_path.clear();
}

TEST_F(TinyServer, PromptImagesAreAnsweredFromTheRequest) {
    AsyncGenerationJob j;
    VXImageOwner image;
    // 2 x 1 pixels of 3 channels need exactly 6 bytes. The buffer is handed over to the owner,
    // which is then moved into the request, so the test does not free it.
    image.reset(2, 1, 3, static_cast<uint8_t*>(std::malloc(6)));
    std::fill(image.data, image.data + 6, uint8_t(9));
    j.request.params.prompt_images["cat"] = std::move(image);
    vx_ctx_t* ctx = server_->runtime.ctx.get();
    // The guard works on the request's prompt images, so j must outlive it. Declared later, the
    // guard is destroyed first.
    PromptImageCallbackGuard guard(ctx, j.request.params);

    vx_tensor_t* handle = nullptr;
    ASSERT_EQ(PromptImageCallbackGuard::load_image("cat", &guard, &handle), 1);
    ASSERT_NE(handle, nullptr);
    // The returned handle is the guard's own tensor, not a fresh one, so the receiver must not
    // free it. The extents below run channels, width, height: 3, 2, 1 for the 2 x 1 image.
    EXPECT_EQ(handle, guard.tensor);
    EXPECT_EQ(vx_tensor_dim(handle, 0), 3);
    EXPECT_EQ(vx_tensor_dim(handle, 1), 2);
    EXPECT_EQ(vx_tensor_dim(handle, 2), 1);

    fe_test::FrontendLogCapture log;
    // Any recognizable non-null address will do, as the pointer is compared and never followed. It
    // shows that an unknown ID returns 0 and leaves the caller's handle alone instead of setting
    // it to null.
    vx_tensor_t* untouched = reinterpret_cast<vx_tensor_t*>(&j);
    EXPECT_EQ(PromptImageCallbackGuard::load_image("dog", &guard, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<vx_tensor_t*>(&j));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Unknown prompt image ID: dog"});
}

// ---- without a model ----------------------------------------------------------------

TEST(JobCallbacks, ProgressIsForwardedAndMovesUnderTheDetailerStage) {
    AsyncGenerationJob j;
    // No context is needed: the static callback is called by hand with the guard as its user data,
    // the way the library would call it.
    JobCallbacksGuard guard(nullptr, j);
    const vx_generation_progress_t sampling{"sampling", "first pass", "steps", 1, 3, 8};
    JobCallbacksGuard::progress_callback(&sampling, &guard);
    {
        // The lock lives in its own block so that it is released before the next callback changes
        // the same fields; std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(j.progress_mutex);
        EXPECT_EQ(j.stage, "sampling");
        EXPECT_EQ(j.stage_detail, "first pass");
        EXPECT_EQ(j.unit, "steps");
        EXPECT_EQ(j.pass, 1);
        EXPECT_EQ(j.units_done, 3);
        EXPECT_EQ(j.units_total, 8);
    }
    // While this flag is set, the reported stage moves down into stage_detail and "adetailer"
    // becomes the stage. The report's own detail, "ignored", is dropped, whereas the unit counts
    // are still taken from it.
    guard.adetailer = true;
    const vx_generation_progress_t redraw{"sampling", "ignored", "steps", -1, 2, 4};
    JobCallbacksGuard::progress_callback(&redraw, &guard);
    std::lock_guard<std::mutex> lock(j.progress_mutex);
    EXPECT_EQ(j.stage, "adetailer");
    EXPECT_EQ(j.stage_detail, "sampling");
    EXPECT_EQ(j.pass, 1); // a negative pass keeps the stored one
    EXPECT_EQ(j.units_done, 2);
    EXPECT_EQ(j.units_total, 4);
}

TEST(JobCallbacks, PreviewKeepsTheFirstFrameAsPngWithTheAbsoluteStep) {
    AsyncGenerationJob j;
    // A 4 x 2 frame with 3 channels has 24 bytes. The ramp i * 10 ends at 230 and so fits a byte
    // without wrapping; as every byte differs, swapped channels or rows would show up. The second
    // frame is a flat 200.
    std::vector<uint8_t> first(4 * 2 * 3), second(4 * 2 * 3, 200);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = uint8_t(i * 10);
    }
    const int64_t extents[] = {3, 4, 2};
    vx_tensor_t* a = vx_tensor_create(1, 3, extents, first.data(), first.size());
    vx_tensor_t* b = vx_tensor_create(1, 3, extents, second.data(), second.size());
    const vx_tensor_t* frames[] = {a, b};

    preview_callback(5, 0, frames, false, &j); // no frames: nothing
    EXPECT_TRUE(j.preview_b64.empty());
    // Two frames arrive and the first is the one kept. The step comes in as -7 and is stored as 7.
    preview_callback(-7, 2, frames, true, &j);
    EXPECT_EQ(j.preview_step, 7);
    const std::vector<json> read = media_test::run_script("pil_read.py", [&] {
        const std::string path = vx_test::temp_dir() + "/preview.png";
        EXPECT_TRUE(write_binary_file_bytes(path, decode_base64_bytes(j.preview_b64)));
        return std::vector<std::string>{path};
    }());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]["size"], json({4, 2}));
    // PNG loses nothing, so the decoded pixels must equal the first frame byte for byte.
    EXPECT_EQ(read[0]["pixels"].get<std::vector<int>>(), std::vector<int>(first.begin(), first.end()));
    EXPECT_FALSE(read[0].contains("parameters"));

    // A second preview replaces the first.
    const std::string earlier = j.preview_b64;
    const vx_tensor_t* later[] = {b};
    preview_callback(8, 1, later, false, &j);
    EXPECT_NE(j.preview_b64, earlier);
    EXPECT_EQ(j.preview_step, 8);
    // The callback encodes the frames while it runs and does not take them over; the tensors still
    // belong to the test, which frees them after the last use.
    vx_tensor_free(a);
    vx_tensor_free(b);
}

// The monitor asks the library to cancel only while the job's cancellation
// is requested, asks again when the flag is cleared under it, and after its
// destructor has returned it asks no more. The bounds are generous (a loaded
// machine may leave the thread unscheduled for a long while); how fast it
// reacts is a benchmark's question.
TEST(JobCallbacks, MonitorCancelsWhileRequestedAndStopsWhenDestroyed) {
    constexpr auto kGenerous = std::chrono::seconds(5);
    VeltrixGGML engine;
    vx_ctx_t ctx{&engine};
    AsyncGenerationJob j;
    engine.set_cancel_flag(VX_CANCEL_NONE);
    // True when the engine's cancel flag became VX_CANCEL_ALL within the bound.
    auto asked_within = [&](std::chrono::steady_clock::duration bound) {
        const auto start = std::chrono::steady_clock::now();
        while (engine.get_cancel_flag() != VX_CANCEL_ALL && std::chrono::steady_clock::now() - start < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return engine.get_cancel_flag() == VX_CANCEL_ALL;
    };

    auto monitor = std::make_unique<JobCancellationMonitor>(&ctx, j);
    // Waiting for something that must not happen always takes the whole bound, so this one is 50
    // ms rather than five seconds.
    EXPECT_FALSE(asked_within(std::chrono::milliseconds(50))); // nothing requested yet

    j.cancel_requested.store(true, std::memory_order_release);
    EXPECT_TRUE(asked_within(kGenerous));

    // It asks again while the request stays.
    engine.set_cancel_flag(VX_CANCEL_NONE);
    EXPECT_TRUE(asked_within(kGenerous));

    // Destroying it stops and joins the thread: the call returns without
    // waiting for anything but the thread, and no request follows.
    const auto stopping = std::chrono::steady_clock::now();
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kGenerous);
    // The flag may still read VX_CANCEL_ALL from before. Clearing it once the thread has been
    // joined means that a later VX_CANCEL_ALL could come from nothing but a monitor that is still
    // at work.
    engine.set_cancel_flag(VX_CANCEL_NONE);
    EXPECT_FALSE(asked_within(std::chrono::milliseconds(50)));
    // ctx was declared after engine and is destroyed before it. Clearing the pointer first leaves
    // that destruction no engine to act on, which matters because this engine lives on the stack.
    ctx.engine = nullptr;
}

TEST(ImageList, AdoptAppendAndRelease) {
    VXImageVec list;
    // Adopting no images is allowed and leaves both lists empty.
    list.adopt(nullptr, "");
    EXPECT_TRUE(list.images.empty());
    EXPECT_TRUE(list.infos.empty());

    // Two images, one heap-owned and one tensor-owned; the lists stay aligned.
    const int64_t extents[] = {3, 1, 1};
    const uint8_t pixel[]   = {1, 2, 3};
    VXImage heap;
    heap.width = heap.height = 1;
    heap.channel             = 3;
    heap.data                = static_cast<uint8_t*>(std::malloc(3));
    VXImage tensor;
    tensor.data_tensor = vx_tensor_create(1, 3, extents, pixel, 3);
    // This image's pixels lie inside its tensor, so they must be released through the tensor. The
    // heap image owns its buffer directly and has no tensor.
    tensor.data        = static_cast<uint8_t*>(vx_tensor_data(tensor.data_tensor));
    list.images        = {heap, tensor};
    // One document for two images: the list starts out uneven, and the appends below have to bring
    // infos up to the length of images.
    list.infos         = {json::parse(R"({"schema":"veltrix.generation/v1","seed":"1"})")};

    // Valid indexes are 0 and 1, so 2 is one past the end and throws.
    EXPECT_THROW(list.append_generation_info(2, "{}", ""), std::out_of_range);
    // Image 1 has no document yet, so infos grows to two entries and the given document is stored
    // as it is. Image 0 below already has one, so there the same text is added to its
    // "postprocess" array.
    list.append_generation_info(1, R"({"pass":"detail"})", "");
    ASSERT_EQ(list.infos.size(), 2u);
    EXPECT_EQ(list.infos[1], json::parse(R"({"pass":"detail"})")); // nothing to merge into
    list.append_generation_info(0, R"({"pass":"detail"})", "");
    const json& merged = list.infos[0];
    EXPECT_EQ(merged["seed"], "1");
    EXPECT_EQ(merged["postprocess"], json::array({{{"pass", "detail"}}}));
}

TEST(OutputOptions, FormatsCompressionAndBase64) {
    const struct {
        const char* format;
        int compression;
        bool ok;
        const char* stored;
        int stored_compression;
    } cases[] = {
        {"png", 100, true, "png", 100}, {"JPEG", 150, true, "jpeg", 100}, {"Png", -5, true, "png", 0},
        {"webp", 90, false, "webp", 90}, {"gif", 50, false, "gif", 50},  {"jpg", 50, false, "jpg", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ImgGenJobRequest request;
        std::string error;
        // A refused format is still stored, in lower case and with its compression, so callers
        // must go by the return value and not by the request's fields. "jpg" is refused: the
        // accepted spelling is "jpeg", in any case.
        EXPECT_EQ(assign_output_options(request, c.format, c.compression, error), c.ok);
        EXPECT_EQ(request.output_format, c.stored);
        EXPECT_EQ(request.output_compression, c.stored_compression);
        EXPECT_EQ(error, c.ok ? "" : "invalid output_format, must be one of [png, jpeg]");
    }
    VidGenJobRequest video;
    std::string error;
    EXPECT_FALSE(assign_output_options(video, "webm", 10, error));
    EXPECT_EQ(error, "invalid output_format, must be one of [avi]");
    EXPECT_EQ(valid_vid_output_formats_message(), error);
    EXPECT_TRUE(assign_output_options(video, "AVI", 10, error));
    EXPECT_EQ(video_mime_type("avi"), "video/x-msvideo");
    EXPECT_EQ(video_mime_type("webm"), "video/webm");
    EXPECT_EQ(video_mime_type("webp"), "image/webp");

    // The short words cover the padding: one byte left over gives "==", two give "=". The last row
    // covers the two characters that are not letters or digits: fb ff bf splits into the six-bit
    // values 62, 63, 62, 63, which is "+/+/".
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [bytes, text] : vectors) {
        const std::string s(bytes);
        EXPECT_EQ(base64_encode(std::vector<uint8_t>(s.begin(), s.end())), text);
    }
}

// ---- limits, detail text and tuning helpers -------------------------------------------------

// The hires target keeps to the largest side the model's constraints allow,
// as the first pass does.
TEST(RequestLimits, HiresTargetsKeepToTheModelsLargestSide) {
    VxServer server(0, nullptr, nullptr);
    const json side      = {{"min", 32}, {"max", 64}};
    // The limit is looked up under current_model's name, so the name in the list and the one
    // assigned below must match. No model file is loaded for this.
    server.config_json   = {{"models", {{{"name", "m"}, {"constrains", {{"width", side}, {"height", side}}}}}}};
    server.current_model = "m";
    // The cases keep plain pointers into these strings through c_str(), so the strings are named
    // objects that outlive the loop; a temporary would leave the pointer dangling.
    const std::string refused = "hires target dimensions must not exceed 64 for this model: the hires pass would make ";
    // The 64 x 64 first pass at the default scale of 2 makes 128 x 128, twice the limit of 64.
    const std::string twice   = refused + "width 128 x height 128";
    const std::string from_65 = refused + "width 65 x height 65";
    const std::string largest = refused + "width 4096 x height 4096";
    using Edit = std::function<void(VXGenerationParams&)>;
    const struct Case {
        const char* name;
        Edit edit;
        const char* error; // "" passes
    } cases[] = {
        {"scale 1", [](VXGenerationParams& p) { p.hires_scale = 1.0f; }, ""},
        {"default scale 2", [](VXGenerationParams&) {}, twice.c_str()},
        {"target 64", [](VXGenerationParams& p) { p.hires_target_width = 64; }, ""},
        {"target height 65, width from it", [](VXGenerationParams& p) { p.hires_target_height = 65; },
         from_65.c_str()},
        {"target 4096", [](VXGenerationParams& p) { p.hires_target_width = p.hires_target_height = 4096; },
         largest.c_str()},
        {"hires off", [](VXGenerationParams& p) { p.hires_enabled = false, p.hires_target_width = 4096; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImgGenJobRequest request;
        request.params.width = request.params.height = 64;
        // Hires is switched on before the edit, so a case changes just what it is about and the
        // last one can turn it off again.
        request.params.hires_enabled = true;
        c.edit(request.params);
        std::string error;
        EXPECT_EQ(validate_server_img_gen_request(&server.runtime, request, error), *c.error == '\0');
        EXPECT_EQ(error, c.error);
    }
}

TEST(RequestLimits, SizesHiresAndDetailerArguments) {
    VxServer server(0, nullptr, nullptr);
    const std::string size_error = "generation dimensions must not exceed 4096";
    using Edit = std::function<void(ImgGenJobRequest&)>;
    const struct Case {
        const char* name;
        bool detector; // the server has a detection model
        Edit edit;
        const char* error; // "" passes
    } cases[] = {
        {"width 4096", false, [](ImgGenJobRequest& r) { r.params.width = 4096; }, ""},
        {"width 4097", false, [](ImgGenJobRequest& r) { r.params.width = 4097; }, "size: width is 4097"},
        {"height 5000", false, [](ImgGenJobRequest& r) { r.params.height = 5000; }, "size: height is 5000"},
        {"hires 2 x 2048", false,
         [](ImgGenJobRequest& r) { r.params.hires_enabled = true, r.params.width = 2048; }, ""},
        {"hires 2.5 x 2048", false,
         [](ImgGenJobRequest& r) { r.params.hires_enabled = true, r.params.width = 2048, r.params.hires_scale = 2.5f; },
         "size: the hires width is 2.5 x 2048 (hires.scale x width)"},
        {"hires default side 512 x 8", false,
         [](ImgGenJobRequest& r) { r.params.hires_enabled = true, r.params.hires_scale = 8.0f; }, ""},
        {"hires 512 x 8.01", false,
         [](ImgGenJobRequest& r) { r.params.hires_enabled = true, r.params.hires_scale = 8.01f; },
         "size: the hires width is 8.01 x 512 (hires.scale x width)"},
        {"hires infinite scale", false,
         [](ImgGenJobRequest& r) { r.params.hires_enabled = true, r.params.hires_scale = INFINITY; },
         "size: the hires width is inf x 512 (hires.scale x width)"},
        {"hires target 3000 skips the scale", false,
         [](ImgGenJobRequest& r) {
             // The scale alone would make 2.5 x 2048 = 5120 and be refused. The explicit target
             // width takes its place, and 3000 is within 4096.
             r.params.hires_enabled = true, r.params.width = 2048, r.params.hires_scale = 2.5f,
             r.params.hires_target_width = 3000;
         },
         ""},
        {"hires target 4097", false,
         [](ImgGenJobRequest& r) { r.params.hires_enabled = true, r.params.hires_target_height = 4097; },
         "size: hires.target_height is 4097"},
        {"hires off", false,
         [](ImgGenJobRequest& r) { r.params.hires_enabled = false, r.params.hires_target_width = 9999; }, ""},
        {"args unchecked without a detector", false,
         [](ImgGenJobRequest& r) { r.params.extra_ad_args = "steps=500"; }, ""},
        {"steps 0", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "steps=0"; }, ""},
        {"steps 100", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "steps=100"; }, ""},
        {"steps 101", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "confidence=0.3, steps=101"; },
         "ADetailer steps must be between 0 and 100"},
        {"Steps with blanks", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = " Steps \t= 101 "; },
         "ADetailer steps must be between 0 and 100"},
        {"inpaint_width not a number", true,
         [](ImgGenJobRequest& r) { r.params.extra_ad_args = "inpaint_width=wide"; },
         "ADetailer failed: invalid --extra-ad-args value 'inpaint_width=wide'"},
        {"inpaint_height empty", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "inpaint_height="; },
         "ADetailer failed: invalid --extra-ad-args value 'inpaint_height='"},
        {"input_size huge", true,
         [](ImgGenJobRequest& r) { r.params.extra_ad_args = "input_size=99999999999999999999"; },
         "ADetailer failed: invalid --extra-ad-args value 'input_size=99999999999999999999'"},
        {"input_size 4128", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "input_size=4128"; },
         "ADetailer input_size must be between 32 and 4096"},
        {"dilate_erode", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "dilate_erode=-300"; },
         "ADetailer dilate_erode must be between -256 and 256"},
        {"x_offset", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "x_offset=5000"; },
         "ADetailer x_offset must be between -4096 and 4096"},
        {"mask_blur", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "mask_blur=257"; },
         "ADetailer mask_blur must be between 0 and 256"},
        {"every key is bounded", true,
         [](ImgGenJobRequest& r) {
             // confidence=0 and nms=1 sit on their bounds and pass, as do the input size and
             // steps, so the one value out of range, max_detections, decides the message.
             r.params.extra_ad_args = "confidence=0,nms=1,max_detections=1000000,input_size=1024,steps=1";
         },
         "ADetailer max_detections must be between 1 and 1000"},
        {"confidence", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "confidence=2"; },
         "ADetailer confidence must be between 0 and 1"},
        {"a value that does not read", true,
         [](ImgGenJobRequest& r) { r.params.extra_ad_args = "confidence=abc,,novalue"; },
         "ADetailer failed: invalid --extra-ad-args value 'confidence=abc'"},
        {"an unknown key", true, [](ImgGenJobRequest& r) { r.params.extra_ad_args = "bogus=1"; },
         "ADetailer failed: unknown --extra-ad-args key 'bogus'"},
        {"a pass larger than 4096", true,
         [](ImgGenJobRequest& r) {
             ServerADetailerPass pass;
             // One above the limit of 4096. The steps=101 below would be refused with another
             // message if it were read, so the size message shows that the pass list was checked
             // instead.
             pass.width = 4097;
             r.adetailer_passes = {pass};
             r.params.extra_ad_args = "steps=101"; // the pass list replaces the request's own
         },
         "size: the detailer pass's width is 4097"},
        {"detailer switched off", true,
         [](ImgGenJobRequest& r) { r.adetailer = false, r.params.extra_ad_args = "steps=101"; }, ""},
        {"a request's own detection model selects nothing", false,
         [](ImgGenJobRequest& r) { r.params.ad_model_path = "face.pt"; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.gen_params.ad_model_path = c.detector ? "yolo.pt" : "";
        ImgGenJobRequest request;
        // The request begins with the server's detector, and the edit comes after it, so the last
        // case can name a model of its own while the server has none.
        request.params.ad_model_path = server.gen_params.ad_model_path;
        c.edit(request);
        std::string error;
        const bool ok = validate_server_img_gen_request(&server.runtime, request, error);
        // "size: ..." stands for the size message naming the side.
        const std::string error_text = c.error;
        // substr(4) drops "size" and keeps the colon: "size: width is 4097" becomes "generation
        // dimensions must not exceed 4096: width is 4097". Other texts are compared unchanged.
        const std::string expected   = error_text.compare(0, 6, "size: ") == 0 ? size_error + error_text.substr(4)
                                                                               : error_text;
        EXPECT_EQ(ok, expected.empty());
        EXPECT_EQ(error, expected);
    }

    // A detection model that does not load fails the passes with a log line.
    server.gen_params.ad_model_path = "yolo.pt";
    ImgGenJobRequest request;
    VXImageVec images;
    fe_test::FrontendLogCapture log;
    // The image list is empty and the call still fails: the detector is loaded before the images
    // are looked at.
    EXPECT_FALSE(apply_server_adetailer(&server.runtime, request, images));
    const std::vector<std::string> lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "vx_adetailer_create failed");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "failed to load ADetailer detector: 'yolo.pt'"), lines.end());
    // The path of the model that cannot load is still set, so success here means that the switch
    // is looked at before any loading.
    request.adetailer = false;
    EXPECT_TRUE(apply_server_adetailer(&server.runtime, request, images));
}

TEST(ServerHelpers, DetailTextUpscaleFactorAndTileSize) {
    VXGenerationParams params;
    // The text reads batch count, width x height, then steps. Sizes that were not set print as 0
    // and not as the 512 that the hires check assumes.
    EXPECT_EQ(VxServer::gen_detail(params), "1x[0x0;0]");
    params.batch_count                = 2;
    params.width                      = 1024;
    params.height                     = 768;
    params.sample_params.sample_steps = 8;
    EXPECT_EQ(VxServer::gen_detail(params), "2x[1024x768;8]");

    VxServer server(0, nullptr, nullptr);
    // A factor written as "x4", "2x" or "4X" in the file name is used. With both 2x and 4X present
    // the answer is 4, a name without a hint also gives 4, and an empty path, meaning no upscaler,
    // gives 1.
    const std::pair<const char*, int> names[] = {
        {"", 1},
        {"models/RealESRGAN_x4plus.pth", 4},
        {"models/2x_sharp.safetensors", 2},
        {"models/2x_and_4X.gguf", 4},
        {"models/upscaler.pth", 4},
    };
    for (const auto& [path, factor] : names) {
        server.ctx_params.esrgan_path = path;
        EXPECT_EQ(server.guess_upscale_factor(), factor) << path;
    }

    // The size is divided by 8 first: 512 gives 64, which comes back whole as a single tile.
    EXPECT_EQ(VxServer::tile_tune(512, 0.25), 64);
    // 1024 / 8 = 128 is split. Tiles of 52 that overlap by a quarter, 13, advance by 39, so three
    // of them reach 52 + 2 x 39 = 130 and cover the 128.
    EXPECT_EQ(VxServer::tile_tune(1024, 0.25), 52);
    EXPECT_EQ(VxServer::tile_tune(100, 0.5), 13); // ceil(12.5)
    // L = 256, o = 10: n = ceil(266 / 70) = 4, t = ceil(256 / 3.625) = 71 -> 72.
    EXPECT_EQ(VxServer::tile_tune(2048, 0.125), 72);
}

} // namespace
