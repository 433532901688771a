// The Qwen-Image 2.1 runner's prefix-cache protocol around its evaluation,
// with faults injected into the evaluation (flash attention refused, out of
// memory, a fill that stores nothing): which cache records the evaluations
// get within a sampling run and in the next one, and the lines logged; and
// the cache types the model arguments accept.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "model/diffusion/qwen_image/qwen_image_2_1/qwen_image_21_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"

namespace {

using namespace qwen21_test;
using QwenImage::QwenImage21PrefixCache;

// Each value is acted out in evaluate() below. Two of them return an empty tensor and differ only
// in the runner member they set, StoresNothing still gives a real result, and None passes the call
// through unchanged.
enum class Fault { None, FlashRefused, OutOfMemory, StoresNothing };

// Records every evaluation's cache record and runs the next queued fault.
class FaultyRunner : public QwenImage::QwenImage21Runner {
public:
    using QwenImage::QwenImage21Runner::QwenImage21Runner;

    // One entry is taken from the front by each call of evaluate(). Once the queue is empty the
    // calls run for real, so a case lists only the attempts that are meant to fail.
    std::deque<Fault> faults;
    // The records in call order, failed attempts included. It grows until a test clears it, which
    // is why the tests clear it before the next evaluation they want to look at alone.
    std::vector<QwenImage21PrefixCache> calls;

protected:
    // compute() reaches this through the virtual call, once for each attempt, so the runner's own
    // retry logic stays in use and only the outcome of an attempt is replaced.
    vx::Tensor<float> evaluate(const QwenImage21PrefixCache& state, int n_threads, const vx::Tensor<float>& x,
                               const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                               const std::vector<vx::Tensor<float>>& refs) override {
        // Recorded before the fault acts, so that a failed attempt still counts and the retries
        // can be checked by their number and order.
        calls.push_back(state);
        const Fault fault = faults.empty() ? Fault::None : faults.front();
        if (!faults.empty()) {
            faults.pop_front();
        }
        switch (fault) {
            case Fault::FlashRefused:
                // The empty result alone does not say why the evaluation failed. This flag makes
                // compute() retry with F32, where the status set in the next case makes it retry
                // without the cache.
                flash_ok_ = false;
                return {};
            case Fault::OutOfMemory:
                last_compute_status_ = -2;
                return {};
            case Fault::StoresNothing:
                // The real evaluation gets a default record in place of the one asked for, so
                // compute() receives a valid result while nothing is stored under the key. The
                // recorded call still shows the fill that was requested.
                return QwenImage21Runner::evaluate(QwenImage21PrefixCache{}, n_threads, x, timesteps, context, refs);
            case Fault::None:
                break;
        }
        return QwenImage21Runner::evaluate(state, n_threads, x, timesteps, context, refs);
    }
};

// (mode, type) of a cache record, "-" for its key when it has none.
std::string describe(const QwenImage21PrefixCache& s) {
    // The type is left out when the mode is 0, since it has no meaning without a cache. A fill for
    // slot 1 reads "1 f16 " followed by kKey, and an evaluation without caching reads "0 - -".
    return std::to_string(s.mode) + " " + (s.mode == 0 ? "-" : ggml_type_name(s.type)) + " " +
           (s.key.empty() ? "-" : s.key);
}

// The key of slot 1. The slot number is part of it, so slot 2 gets ".prefix.2." at the same place.
const std::string kKey = "qwen_image_2_1.prefix.1.circular.00";
const std::string kFlashLine =
    "Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run";
const std::string kMemoryLine =
    "Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this sampling run";
const std::string kIncompleteLine = "Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run";

// Each case goes through three stages on one runner: an evaluation with the faults queued, a
// second one in the same sampling run that shows what the run remembers, and two more after
// runner_end() that show it has been forgotten.
TEST(QwenImage21Protocol, FaultsInTheEvaluationAndTheRunsAfterThem) {
    struct Case {
        const char* what;
        std::vector<Fault> faults;                    // of the first evaluation's calls
        bool result;                                  // the first evaluation gives a result
        std::vector<std::string> first;               // its calls
        std::string second;                           // the second evaluation of the run ("" none)
        std::vector<std::pair<std::string, int>> log; // lines of the first evaluation
    };
    // The leading digit is the record's mode: 1 fills the cache, 2 reuses it and 0 does without
    // it.
    const std::string fill16 = "1 f16 " + kKey, fill32 = "1 f32 " + kKey, reuse16 = "2 f16 " + kKey,
                      reuse32 = "2 f32 " + kKey, off = "0 - -";
    // With FlashRefused and OutOfMemory queued, the F16 fill is refused, the F32 fill runs out of
    // memory, and the third attempt finds the queue empty and succeeds without the cache. A count
    // of 0 in the log column means that the line must not appear.
    const Case cases[] = {
        {"fill then reuse", {}, true, {fill16}, reuse16,
         {{"Qwen Image 2.1: cached prefix 1 (11 tokens, f16)", 1}, {kFlashLine, 0}, {kMemoryLine, 0}}},
        {"flash attention refused: one F32 retry, F32 for the run", {Fault::FlashRefused}, true, {fill16, fill32},
         reuse32, {{kFlashLine, 1}, {"Qwen Image 2.1: cached prefix 1 (11 tokens, f32)", 1}}},
        {"out of memory: retried once without the cache, no cache for the run", {Fault::OutOfMemory}, true,
         {fill16, off}, off, {{kMemoryLine, 1}, {kIncompleteLine, 0}}},
        {"the F32 retry out of memory too", {Fault::FlashRefused, Fault::OutOfMemory}, true, {fill16, fill32, off},
         off, {{kFlashLine, 1}, {kMemoryLine, 1}}},
        // (a failed evaluation ends the generation: no second one)
        {"out of memory twice: no third attempt", {Fault::OutOfMemory, Fault::OutOfMemory}, false, {fill16, off},
         "", {{kMemoryLine, 1}}},
        {"a fill that stores nothing turns the cache off for the run", {Fault::StoresNothing}, true, {fill16}, off,
         {{kIncompleteLine, 1}, {kMemoryLine, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new runner for each case, so that neither a stored prefix nor a flag of the previous
        // case can change the attempts.
        SeededRunnerOf<FaultyRunner> s(small_config(true, 1));
        // This is what makes the first fill F16. With flash attention left off, the default type
        // is F32, as the tests further down expect.
        s.runner->set_flash_attention_enabled(true);
        Inputs in;
        in.slot = 1;

        s.runner->faults.assign(c.faults.begin(), c.faults.end());
        vx_test::LogCapture log;
        EXPECT_EQ(!s.runner->compute(vx_test::kComputeThreads, in.params()).empty(), c.result);
        std::vector<std::string> first;
        for (const QwenImage21PrefixCache& call : s.runner->calls) {
            first.push_back(describe(call));
        }
        // Comparing the whole list checks the number of attempts as well as their records, so one
        // retry too many fails here too.
        EXPECT_EQ(first, c.first);
        for (const auto& [line, count] : c.log) {
            // The capture stays active for the rest of the loop body, but the counts are read
            // here, before the second evaluation can add lines.
            EXPECT_EQ(log.count(line), static_cast<size_t>(count)) << line;
        }

        if (!c.second.empty()) {
            s.runner->calls.clear();
            EXPECT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
            // The queued faults are used up by now, so a single call means that the run kept its
            // decision and did not try the failed variant again.
            ASSERT_EQ(s.runner->calls.size(), 1u);
            EXPECT_EQ(describe(s.runner->calls[0]), c.second);
        }

        // The next sampling run starts with the run's flags clear.
        s.runner->runner_end();
        s.runner->calls.clear();
        EXPECT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        EXPECT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        ASSERT_EQ(s.runner->calls.size(), 2u);
        // F16 once more, even if the run before fell back to F32 or gave up the cache, and a fill
        // rather than a reuse because the prefix does not outlive its run.
        EXPECT_EQ(describe(s.runner->calls[0]), fill16);
        EXPECT_EQ(describe(s.runner->calls[1]), reuse16);
    }
}

TEST(QwenImage21Protocol, EvaluationsThatDoNotCache) {
    struct Case {
        const char* what;
        const char* args;
        uint64_t slot;
        std::string call;
    };
    // Slot 0 and the model argument each turn caching off on their own. The last row does fill,
    // under the key of its own slot, and with F32 because flash attention is not enabled here.
    const Case cases[] = {
        {"slot 0", nullptr, 0, "0 - -"},
        {"caching switched off", "qwen_image_2_1_prefix_cache=false", 1, "0 - -"},
        {"slot 2 has its own key", nullptr, 2, "1 f32 qwen_image_2_1.prefix.2.circular.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeededRunnerOf<FaultyRunner> s(small_config(true, 1), c.args);
        Inputs in;
        in.slot = c.slot;
        EXPECT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        ASSERT_EQ(s.runner->calls.size(), 1u);
        EXPECT_EQ(describe(s.runner->calls[0]), c.call);
    }
    {
        SCOPED_TRACE("out of memory without caching in play is no retry");
        SeededRunnerOf<FaultyRunner> s(small_config(true, 1));
        // Only one fault is queued, so a retry would succeed and show up both as a result and as a
        // second call. Without caching there is nothing to drop, and the failure has to be
        // returned as it is.
        s.runner->faults = {Fault::OutOfMemory};
        Inputs in;
        vx_test::LogCapture log;
        EXPECT_TRUE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        EXPECT_EQ(s.runner->calls.size(), 1u);
        EXPECT_EQ(log.count(kMemoryLine), 0u);
    }
}

TEST(QwenImage21Protocol, CacheTypesTheModelArgumentsAccept) {
    struct Case {
        const char* value;
        int32_t layers_width; // hidden size (heads of 128)
        std::string warning;  // "" none
        ggml_type type;       // of the first fill with flash attention off
    };
    // Names are matched with their case, so "f16" is taken and "F16" is unknown. A block must also
    // fit the width: q8_0 has blocks of 32, which divide 256, while the 256 values of a q4_K block
    // do not fit a width of 128.
    const Case cases[] = {
        {"auto", 256, "", GGML_TYPE_F32},
        {"f32", 256, "", GGML_TYPE_F32},
        {"f16", 256, "", GGML_TYPE_F16},
        {"q8_0", 256, "", GGML_TYPE_Q8_0},
        {"q4_0", 256, "", GGML_TYPE_Q4_0},
        {"q4_K", 128, "ignoring Qwen Image 2.1 cache type 'q4_K': block size 256 does not divide hidden size 128",
         GGML_TYPE_F32},
        {"F16", 256, "ignoring unknown Qwen Image 2.1 cache type 'F16'", GGML_TYPE_F32},
        // No conversion in the type traits.
        {"i32", 256,
         "ignoring Qwen Image 2.1 cache type 'i32': runtime conversion to and from F32 is unavailable",
         GGML_TYPE_F32},
        {"iq2_xxs", 256,
         "ignoring Qwen Image 2.1 cache type 'iq2_xxs': runtime conversion to and from F32 is unavailable",
         GGML_TYPE_F32},
        // Both conversions in the type traits, but no cast on the CPU.
        {"iq3_xxs", 256,
         "ignoring Qwen Image 2.1 cache type 'iq3_xxs': runtime conversion to and from F32 is unavailable",
         GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        QwenImage::QwenImage21Config config = small_config(true, 1);
        config.hidden_size             = c.layers_width;
        const std::string args         = std::string("qwen_image_2_1_prefix_cache_type=") + c.value;
        // Capturing starts before the runner is built, because the arguments are read, and the
        // warnings logged, during construction.
        vx_test::LogCapture log;
        SeededRunnerOf<FaultyRunner> s(config, args.c_str());
        size_t warnings = 0;
        for (const vx_test::LogLine& line : log.lines()) {
            // Warnings of any text are counted, so an accepted type must log none and a refused
            // one must not add a second, different warning.
            warnings += line.level == VX_LOG_WARN;
        }
        EXPECT_EQ(warnings, c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
        Inputs in;
        in.slot = 1;
        EXPECT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        ASSERT_EQ(s.runner->calls.size(), 1u);
        EXPECT_EQ(s.runner->calls[0].mode, 1);
        // A refused type leaves the default in place, which is F32 here, and caching itself stays
        // on, as the mode of 1 shows.
        EXPECT_EQ(s.runner->calls[0].type, c.type);
    }
    // A second type argument that is refused keeps the first one.
    SeededRunnerOf<FaultyRunner> s(small_config(true, 1),
                                   "qwen_image_2_1_prefix_cache_type=f16,qwen_image_2_1_prefix_cache_type=i32");
    Inputs in;
    in.slot = 1;
    EXPECT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
    // The refused i32 is skipped without resetting the type to its default, which would have given
    // F32. at() throws if no call was recorded, where plain indexing would be undefined.
    EXPECT_EQ(s.runner->calls.at(0).type, GGML_TYPE_F16);
}

} // namespace
