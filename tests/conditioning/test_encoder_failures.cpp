// An encoder graph that cannot run (here: every buffer allocation of its
// device fails) ends the conditioning with one error line and an empty
// record; once memory is available again the same conditioner encodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioning/encoder_fixture.h"
#include "conditioning/flux/flux_conditioner.h"
#include "conditioning/minit2i/minit2i_conditioner.h"
#include "conditioning/sd3/sd3_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "support/capture.h"
#include "support/simulated_device.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using namespace cond_test;

// One simulated device for all cases, made on first use. The failure hook is set on a device, so
// it has to be the same one the back-end was initialised from.
ggml_backend_dev_t device() {
    static ggml_backend_dev_t dev = [] {
        vx_test::SimulatedDeviceConfig config;
        config.name = "CondGpu0";
        return vx_test::make_simulated_device(config);
    }();
    return dev;
}

ggml_backend_t backend() {
    static ggml_backend_t be = ggml_backend_dev_init(device(), nullptr);
    return be;
}

// For each (encoders, expected error line): a conditioner over those
// encoders fails orderly while allocations fail, and encodes afterwards.
template <typename Cond, typename Make, typename Runners>
void expect_orderly_failures(const std::vector<std::pair<unsigned, std::string>>& cases, Make make, Runners runners) {
    for (const auto& [encoders, line] : cases) {
        // Built before the failures are switched on, so that they hit the encoding run and not
        // this constructor. The init-capture copies `encoders` because a structured binding cannot
        // be captured portably by name before C++20.
        Loaded<Cond> loaded(
            backend(), [&, encoders = encoders](auto manager) { return make(encoders, manager); }, runners);
        {
            // Lives for this block only, so the count below covers the failing run and not the
            // later successful one.
            vx_test::LogCapture log;
            // The predicate ignores its argument and returns true, so it refuses allocations of
            // whatever size.
            vx_test::set_simulated_allocation_failure(device(), [](size_t) { return true; });
            const VXCondition failed = loaded.run("a cat");
            // Has to come before the second run. The device is shared, so a hook left in place
            // would also fail every later case.
            vx_test::set_simulated_allocation_failure(device(), nullptr);
            EXPECT_TRUE(failed.empty()) << line;
            // Exactly one line: the failure is neither swallowed nor reported again further up.
            EXPECT_EQ(log.count(line), 1u) << line;
        }
        // Runs the same object again without rebuilding it, so state left over from the failed run
        // would show here.
        EXPECT_FALSE(loaded.run("a cat").empty()) << line;
    }
}

TEST(EncoderConditionerFailures, FailedAllocationGivesAnEmptyRecord) {
    const TokenizerConfig tokenizers;
    expect_orderly_failures<T5CLIPEmbedder>(
        {{kT5, "T5 encoding failed at chunk 1/1"}},
        [&](unsigned encoders, auto manager) {
            return std::make_unique<T5CLIPEmbedder>(backend(), catalogue(encoders), true, 0, false, manager, nullptr,
                                                    t5_description());
        },
        [](T5CLIPEmbedder& c) { return std::vector<GGMLRunner*>{c.t5_.get()}; });
    // Each case selects a single encoder, so the error line can only come from that one. The
    // runner list stays the same for both cases.
    expect_orderly_failures<FluxCLIPEmbedder>(
        {{kT5, "Flux T5 encoding failed at chunk 1/1"}, {kClipL, "Flux CLIP-L encoding failed"}},
        [&](unsigned encoders, auto manager) {
            return std::make_unique<FluxCLIPEmbedder>(backend(), catalogue(encoders), manager, tokenizers, 1,
                                                      t5_description());
        },
        [](FluxCLIPEmbedder& c) { return std::vector<GGMLRunner*>{c.clip_l_.get(), c.t5_.get()}; });
    // "a cat" fits in one chunk, hence the "1/1" in both lines. The Flux CLIP-L and MiniT2I lines
    // carry no chunk count.
    expect_orderly_failures<SD3CLIPEmbedder>(
        {{kT5, "SD3 T5 encoding failed at chunk 1/1"}, {kClipL, "SD3 CLIP-L encoding failed at chunk 1/1"}},
        [&](unsigned encoders, auto manager) {
            return std::make_unique<SD3CLIPEmbedder>(backend(), catalogue(encoders), manager, tokenizers, 1,
                                                     t5_description());
        },
        [](SD3CLIPEmbedder& c) { return std::vector<GGMLRunner*>{c.clip_l_.get(), c.clip_g_.get(), c.t5_.get()}; });
    expect_orderly_failures<MiniT2IConditioner>(
        {{kT5, "MiniT2I T5 encoding failed"}},
        [&](unsigned encoders, auto manager) {
            return std::make_unique<MiniT2IConditioner>(backend(), catalogue(encoders), manager, t5_description());
        },
        [](MiniT2IConditioner& c) { return std::vector<GGMLRunner*>{c.t5_.get()}; });
}

} // namespace
