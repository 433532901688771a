/*
 * These tests drive a generation context without any model file and look at its inner state
 * through EngineInternals. They follow it from construction through init, which rejects bad
 * settings before it creates the thread pool, to the scopes that reserve the context for one
 * operation at a time. Because no model is configured, init is expected to fail in the end, and
 * the tests read how far it came from what it left behind. Some state is global, namely the record
 * the progress printers write to and the installed parallel executor, so several tests check that
 * it is restored or detached. The cancel flag is the part exercised by several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/callbacks.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/rng_mt19937.h"
#include "runtime/rng_philox.h"
#include "runtime/rng_std_default.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using vx_test::LogCapture;
using vx_test::StdoutCapture;

namespace {

// The arguments follow the order stage, done, total, step, steps. ASSERT_NE needs a void function
// and leaves only this helper, so the calling test continues after a null record.
void expect_record(const vx_progress_t* p, int32_t stage, int32_t done, int32_t total, int32_t step, int32_t steps) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->stage, stage);
    EXPECT_EQ(p->done, done);
    EXPECT_EQ(p->total, total);
    EXPECT_EQ(p->step, step);
    EXPECT_EQ(p->steps, steps);
}

TEST(EngineContext, FreshContextProgressRecord) {
    // A null context yields a null record instead of an error.
    EXPECT_EQ(vx_get_progress(nullptr), nullptr);
    vx_set_stage(nullptr, VX_STAGE_DIFF, 3); // no effect, no crash

    VeltrixGGML context;
    expect_record(vx_get_progress(&context), VX_STAGE_INIT, 0, 1, 0, 1);
    EXPECT_EQ(context.get_cancel_flag(), VX_CANCEL_NONE);

    // The progress printers write their steps into the newest context's record.
    {
        StdoutCapture out;
        // The printer's 2 of 5 lands in step and steps, while stage, done and total keep their
        // values from construction.
        pretty_progress(2, 5, 0.1f);
    }
    expect_record(&EngineInternals::progress(context).progress, VX_STAGE_INIT, 0, 1, 2, 5);

    // Entering a stage with 4 blocks and finishing one gives done 1 of 4. The 2 of 5 left by the
    // printer must be gone as well, so step and steps are expected back at 0 of 1.
    vx_set_stage(&context, VX_STAGE_VAE, 4);
    EngineInternals::progress(context).progress_block_done();
    expect_record(vx_get_progress(&context), VX_STAGE_VAE, 1, 4, 0, 1);
}

// The printers reach the record through a global pointer, which the context has to withdraw when
// it is destroyed. There is no expectation to compare: a failure shows as a crash or as a memory
// checker's report.
TEST(EngineContext, DestructionDetachesTheProgressPrinters) {
    vx_progress_t* record = nullptr;
    {
        auto context = std::make_unique<VeltrixGGML>();
        // The raw address is kept past the context's life but is not dereferenced afterwards.
        record       = &EngineInternals::progress(*context).progress;
    }
    // A dangling record pointer would be written here.
    StdoutCapture out;
    pretty_progress(1, 2, 0.1f);
    (void)record;
}

// One row of the init table: a change to an otherwise default configuration, and a part of the log
// text that must appear if the change is refused.
struct InitCase {
    const char* name;
    std::function<void(vx::ContextConfig&)> change;
    const char* error; // null: the configuration checks pass
};

TEST(EngineContext, InitValidation) {
    // 1e-40 is positive and finite but lies below the smallest normal float, about 1.18e-38, so it
    // tests that positive alone is not enough.
    const float subnormal = 1e-40f;
    const InitCase cases[] = {
        {"unknown weight type", [](vx::ContextConfig& c) { c.wtype = static_cast<vx_type_t>(46); },
         "weight type NONE is not supported by this ggml build"},
        {"keep stored types", [](vx::ContextConfig& c) { c.wtype = VX_TYPE_COUNT; }, nullptr},
        {"negative linear scale", [](vx::ContextConfig& c) { c.linear_scale = -1.0f; },
         "scale overrides must be finite positive values, or 0 to keep model defaults"},
        {"subnormal linear scale", [=](vx::ContextConfig& c) { c.linear_scale = subnormal; },
         "scale overrides must be finite positive values"},
        {"infinite attention scale",
         [](vx::ContextConfig& c) { c.attn_scale = std::numeric_limits<float>::infinity(); },
         "scale overrides must be finite positive values"},
        {"NaN attention scale", [](vx::ContextConfig& c) { c.attn_scale = NAN; },
         "scale overrides must be finite positive values"},
        {"zero and negative zero scales",
         [](vx::ContextConfig& c) {
             // Zero means that the model default is kept. Negative zero compares equal to zero, so
             // it must not be caught as a negative scale.
             c.linear_scale = 0.0f;
             c.attn_scale   = -0.0f;
         },
         nullptr},
        {"positive scales",
         [](vx::ContextConfig& c) {
             c.linear_scale = 0.5f;
             c.attn_scale   = 2.0f;
         },
         nullptr},
        {"negative conditioning cache", [](vx::ContextConfig& c) { c.conditioning_cache_size = -1; },
         "conditioning_cache_size must be non-negative"},
        {"conditioning cache off", [](vx::ContextConfig& c) { c.conditioning_cache_size = 0; }, nullptr},
        {"bad flash attention mode", [](vx::ContextConfig& c) { c.flash_attn_mode = "sometimes"; },
         "invalid flash_attn_mode 'sometimes': "},
        {"bad direct convolution mode", [](vx::ContextConfig& c) { c.conv_direct_mode = "vae=maybe"; },
         "invalid conv_direct_mode 'vae=maybe': "},
        {"valid per-module modes",
         [](vx::ContextConfig& c) {
             // A bare mode applies to the modules in general and a module=mode entry overrides it
             // for one of them.
             c.flash_attn_mode  = "off,diffusion=on";
             c.conv_direct_mode = "auto";
         },
         nullptr},
    };
    for (const InitCase& c : cases) {
        vx::ContextConfig config;
        // Set before the case's change, so that a case could still choose another thread count;
        // one thread keeps the pool small.
        config.n_threads = 1;
        c.change(config);
        VeltrixGGML context;
        LogCapture log;
        // No model file is configured, so even a valid configuration fails
        // once the files are read; the thread pool shows the checks passed.
        EXPECT_FALSE(context.init(config)) << c.name;
        if (c.error != nullptr) {
            EXPECT_EQ(log.count(c.error), 1u) << c.name;
            // The missing pool proves that the refusal came before any thread was started, and the
            // untouched progress record below confirms the early exit.
            EXPECT_EQ(EngineInternals::compute(context).executor, nullptr) << c.name;
            expect_record(&EngineInternals::progress(context).progress, VX_STAGE_INIT, 0, 1, 0, 1);
        } else {
            // The valid scale cases would pass unnoticed if init only warned about them, so the
            // log must not mention the scales at all.
            EXPECT_EQ(log.count("scale overrides"), 0u) << c.name;
            EXPECT_NE(EngineInternals::compute(context).executor, nullptr) << c.name;
        }
    }
}

TEST(EngineContext, InitReportsABadVramBudget) {
    vx::ContextConfig config;
    config.max_vram = "lots";
    VeltrixGGML context;
    LogCapture log;
    EXPECT_FALSE(context.init(config));
    EXPECT_EQ(EngineInternals::runners(context).model_manager, nullptr); // stopped before the model manager
    // The message has to quote the rejected text; more than one line may do so.
    EXPECT_GE(log.count("lots"), 1u);
}

TEST(EngineContext, ThreadCountBelowOneUsesThePhysicalCores) {
    // 0 and -3 fall back to the physical cores, while 3 is used as it stands.
    for (int configured : {0, -3, 3}) {
        vx::ContextConfig config;
        config.n_threads = configured;
        VeltrixGGML context;
        LogCapture log;
        // The result is ignored, since init fails for lack of a model; the pool has been created
        // by then.
        context.init(config);
        ASSERT_NE(EngineInternals::compute(context).executor, nullptr);
        // The configured number is stored unchanged, so -3 stays -3 here. Only the pool holds the
        // resolved count, and code that needs the real number of threads must ask the executor.
        EXPECT_EQ(EngineInternals::compute(context).n_threads, configured);
        EXPECT_EQ(EngineInternals::compute(context).executor->threads(),
                  configured < 1 ? vx_get_num_physical_cores() : configured);
        // init installs the pool only while it runs.
        EXPECT_EQ(vx::parallel_detail::executor, nullptr);
    }
}

// The settings are copied before the model files are read, which is why they can be checked after
// an init that fails.
TEST(EngineContext, InitCopiesSettingsAndSizesCaches) {
    vx::ContextConfig config;
    config.n_threads               = 1;
    config.conditioning_cache_size = 2;
    // A negative size is not refused for this cache but treated as 0, unlike
    // conditioning_cache_size, where -1 makes init fail.
    config.ipa_cache_size          = -5;
    config.params_backend          = "cpu";
    config.enable_mmap             = true;
    VeltrixGGML context;
    LogCapture log;
    context.init(config);
    EXPECT_EQ(EngineInternals::conditioning(context).conditioning_cache->capacity(), 2u);
    EXPECT_EQ(EngineInternals::conditioning(context).ipa_cache.get_size(), 0);
    EXPECT_EQ(EngineInternals::compute(context).params_backend_spec, "cpu");
    EXPECT_FALSE(EngineInternals::compute(context).auto_fit_active); // a weight assignment switches fitting off
    EXPECT_TRUE(EngineInternals::compute(context).enable_mmap);
    ASSERT_NE(EngineInternals::runners(context).model_manager, nullptr);
    EXPECT_TRUE(EngineInternals::runners(context).model_manager->enable_mmap);
}

// The sampler shares the noise generator when its type is left at the count value or equals the
// noise type; otherwise it gets its own. Sharing matters because draws for one purpose then
// advance the sequence of the other.
TEST(EngineContext, GeneratorsPerType) {
    struct Case {
        vx_rng_type_t noise, sampler;
        bool shared;
    };
    const Case cases[] = {
        {VX_RNG_CUDA, VX_RNG_TYPE_COUNT, true},     {VX_RNG_CPU, VX_RNG_CPU, true},
        {VX_RNG_STD_DEFAULT, VX_RNG_CPU, false},    {VX_RNG_CPU, VX_RNG_CUDA, false},
        {VX_RNG_TYPE_COUNT, VX_RNG_STD_DEFAULT, false},
    };
    for (const Case& c : cases) {
        vx::ContextConfig config;
        config.n_threads        = 1;
        config.rng_type         = c.noise;
        config.sampler_rng_type = c.sampler;
        VeltrixGGML context;
        LogCapture log;
        context.init(config);
        ASSERT_NE(EngineInternals::denoising(context).rng, nullptr);
        ASSERT_NE(EngineInternals::denoising(context).sampler_rng, nullptr);
        // This compares the pointers, so two separate generators of the same class would not count
        // as shared.
        EXPECT_EQ(EngineInternals::denoising(context).rng == EngineInternals::denoising(context).sampler_rng, c.shared)
            << c.noise << "/" << c.sampler;
        // A shared generator is checked against the noise type, because the sampler's own type may
        // be the count value, which names no generator.
        for (const auto& [type, generator] :
             {std::pair{c.noise, EngineInternals::denoising(context).rng.get()},
              std::pair{c.shared ? c.noise : c.sampler, EngineInternals::denoising(context).sampler_rng.get()}}) {
            const bool mt = dynamic_cast<MT19937RNG*>(generator) != nullptr;
            const bool sd = dynamic_cast<STDDefaultRNG*>(generator) != nullptr;
            const bool ph = dynamic_cast<PhiloxRNG*>(generator) != nullptr;
            EXPECT_EQ(mt, type == VX_RNG_CPU);
            EXPECT_EQ(sd, type == VX_RNG_STD_DEFAULT);
            // Philox is also the fallback: a noise type of VX_RNG_TYPE_COUNT, as in the last case,
            // must produce it.
            EXPECT_EQ(ph, type != VX_RNG_CPU && type != VX_RNG_STD_DEFAULT);
        }
    }
}

// A scope must take the lock, mark the context as executing, install its pool and undo all of this
// at its end. A second attempt has to be refused both from the same thread, where the recursive
// lock alone would let it in, and from another one.
TEST(EngineContext, ScopeReEntryAndBusyStatus) {
    VeltrixGGML context;
    // This pool plays the part of an executor that was already installed by surrounding code, so
    // the test can tell restoring from clearing.
    vx::ParallelExecutor pool(2);
    EngineInternals::compute(context).executor = std::make_unique<vx::ParallelExecutor>(2);
    struct Seen {
        std::vector<std::string> stages;
        int32_t pass = -1;
    } seen;
    // The lambda captures nothing and reaches the test's record through the user data pointer.
    EngineInternals::progress(context).progress_callback = [](const vx_generation_progress_t* p, void* data) {
        auto* s = static_cast<Seen*>(data);
        // Joined with bars, a report with stage "preparing" and empty detail and unit reads
        // "preparing||".
        s->stages.emplace_back(std::string(p->stage) + "|" + p->detail + "|" + p->unit);
        s->pass = p->pass;
        EXPECT_EQ(p->step, 0);
        EXPECT_EQ(p->total, 0);
    };
    EngineInternals::progress(context).progress_user_data = &seen;
    // The index set here must come back as the pass number in the report.
    EngineInternals::progress(context).progress_index     = 4;

    vx::parallel_detail::executor = &pool;
    LogCapture log;
    {
        VeltrixGGML::ExecutionScope first(&context);
        EXPECT_TRUE(first.locked());
        EXPECT_TRUE(first.marked_executing());
        EXPECT_TRUE(EngineInternals::progress(context).executing);
        EXPECT_EQ(vx::parallel_detail::executor, EngineInternals::compute(context).executor.get());
        // The context has no model: its sources cannot be refreshed. That is a
        // failed refresh (status 7), not a busy context.
        EXPECT_FALSE(first.ok());
        EXPECT_EQ(first.status(), VX_STATUS_INIT_FAILED);

        // Same thread: the recursive lock succeeds, the executing flag refuses.
        {
            VeltrixGGML::ExecutionScope second(&context);
            EXPECT_TRUE(second.locked());
            EXPECT_FALSE(second.marked_executing());
            EXPECT_FALSE(second.ok());
            EXPECT_EQ(second.status(), VX_STATUS_BUSY);
            VeltrixGGML::ContextOperation operation(&context);
            EXPECT_FALSE(operation.acquired());
        }
        EXPECT_TRUE(EngineInternals::progress(context).executing); // the refused scopes changed nothing

        // Another thread: the lock itself fails.
        std::thread other([&] {
            VeltrixGGML::ExecutionScope scope(&context);
            EXPECT_FALSE(scope.locked());
            EXPECT_EQ(scope.status(), VX_STATUS_BUSY);
            VeltrixGGML::ContextOperation operation(&context);
            EXPECT_FALSE(operation.acquired());
        });
        // Joined inside the block, while the first scope still holds the context; later the other
        // thread could get the lock.
        other.join();
    }
    EXPECT_FALSE(EngineInternals::progress(context).executing);
    // The earlier pool is put back, not null.
    EXPECT_EQ(vx::parallel_detail::executor, &pool);
    // The global must be cleared before the local pool goes out of scope, or later code would find
    // a dangling pointer.
    vx::parallel_detail::executor = nullptr;
    // Exactly one report is expected: the refused scopes and operations must not announce a stage.
    EXPECT_EQ(seen.stages, std::vector<std::string>{"preparing||"});
    EXPECT_EQ(seen.pass, 4);

    // Released: another thread can take the context now.
    std::thread after([&] {
        VeltrixGGML::ContextOperation operation(&context);
        EXPECT_TRUE(operation.acquired());
        EXPECT_TRUE(EngineInternals::progress(context).executing);
    });
    after.join();
    EXPECT_FALSE(EngineInternals::progress(context).executing);
}

TEST(EngineContext, CancelFlagAcrossThreads) {
    VeltrixGGML context;
    EXPECT_EQ(context.get_cancel_flag(), VX_CANCEL_NONE);

    // A generating thread polls at its checkpoints while other threads cancel.
    std::atomic<bool> started{false};
    std::thread generation([&] {
        // The reset has to come before started is set. In the other order it could wipe out a
        // request that had already arrived, and the loop below would not end.
        EngineInternals::progress(context).reset_cancel_flag();
        started.store(true);
        while (context.get_cancel_flag() == VX_CANCEL_NONE) {
            std::this_thread::yield();
        }
    });
    while (!started.load()) {
        std::this_thread::yield();
    }
    std::vector<std::thread> cancellers;
    for (vx_cancel_mode_t mode : {VX_CANCEL_KEEP_COMPLETED, VX_CANCEL_ALL}) {
        // The mode is captured by value, since the loop variable is gone by the time the thread
        // may read it.
        cancellers.emplace_back([&context, mode] { context.set_cancel_flag(mode); });
    }
    for (auto& t : cancellers) {
        t.join();
    }
    generation.join();
    const vx_cancel_mode_t seen = context.get_cancel_flag();
    // The two requests race, so either mode may be the last one written; the test only rules out
    // that both are lost.
    EXPECT_TRUE(seen == VX_CANCEL_ALL || seen == VX_CANCEL_KEEP_COMPLETED);
    EngineInternals::progress(context).reset_cancel_flag();
    EXPECT_EQ(context.get_cancel_flag(), VX_CANCEL_NONE);
}

} // namespace
