// The PiD runner: its output against the torch reference (first reference
// latent only, sigma 0), the positional tables and their cache, the text
// cut, the refused inputs, and the registry record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/model_families.h"
#include "model/diffusion/pid/pid_fixture.h"
#include "registry/model_registry.h"
#include "support/capture.h"

namespace {

using pid_test::input;
using pid_test::reference;
using pid_test::SeededPid;
using pid_test::small_config;

// Gathers the four inputs as pointers, without copying the tensors. They must outlive the returned
// parameters, and a null pointer stands for an input that was not given.
DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* context,
                          const std::vector<vx::Tensor<float>>* refs) {
    DiffusionParams p;
    p.x           = x;
    p.timesteps   = t;
    p.context     = context;
    p.ref_latents = refs;
    return p;
}

TEST(PidRunner, MatchesTorchOnTheFirstReferenceLatentOnly) {
    SeededPid model(small_config());
    EXPECT_EQ(model.runner->get_desc(), "PiD");
    EXPECT_EQ(model.runner->config.lq_interval, 1); // detected back from the two gates
    const vx::Tensor<float> x       = input("pid.x", {10, 6, 3, 1});
    const vx::Tensor<float> t({1}, {0.37f});
    const vx::Tensor<float> context = input("pid.context", {24, 7, 1});
    const vx::Tensor<float> lq      = input("pid.lq", {2, 1, 4, 1});
    const std::vector<vx::Tensor<float>> refs = {lq, input("other", {2, 1, 4, 1})};
    // No sigma is passed in the parameters; the comparison with y_sigma0 below holds the runner to
    // sigma 0.
    const vx::Tensor<float> out = model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &context, &refs));
    ASSERT_EQ(out.shape(), x.shape());
    EXPECT_TRUE(vx_test::near(out.values(), reference("y_sigma0"), 1e-4));

    // A different second latent changes nothing, a different first one does.
    const std::vector<vx::Tensor<float>> second = {lq, input("another", {3, 2, 4, 1})};
    // The other second latent also has another size, 3 x 2 instead of 2 x 1, and the output must
    // still be equal bit for bit.
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &context, &second)).values(),
              out.values());
    // The same two latents in swapped order: this shows that the unchanged result above is not due
    // to the reference being ignored altogether.
    const std::vector<vx::Tensor<float>> first = {input("other", {2, 1, 4, 1}), lq};
    EXPECT_NE(model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &context, &first)).values(),
              out.values());

    // Flash attention (half-precision keys and values, the pixel blocks' scaled by 1/128).
    model.runner->set_flash_attention_enabled(true);
    const vx::Tensor<float> flash =
        model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &context, &refs));
    EXPECT_TRUE(vx_test::near(flash.values(), reference("y_sigma0"), 1e-2));
}

TEST(PidRunner, TablesAreCachedPerSizeAndTextLength) {
    // 300 text rows as in the real network; the rest small.
    Pid::PixelDiTConfig c = small_config();
    c.max_text_tokens     = 300;
    SeededPid model(c);
    Pid::PiDRunner& r = *model.runner;
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> x   = input("pid.x", {10, 6, 3, 1});
    const vx::Tensor<float> big = input("pid.x", {20, 9, 3, 1});
    const std::vector<vx::Tensor<float>> refs = {input("pid.lq", {2, 1, 4, 1})};
    const vx::Tensor<float> prompt   = input("prompt", {24, 7, 1});
    const vx::Tensor<float> negative = input("negative", {24, 4, 1});
    const vx::Tensor<float> long_text = input("long", {24, 500, 1});
    // Image and text vary per call, while timestep and reference stay fixed, so a rebuilt table
    // can only be due to one of those two.
    auto run = [&](const vx::Tensor<float>& image, const vx::Tensor<float>& text) {
        const vx::Tensor<float> out = r.compute(vx_test::kComputeThreads, params_of(&image, &t, &text, &refs));
        EXPECT_EQ(out.shape(), image.shape());
    };
    // The row count is the fourth dimension of the cached [2, 2, 8, rows] table. The -1 covers a
    // cache without an entry, where front() would be undefined.
    auto txt_rows = [&] {
        const auto& entries = r.pe_cache.entries["pid.pos_txt"];
        return entries.empty() ? int64_t{-1} : entries.front().value.shape()[3];
    };
    const std::vector<const char*> names = {"pid.pos_img", "pid.pos_txt", "pid.pixel_pos", "pid.pixel_pos_comp"};
    // Counts come back in the order of names: image, text, pixel position, pixel attention.
    // Looking up a table that was never built yields 0.
    auto builds = [&] {
        std::vector<int> n;
        for (const char* name : names) {
            n.push_back(r.table_builds[name]);
        }
        return n;
    };

    // The second identical call must be served from the cache, leaving each count at 1.
    run(x, prompt);
    run(x, prompt);
    EXPECT_EQ(builds(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(txt_rows(), 7);
    // A prompt and a negative prompt of other lengths: only the text table follows.
    run(x, negative);
    // Going back to the first prompt builds again, since a table keeps just its latest entry:
    // lengths 7, 4, 7, 4 make four builds.
    run(x, prompt);
    run(x, negative);
    EXPECT_EQ(builds(), (std::vector<int>{1, 4, 1, 1}));
    EXPECT_EQ(txt_rows(), 4);
    // Text past the table is cut to its 300 rows.
    run(x, long_text);
    // min(500, 300) = 300 rows, and the fifth build of the text table.
    EXPECT_EQ(txt_rows(), 300);
    // Another image size: the three image tables, for the padded 20 x 12 image (5 x 3 patches).
    run(big, long_text);
    // The text count stays at 5 because the long text is used again at the same length; the other
    // three go from 1 to 2.
    EXPECT_EQ(builds(), (std::vector<int>{2, 5, 2, 2}));
    EXPECT_EQ(r.pe_cache.entries["pid.pos_img"].front().value.shape(), (vx::TensorShape{2, 2, 8, 15}));
    // One row per pixel of the padded image, 20 x 12 = 240, while the two rotary tables have one
    // per patch, 5 x 3 = 15.
    EXPECT_EQ(r.pe_cache.entries["pid.pixel_pos"].front().value.shape(), (vx::TensorShape{4, 240, 1}));
    EXPECT_EQ(r.pe_cache.entries["pid.pixel_pos_comp"].front().value.shape(), (vx::TensorShape{2, 2, 8, 15}));
    for (const char* name : names) {
        // After several builds each table still has a single entry: a new one replaces the old, so
        // changing sizes does not make the cache grow.
        EXPECT_EQ(r.pe_cache.entries[name].size(), 1u) << name;
    }
}

TEST(PidRunner, RefusedInputsGiveAnEmptyResult) {
    SeededPid model(small_config());
    const vx::Tensor<float> x       = input("pid.x", {10, 6, 3, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> context = input("pid.context", {24, 7, 1});
    const std::vector<vx::Tensor<float>> refs = {input("pid.lq", {2, 1, 4, 1})};
    const std::vector<vx::Tensor<float>> none;
    const std::vector<vx::Tensor<float>> wrong_lq = {input("pid.lq", {2, 1, 16, 1})};
    const vx::Tensor<float> grey    = input("pid.x", {10, 6, 1, 1});
    const vx::Tensor<float> batch   = input("pid.x", {10, 6, 3, 2});
    const vx::Tensor<float> narrow  = input("pid.context", {16, 7, 1});
    const vx::Tensor<float> two_t({2}, {0.5f, 0.5f});
    const std::string needs = "PiD requires the noisy image, timesteps, text features and a reference latent";
    // One refused call: the parameters to pass and the text that the log must contain exactly
    // once.
    struct Case {
        const char*     what;
        DiffusionParams params;
        std::string     message;
    };
    // Each row spoils one input and leaves the others valid, so the message can be traced to that
    // input. The parameters point at the tensors declared above, which have to stay in scope until
    // the loop ends.
    const Case cases[] = {
        {"no image", params_of(nullptr, &t, &context, &refs), needs},
        {"no timestep", params_of(&x, nullptr, &context, &refs), needs},
        {"no text", params_of(&x, &t, nullptr, &refs), needs},
        {"no reference list", params_of(&x, &t, &context, nullptr), needs},
        {"an empty reference list", params_of(&x, &t, &context, &none), needs},
        {"a one-channel image", params_of(&grey, &t, &context, &refs), "expects an image [W, H, 3, 1]"},
        {"two images", params_of(&batch, &t, &context, &refs), "expects an image [W, H, 3, 1]"},
        {"two timesteps", params_of(&x, &two_t, &context, &refs), "expects one timestep"},
        {"narrow text", params_of(&x, &t, &narrow, &refs), "expects text features [24, n, 1]"},
        {"a latent of other channels", params_of(&x, &t, &context, &wrong_lq),
         "expects a reference latent [w, h, 4, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so messages of earlier cases do not enter the count.
        vx_test::LogCapture log;
        // A refusal is reported through an empty tensor and the log, so a caller has to check the
        // result before using it.
        EXPECT_TRUE(model.runner->compute(vx_test::kComputeThreads, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // This has to follow all refused calls and come before any successful one, because building a
    // table adds its name to the map.
    EXPECT_TRUE(model.runner->table_builds.empty()); // no graph was built
    // The two shapes differ only in the channel count, 3 against 4. A size of 1000 x 600 need not
    // be a multiple of the patch size, as the network pads it.
    EXPECT_EQ(model.runner->latent_error({1000, 600, 3, 1}), "");
    EXPECT_NE(model.runner->latent_error({1000, 600, 4, 1}), "");
}

TEST(PidFamily, Record) {
    const ModelDefinition* record = find_model_definition(VERSION_PID);
    // ASSERT rather than EXPECT, because the lines below dereference the record.
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "PiD");
    // Compares function addresses: the record must refer to this very builder.
    EXPECT_EQ(record->build, &build_pid);
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_FALSE(record->traits.pixel_space()); // a real autoencoder encodes the reference
    EXPECT_EQ(record->build_autoencoder, &build_kl_autoencoder);
    EXPECT_TRUE(record->traits.vae_format_override());
    EXPECT_EQ(record->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(record->default_flow_shift, 1.5f);
    EXPECT_EQ(record->default_sample_method, VX_SAMPLE_METHOD_LCM);
    EXPECT_EQ(record->default_scheduler, VX_SCHEDULER_DISCRETE);
    // Factor 1 and three channels go together: the network works at image resolution on the [W, H,
    // 3, 1] image itself, and the autoencoder's latent enters only as the reference.
    EXPECT_EQ(record->diffusion_model_down_factor, 1);
    EXPECT_EQ(record->latent_channels, 3);
    EXPECT_EQ(record->image_channels, 3);
}

} // namespace
