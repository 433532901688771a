// Cut-point names and --max-vram budgets: option grammar, canonical keys and
// byte budgets, including free-memory budgets on simulated GPU devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml.h"
#include "support/capture.h"
#include "support/simulated_device.h"

namespace gc = vx::ggml_graph_cut;

namespace {

// Kept in 64 bits so that products such as 10 * kGiB do not wrap at 32 bits.
constexpr uint64_t kGiB = uint64_t(1) << 30;

// Owns a ggml context created with no_alloc set, so its tensors have names and shapes but no data.
// They must not be used after the context is freed by the destructor.
struct GraphContext {
    ggml_context* ctx = nullptr;
    GraphContext() {
        ggml_init_params params = {16 * 1024 * 1024, nullptr, true};
        ctx                     = ggml_init(params);
    }
    ~GraphContext() { ggml_free(ctx); }
    ggml_tensor* tensor() { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4); }
};

// Registers one simulated device on first use and returns the same handle afterwards. Registration
// is process-wide, so doing it per test would add duplicates; the memory figures set on the device
// also carry over between tests, which is why each test that depends on them sets them first.
ggml_backend_dev_t gpu_device() {
    static ggml_backend_dev_t device = [] {
        vx_backend_load_all_once();
        vx_test::SimulatedDeviceConfig cfg;
        cfg.name          = "CUDA0";
        cfg.registry_name = "CUDA";
        ggml_backend_dev_t dev = vx_test::make_simulated_device(cfg);
        vx_test::register_simulated_device(dev);
        return dev;
    }();
    return device;
}

} // namespace

TEST(GraphCutMarks, NamesAreRecognisedOnlyWhenWhole) {
    EXPECT_EQ(gc::make_graph_cut_name("flux.prelude", "img"), "ggml_runner_cut:flux.prelude|img|");
    EXPECT_EQ(gc::make_graph_cut_name("", ""), "ggml_runner_cut:||");

    // A cut name needs the prefix at its very start and a bar as its last character. One bar is
    // enough, so "ggml_runner_cut:|" counts, while a missing final bar or a single extra leading
    // letter does not.
    GraphContext g;
    const struct {
        const char* name;
        bool is_cut;
    } names[] = {
        {"ggml_runner_cut:blk.0|out|", true},  {"ggml_runner_cut:|", true},
        {"ggml_runner_cut:", false},           {"ggml_runner_cut:blk.0|out", false},
        {"", false},                           {"xggml_runner_cut:blk|a|", false},
        {"plain|", false},
    };
    for (const auto& c : names) {
        ggml_tensor* t = g.tensor();
        ggml_set_name(t, c.name);
        EXPECT_EQ(gc::is_graph_cut_tensor(t), c.is_cut) << "name '" << c.name << "'";
    }
    EXPECT_FALSE(gc::is_graph_cut_tensor(nullptr));
    gc::mark_graph_cut(nullptr, "g", "n"); // ignored

    // Names up to 159 characters survive; a longer one loses its terminator.
    const std::string group = "g";
    for (size_t total : {size_t(20), size_t(159), size_t(160), size_t(200)}) {
        // Works back from the wanted total: prefix, group and two bars are taken off and the rest
        // is filled with 'n'. For a total of 20 that is 20 - 16 - 1 - 2 = 1, giving
        // "ggml_runner_cut:g|n|".
        const size_t name_len  = total - gc::kCutPrefixLength - group.size() - 2;
        const std::string name(name_len, 'n');
        ASSERT_EQ(gc::make_graph_cut_name(group, name).size(), total);
        ggml_tensor* t = g.tensor();
        gc::mark_graph_cut(t, group, name);
        // At 160 characters just the closing bar is cut off, and the name then fails the
        // whole-name rule above, so the tensor silently stops being a cut point.
        EXPECT_EQ(gc::is_graph_cut_tensor(t), total <= 159) << "length " << total;
        if (total <= 159) {
            EXPECT_EQ(std::string(t->name), gc::make_graph_cut_name(group, name));
        }
    }
}

TEST(MaxVram, ParsesOptionText) {
    const struct {
        const char* text;
        bool ok;
        // Every row starts from a default of 1, so 1 here means the text did not set one. A
        // failing text keeps what was read before the bad item: "4,x=1,bad" leaves a default of 4
        // and the entry x.
        float default_gib;
        // Keys keep the spelling of the text, and a repeated key takes its last value. The names
        // all, default and * set the default instead of adding an entry.
        std::vector<std::pair<std::string, float>> entries;
        const char* error;
    } cases[] = {
        {"   ", true, 1.0f, {}, ""},
        {" , ,, ", true, 1.0f, {}, ""},
        {"8", true, 8.0f, {}, ""},
        {"-2.5", true, -2.5f, {}, ""},
        {"CUDA0=4, cpu = 0", true, 1.0f, {{"CUDA0", 4.0f}, {"cpu", 0.0f}}, ""},
        {"cuda0=4,cuda0=6", true, 1.0f, {{"cuda0", 6.0f}}, ""},
        {"all=3", true, 3.0f, {}, ""},
        {"DEFAULT=5", true, 5.0f, {}, ""},
        {"*=-1", true, -1.0f, {}, ""},
        {"2,gpu=3", true, 2.0f, {{"gpu", 3.0f}}, ""},
        {"=4", false, 1.0f, {}, "invalid --max-vram assignment '=4'"},
        {"cuda0=", false, 1.0f, {}, "invalid --max-vram assignment 'cuda0='"},
        {" cuda0 =   ,1", false, 1.0f, {}, "invalid --max-vram assignment 'cuda0 ='"},
        {"abc", false, 1.0f, {}, "invalid --max-vram value 'abc'"},
        {"inf", false, 1.0f, {}, "invalid --max-vram value 'inf'"},
        {"cuda0=nan", false, 1.0f, {}, "invalid --max-vram value 'nan'"},
        {"4,x=1,bad", false, 4.0f, {{"x", 1.0f}}, "invalid --max-vram value 'bad'"},
    };
    for (const auto& c : cases) {
        gc::MaxVramAssignment a;
        a.reset(1.0f);
        // A planted memo entry, there only to show whether parse() cleared the memo.
        a.resolved_bytes["memo"] = 7;
        std::string error;
        EXPECT_EQ(a.parse(c.text, &error), c.ok) << "text '" << c.text << "'";
        EXPECT_EQ(a.default_gib, c.default_gib) << "text '" << c.text << "'";
        // The size check rules out extra keys; the loop below then needs to look only for the
        // expected ones.
        EXPECT_EQ(a.backend_gib.size(), c.entries.size()) << "text '" << c.text << "'";
        for (const auto& e : c.entries) {
            ASSERT_EQ(a.backend_gib.count(e.first), 1u) << "text '" << c.text << "' key " << e.first;
            EXPECT_EQ(a.backend_gib.at(e.first), e.second);
        }
        EXPECT_EQ(error, c.error) << "text '" << c.text << "'";
        // Only a successful parse of a non-blank text empties the memo.
        const bool blank = std::string(c.text).find_first_not_of(' ') == std::string::npos;
        // Blank means spaces only. " , ,, " adds no entries either, but it is not blank, so it
        // still empties the memo.
        EXPECT_EQ(a.resolved_bytes.empty(), c.ok && !blank) << "text '" << c.text << "'";
    }
    float value = 3.0f;
    EXPECT_TRUE(gc::parse_max_vram_budget_value("-4", value));
    EXPECT_EQ(value, -4.0f);
    // The whole text has to be a number, so a trailing letter is an error, and on failure the
    // caller's value stays as it was.
    EXPECT_FALSE(gc::parse_max_vram_budget_value("4x", value)); // no error text requested
    EXPECT_EQ(value, -4.0f);
}

TEST(MaxVram, CanonicalKeysAndBudgets) {
    // The device must be registered before the keys are canonicalised, since "Cuda0" is matched
    // against the known back-ends.
    ggml_backend_dev_t dev = gpu_device();
    gc::MaxVramAssignment a;
    a.reset(0.0f);
    std::string error;
    ASSERT_TRUE(a.parse("2, Cuda0=4, CPU=1", &error)) << error;
    // Matching ignores case and rewrites the keys in lower case, so "Cuda0" and "CPU" are found as
    // "cuda0" and "cpu" afterwards.
    ASSERT_TRUE(a.canonicalize_backend_keys(&error)) << error;
    EXPECT_EQ(a.backend_gib.size(), 2u);
    EXPECT_EQ(a.backend_gib.at("cuda0"), 4.0f);
    EXPECT_EQ(a.backend_gib.at("cpu"), 1.0f);

    ggml_backend_t gpu = ggml_backend_dev_init(dev, nullptr);
    ggml_backend_t cpu = vx_backend_cpu_init();
    ASSERT_NE(gpu, nullptr);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(a.bytes_for_backend(gpu), 4 * kGiB);
    EXPECT_EQ(a.bytes_for_backend(cpu), 1 * kGiB);
    EXPECT_EQ(a.bytes_for_backend(nullptr), 2 * kGiB);
    EXPECT_EQ(a.resolved_bytes.count("<none>"), 1u);

    gc::MaxVramAssignment unknown;
    unknown.reset(0.0f);
    // Parsing accepts any name, because only canonicalising compares names with the back-ends. The
    // rejected key stays in the map with its original spelling.
    ASSERT_TRUE(unknown.parse("Nothing9=3"));
    EXPECT_FALSE(unknown.canonicalize_backend_keys(&error));
    EXPECT_EQ(error, "unknown --max-vram backend 'Nothing9'");
    EXPECT_EQ(unknown.backend_gib.count("Nothing9"), 1u);

    // Zero and negative budgets both convert to 0 bytes. Fractions are exact here: 2.25 GiB is 9/4
    // of kGiB.
    const struct {
        float gib;
        uint64_t bytes;
    } conversions[] = {{0.0f, 0},
                       {-1.0f, 0},
                       {1.0f, kGiB},
                       {0.5f, kGiB / 2},
                       {2.25f, 9 * kGiB / 4},
                       // Budgets past the 64-bit byte range are the largest byte count, not "no budget".
                       {17179869184.0f, UINT64_MAX}, // 2^34 GiB = 2^64 bytes
                       {1e30f, UINT64_MAX},
                       {std::numeric_limits<float>::max(), UINT64_MAX}};
    for (const auto& c : conversions) {
        EXPECT_EQ(gc::max_vram_gib_to_bytes(c.gib), c.bytes) << c.gib;
    }
    gc::MaxVramAssignment huge;
    huge.reset(0.0f);
    ASSERT_TRUE(huge.parse("1e30"));
    // The same cap has to hold on the way through parse() and the per-back-end lookup, not only in
    // the bare conversion.
    EXPECT_EQ(huge.bytes_for_backend(nullptr), UINT64_MAX);
    ggml_backend_free(gpu);
    ggml_backend_free(cpu);
}

TEST(MaxVram, NegativeBudgetIsFreeMemoryMinusReserve) {
    ggml_backend_dev_t dev = gpu_device();
    ggml_backend_t gpu     = ggml_backend_dev_init(dev, nullptr);
    ggml_backend_t cpu     = vx_backend_cpu_init();
    // A negative value reserves that much: 10 - 2 = 8 GiB remain, while 1.5 - 2 and 2 - 2 both
    // give 0, so a reserve equal to the free memory leaves no budget either. Zero and positive
    // values come back unchanged and log nothing, which a null log_part stands for.
    const struct {
        uint64_t free_bytes;
        float gib;
        bool on_cpu;
        float expected_gib;
        const char* log_part;
    } cases[] = {
        {10 * kGiB, -2.0f, false, 8.0f, "auto-detected 10.00 GiB free VRAM (16.00 GiB total), reserving 2.00 GiB; using 8.00 GiB"},
        {3 * kGiB / 2, -2.0f, false, 0.0f, "free VRAM is 1.50 GiB; reserving 2.00 GiB leaves no graph budget"},
        {2 * kGiB, -2.0f, false, 0.0f, "reserving 2.00 GiB leaves no graph budget"},
        {10 * kGiB, -2.0f, true, 0.0f, "the main backend is CPU; disabling graph splitting"},
        {10 * kGiB, 3.0f, false, 3.0f, nullptr},
        {10 * kGiB, 0.0f, false, 0.0f, nullptr},
        // A reserve past the 64-bit byte range leaves nothing, even of a huge device.
        {UINT64_MAX, -1e30f, false, 0.0f, "leaves no graph budget"},
    };
    for (const auto& c : cases) {
        vx_test::set_simulated_memory(dev, c.free_bytes, 16 * kGiB);
        // Made anew for each row, so the count and the empty-log check see only the messages of
        // this one call.
        vx_test::LogCapture log;
        const float gib = gc::resolve_max_vram_gib(c.gib, c.on_cpu ? cpu : gpu);
        EXPECT_FLOAT_EQ(gib, c.expected_gib) << c.free_bytes << " " << c.gib;
        if (c.log_part != nullptr) {
            EXPECT_EQ(log.count(c.log_part), 1u) << c.log_part;
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    {
        vx_test::LogCapture log;
        EXPECT_EQ(gc::resolve_max_vram_gib(-1.0f, nullptr), 0.0f);
        EXPECT_EQ(log.count("--max-vram < 0 requested, but no backend is available; disabling graph splitting"), 1u);
    }

    // The budget samples free memory once per back-end until the memo is reset.
    vx_test::set_simulated_memory(dev, 10 * kGiB, 16 * kGiB);
    gc::MaxVramAssignment a;
    a.reset(0.0f);
    ASSERT_TRUE(a.parse("-2"));
    EXPECT_EQ(a.bytes_for_backend(gpu), 8 * kGiB);
    vx_test::set_simulated_memory(dev, 6 * kGiB, 16 * kGiB);
    // Free memory has dropped to 6 GiB, but the remembered 8 GiB is returned; a fresh sample would
    // give 4.
    EXPECT_EQ(a.bytes_for_backend(gpu), 8 * kGiB);
    EXPECT_EQ(a.bytes_for_backend(cpu), 0u);
    // A successful parse clears the memo, so the next lookup samples again and gets 6 - 1 = 5 GiB.
    // The key is already in lower case, so it is found without canonicalising.
    ASSERT_TRUE(a.parse("cuda0=-1"));
    EXPECT_EQ(a.bytes_for_backend(gpu), 5 * kGiB);
    ggml_backend_free(gpu);
    ggml_backend_free(cpu);
}
