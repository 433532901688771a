// Automatic fitting end to end over two simulated GPUs and catalogues made in
// the test: weight sizes per component, device budgets from max-VRAM values,
// the written texts and budgets, and the plan log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/execution/backend_fit.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/host_memory.h"
#include "core/log.h"
#include "model_io/model_loader.h"
#include "model_io/model_loader_fit.h"
#include "support/capture.h"
#include "support/simulated_device.h"

namespace {

using vx::ggml_graph_cut::MaxVramAssignment;

// The constants are 64-bit so that products such as 20 * kSpecGiB do not overflow int.
constexpr int64_t kSpecMiB = 1048576;
constexpr int64_t kSpecGiB = 1073741824;

// Filled once by register_devices and then shared by the fixture's tests; their memory figures
// carry over from test to test until set_free changes them.
ggml_backend_dev_t g_gpu0 = nullptr;
ggml_backend_dev_t g_gpu1 = nullptr;

// The static initialiser runs its lambda once per process, however many tests call this, so the
// two devices are not registered twice. Nothing here unregisters them, which is why the test
// without GPUs has to check for them.
void register_devices() {
    static const bool done = [] {
        vx_backend_load_all_once();
        for (auto* slot : {&g_gpu0, &g_gpu1}) {
            vx_test::SimulatedDeviceConfig cfg;
            cfg.name = slot == &g_gpu0 ? "FitGPU0" : "FitGPU1";
            *slot    = vx_test::make_simulated_device(cfg);
            vx_test::register_simulated_device(*slot);
        }
        return true;
    }();
    (void)done;
}

// Sets both devices at once, so a test that calls this first does not depend on the figures left
// by the one before. The last argument is held at 1 or more even when nothing is free.
void set_free(int64_t gpu0, int64_t gpu1) {
    vx_test::set_simulated_memory(g_gpu0, gpu0, std::max<int64_t>(gpu0, 1));
    vx_test::set_simulated_memory(g_gpu1, gpu1, std::max<int64_t>(gpu1, 1));
}

// Adds an F32 tensor of `rows` rows of `row_bytes` bytes.
void add(ModelLoader& loader, const std::string& name, int64_t row_bytes, int64_t rows = 1,
         ggml_type type = GGML_TYPE_F32) {
    // An F32 element takes 4 bytes, so row_bytes should be a multiple of 4; a row of 1 GiB is
    // 268435456 elements. Only a name, type and shape are recorded, which lets tests describe
    // weights of many TiB without allocating them.
    const int64_t ne[2] = {row_bytes / 4, rows};
    loader.add_tensor_storage(TensorStorage(name, type, ne, 2, 0));
}

// Holds the result of one call together with its in-out arguments as the call left them, so tests
// can also look at what a failed call had already changed.
struct FitRun {
    bool ok = false;
    std::string backend;
    std::string params;
    MaxVramAssignment vram;
    std::vector<std::string> messages; // this file's lines, without their tags
};

// Takes vram by value and copies the texts into the result, so the caller's objects stay untouched
// and one loader can serve several runs.
FitRun run(const ModelLoader& loader, const std::string& backend, MaxVramAssignment vram = MaxVramAssignment(),
           ggml_type wtype = GGML_TYPE_COUNT, const std::string& params = "") {
    FitRun r;
    r.backend = backend;
    r.params  = params;
    r.vram    = vram;
    vx_test::LogCapture log;
    r.ok = vx::backend_fit::derive_backend_specs(loader, wtype, r.vram, r.backend, r.params);
    for (const auto& line : log.lines()) {
        // Only lines tagged with backend_fit.cpp are kept; messages from other sources would
        // otherwise upset the exact comparisons of whole logs.
        const size_t tag = line.text.find(" --- backend_fit.cpp:");
        if (tag != std::string::npos) {
            r.messages.push_back(line.text.substr(0, tag));
        }
    }
    return r;
}

// Matches a complete line, not a prefix or a part of one.
bool logged(const FitRun& r, const std::string& message) {
    return std::find(r.messages.begin(), r.messages.end(), message) != r.messages.end();
}

// Repeats the column widths of the plan log, so the padding is checked too. The casts make the
// arguments match %lld whatever type int64_t is on the platform.
std::string device_line(const char* name, int64_t free_mib, int64_t budget_mib) {
    return vx_format("    %-12s %-32s free %6lld MiB, budget %6lld MiB", name, "simulated GPU", (long long)free_mib,
                     (long long)budget_mib);
}

// Recomputes the RAM budget from the memory available now: a tenth, but at least 2 GiB, stays
// free. 16 GiB give 14 GiB, 40 GiB give 36 GiB, and an unknown (negative) amount gives 0.
int64_t ram_budget_now() {
    const int64_t ram = vx_available_ram_bytes();
    return ram < 0 ? 0 : std::max<int64_t>(ram - std::max<int64_t>(ram / 10, 2 * kSpecGiB), 0);
}

class DeriveBackendSpecs : public ::testing::Test {
protected:
    void SetUp() override { register_devices(); }
};

TEST_F(DeriveBackendSpecs, OneAmpleGpuTakesEveryComponent) {
    // With no max-VRAM value 512 MiB are held back: 20480 - 512 = 19968 MiB, the 19.5 GiB expected
    // below. The second device has nothing free, gets budget 0 and is not written to the budgets.
    set_free(20 * kSpecGiB, 0);
    ModelLoader loader;
    add(loader, "model.diffusion_model.a.weight", kSpecGiB);
    add(loader, "model.diffusion_model.b.weight", kSpecGiB);
    add(loader, "cond_stage_model.transformer.w", kSpecGiB);
    add(loader, "first_stage_model.decoder.w", 256 * kSpecMiB);
    MaxVramAssignment vram;
    // A leftover entry that must be gone afterwards, as must the "vae=disk" passed in as params
    // text, which the new plan replaces.
    vram.resolved_bytes["stale"] = 1;
    const FitRun r = run(loader, "", vram, GGML_TYPE_COUNT, "vae=disk");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.backend, "diffusion=FitGPU0,te=FitGPU0,vae=FitGPU0");
    EXPECT_EQ(r.params, "");
    // The budget used is written back for later graph-cut budgets.
    EXPECT_EQ(r.vram.backend_gib, (std::unordered_map<std::string, float>{{"fitgpu0", 19.5f}}));
    EXPECT_TRUE(r.vram.resolved_bytes.empty());

    ASSERT_EQ(r.messages.size(), 11u);
    EXPECT_THAT(r.messages[4], ::testing::StartsWith("    RAM          free "));
    EXPECT_THAT(r.messages[4], ::testing::HasSubstr(" MiB, params budget "));
    std::vector<std::string> rest = r.messages;
    rest.erase(rest.begin() + 4);
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "auto-fit plan:",
                        "  devices:",
                        device_line("FitGPU0", 20480, 19968),
                        device_line("FitGPU1", 0, 0),
                        "  compute-device weight cache priority: diffusion > te > vae",
                        "  components (params: compute device -> RAM -> other GPU -> disk):",
                        "    DiT          params   2048 MiB, compute reserve  2048 MiB -> compute FitGPU0, params FitGPU0",
                        "    Conditioner  params   1024 MiB, compute reserve  2048 MiB -> compute FitGPU0, params FitGPU0",
                        "    VAE          params    256 MiB, compute reserve  1024 MiB -> compute FitGPU0, params FitGPU0",
                        "auto-fit: --backend \"diffusion=FitGPU0,te=FitGPU0,vae=FitGPU0\"",
                    }));
}

// A positive value is a limit, also capped by what is free: "6" gives 6 GiB on the first device
// but 300 MiB on the second. A negative value is kept free, so "-4" leaves 20 - 4 = 16 GiB, and
// "0" behaves like no value, with 512 MiB held back.
TEST_F(DeriveBackendSpecs, BudgetsFromMaxVramValues) {
    const struct {
        const char* text;
        float fitgpu0;
        float fitgpu1; // 0: not written
        int64_t budget0_mib;
    } cases[] = {
        {"6", 6.0f, 300.0f / 1024.0f, 6144},
        {"-4", 16.0f, 0.0f, 16384},
        {"0", 19.5f, 0.0f, 19968},
        {"fitGPU0=6,-4", 6.0f, 0.0f, 6144}, // per-device value over the default
    };
    // 300 MiB is less than either 512 MiB or 4 GiB, so the second device has a budget only when
    // "6" is given.
    set_free(20 * kSpecGiB, 300 * kSpecMiB);
    ModelLoader loader;
    add(loader, "model.diffusion_model.w", kSpecGiB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MaxVramAssignment vram;
        ASSERT_TRUE(vram.parse(c.text));
        const FitRun r = run(loader, "", vram);
        ASSERT_TRUE(r.ok);
        // The 300 MiB device is never the best one.
        EXPECT_EQ(r.backend, "diffusion=FitGPU0");
        EXPECT_TRUE(logged(r, device_line("FitGPU0", 20480, c.budget0_mib)));
        // Exact float comparison works because these values, including 300/1024, have exact binary
        // representations. The keys are lower case although the devices are named FitGPU0 and
        // FitGPU1.
        EXPECT_EQ(r.vram.backend_gib.at("fitgpu0"), c.fitgpu0);
        if (c.fitgpu1 > 0.0f) {
            EXPECT_EQ(r.vram.backend_gib.at("fitgpu1"), c.fitgpu1);
        } else {
            EXPECT_EQ(r.vram.backend_gib.count("fitgpu1"), 0u);
        }
    }
}

TEST_F(DeriveBackendSpecs, TextEncoderThatFitsNowhereStaysOnDisk) {
    // A device far larger than the diffusion weights, and a text encoder
    // larger than the device and any RAM.
    set_free(100LL * 1024 * kSpecGiB + 512 * kSpecMiB, 0);
    ModelLoader loader;
    add(loader, "model.diffusion_model.w", kSpecGiB, 8);
    // Two weights of 60 TiB: each is smaller than the 100 TiB budget, but their sum of 120 TiB
    // (125829120 MiB) is not. The encoder can therefore still compute on the device while its
    // weights stay on disk.
    add(loader, "text_encoders.t5xxl.a", 60LL * 1024 * kSpecGiB);
    add(loader, "text_encoders.t5xxl.b", 60LL * 1024 * kSpecGiB);
    const FitRun r = run(loader, "");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.backend, "diffusion=FitGPU0,te=FitGPU0");
    EXPECT_EQ(r.params, "te=disk");
    EXPECT_TRUE(logged(r, "    Conditioner  params 125829120 MiB, compute reserve  2048 MiB -> compute FitGPU0, "
                          "params disk"));
    EXPECT_TRUE(logged(r, "auto-fit: --backend \"diffusion=FitGPU0,te=FitGPU0\" --params-backend \"te=disk\""));
}

TEST_F(DeriveBackendSpecs, ExplicitVaeOnCpuCompletesTheOtherComponents) {
    set_free(20 * kSpecGiB, 0);
    ModelLoader loader;
    add(loader, "model.diffusion_model.w", kSpecGiB);
    add(loader, "text_encoders.llm.w", kSpecGiB);
    add(loader, "vae.decoder.w", kSpecMiB);
    const FitRun r = run(loader, "vae=cpu");
    ASSERT_TRUE(r.ok);
    // The item given by the user stays first and unchanged; the missing components are appended
    // after it, diffusion before te.
    EXPECT_EQ(r.backend, "vae=cpu,diffusion=FitGPU0,te=FitGPU0");
    // The vae lists no candidate device: its weights go to RAM if they fit.
    const bool in_ram = ram_budget_now() >= kSpecMiB + 64;
    // Free RAM differs between machines, so the expected text follows the budget computed just
    // above instead of assuming one outcome.
    EXPECT_EQ(r.params, in_ram ? "vae=cpu" : "vae=disk");
    EXPECT_TRUE(logged(r, std::string("    VAE          params      1 MiB, compute reserve  1024 MiB -> compute CPU, "
                                      "params ") +
                              (in_ram ? "cpu" : "disk")));
}

TEST_F(DeriveBackendSpecs, DeviceListOfTwoGpus) {
    set_free(20 * kSpecGiB, 20 * kSpecGiB);
    ModelLoader loader;
    add(loader, "model.diffusion_model.w", kSpecGiB, 2);
    add(loader, "conditioner.embedders.0.w", kSpecGiB);
    const FitRun r = run(loader, "diffusion=FitGPU0&fitgpu1");
    ASSERT_TRUE(r.ok);
    // The text keeps the user's spelling fitgpu1, while the log line below shows the registered
    // name FitGPU1. With equal budgets, te goes to the first device.
    EXPECT_EQ(r.backend, "diffusion=FitGPU0&fitgpu1,te=FitGPU0");
    EXPECT_EQ(r.params, "");
    EXPECT_TRUE(logged(r, "    DiT          params   2048 MiB, compute reserve  2048 MiB -> compute FitGPU0&FitGPU1, "
                          "params FitGPU0&FitGPU1"));
    EXPECT_EQ(r.vram.backend_gib.at("fitgpu0"), 19.5f);
    EXPECT_EQ(r.vram.backend_gib.at("fitgpu1"), 19.5f);
}

// A failed run logs its error and nothing else, with no plan lines before it. The backend text is
// not rolled back, so items appended before the failure remain.
TEST_F(DeriveBackendSpecs, Failures) {
    set_free(20 * kSpecGiB, 0);
    ModelLoader loader;
    add(loader, "model.diffusion_model.w", kSpecGiB);
    const struct {
        const char* backend;
        const char* max_vram;
        const char* error;
        const char* backend_after;
    } cases[] = {
        {"", "nosuch=4", "unknown --max-vram backend 'nosuch'", ""},
        {"foo=cpu", "", "unknown backend module 'foo'", "foo=cpu"},
        {"nosuchdevice", "", "backend 'nosuchdevice' was not found", "nosuchdevice"},
        // The diffusion item was already appended when te fails.
        {"te=nosuchdevice", "", "backend 'nosuchdevice' was not found", "te=nosuchdevice,diffusion=FitGPU0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        MaxVramAssignment vram;
        // Parsing accepts "nosuch=4"; the unknown name is only rejected later, when the specs are
        // derived.
        ASSERT_TRUE(vram.parse(c.max_vram));
        const FitRun r = run(loader, c.backend, vram);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.messages, std::vector<std::string>{c.error});
        EXPECT_EQ(r.backend, c.backend_after);
    }
}

TEST_F(DeriveBackendSpecs, ModelWithoutComponentWeightsStillWritesBudgets) {
    set_free(20 * kSpecGiB, 0);
    ModelLoader loader;
    add(loader, "lora.unknown.weight", kSpecGiB);
    add(loader, "my.vae.decoder", kSpecGiB); // "vae." only counts at the start
    const FitRun r = run(loader, "");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.backend, "");
    EXPECT_EQ(r.params, "");
    EXPECT_EQ(r.vram.backend_gib.at("fitgpu0"), 19.5f);
    // Neither tensor belongs to a component, so the plan must hold no component line, though the
    // device budgets are still worked out and written.
    for (const std::string& m : r.messages) {
        EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr("compute reserve")));
    }
    EXPECT_TRUE(logged(r, "auto-fit: --backend \"(default)\""));
}

TEST_F(DeriveBackendSpecs, NoDeviceWithABudgetMeansCpu) {
    // 300 MiB free is below the 512 MiB held back, so neither device ends up with a budget. This
    // differs from having no GPU at all, where the backend text stays empty.
    set_free(0, 300 * kSpecMiB);
    ModelLoader loader;
    add(loader, "model.diffusion_model.w", kSpecGiB);
    const FitRun r = run(loader, "", MaxVramAssignment(), GGML_TYPE_COUNT, "te=cpu");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.backend, "cpu");
    // The "te=cpu" passed in is cleared along with the switch to CPU.
    EXPECT_EQ(r.params, "");
    EXPECT_EQ(r.messages, std::vector<std::string>{"auto-fit: no GPU memory budget available; using CPU"});
    EXPECT_TRUE(r.vram.backend_gib.empty());
}

// Uses TEST, not the fixture, because SetUp would register the simulated GPUs. It can only run in
// a process where no GPU or integrated GPU is registered, and skips otherwise.
TEST(DeriveBackendSpecsWithoutGpus, KeepsTheDefaultBackend) {
    vx_backend_load_all_once();
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) != nullptr ||
        ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU) != nullptr) {
        GTEST_SKIP() << "simulated GPUs of other tests are registered in this process";
    }
    ModelLoader loader;
    add(loader, "model.diffusion_model.w", kSpecGiB);
    const FitRun r = run(loader, "", MaxVramAssignment(), GGML_TYPE_COUNT, "vae=disk");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.backend, "");
    EXPECT_EQ(r.params, "");
    EXPECT_EQ(r.messages, std::vector<std::string>{"auto-fit: no GPU devices; using the default backend"});
}

// A component without weights gets no item in the backend text, so with a single tensor in the
// loader that text tells which component the name was assigned to; an empty text means none. Some
// rules match only at the start of a name, as "a.vae.decoder.w" and "a.text_encoder.w" show,
// others also further in, as in "x.te.text_model.w".
TEST_F(DeriveBackendSpecs, TensorNamesPickTheComponent) {
    set_free(20 * kSpecGiB, 0);
    const struct {
        const char* name;
        const char* backend;
    } cases[] = {
        {"model.diffusion_model.x.weight", "diffusion=FitGPU0"},
        {"controlnet.unet.x", "diffusion=FitGPU0"},
        {"first_stage_model.unet.x", "diffusion=FitGPU0"}, // DiT rules come first
        {"first_stage_model.decoder.w", "vae=FitGPU0"},
        {"vae.decoder.w", "vae=FitGPU0"},
        {"tae.decoder.w", "vae=FitGPU0"},
        {"a.vae.decoder.w", ""},
        {"text_encoders.clip_l.w", "te=FitGPU0"},
        {"cond_stage_model.1.w", "te=FitGPU0"},
        {"x.te.text_model.w", "te=FitGPU0"},
        {"conditioner.embedders.w", "te=FitGPU0"},
        {"text_encoder.w", "te=FitGPU0"},
        {"a.text_encoder.w", ""},
        {"text_embedding_projection.w", "te=FitGPU0"},
        {"audio.aggregate_embed.w", "te=FitGPU0"},
        {"pmid.w", ""},
    };
    for (const auto& c : cases) {
        // A new loader per name, since weights from earlier cases would add their own items.
        ModelLoader loader;
        add(loader, c.name, 64 * kSpecMiB);
        const FitRun r = run(loader, "");
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.backend, c.backend) << c.name;
    }
}

TEST_F(DeriveBackendSpecs, WeightSizesFollowTargetAndLoadTypes) {
    set_free(20 * kSpecGiB, 0);
    ModelLoader loader;
    add(loader, "model.diffusion_model.a.weight", 4096 * 4, 16384); // 256 MiB as F32, 68 MiB as Q8_0
    add(loader, "model.diffusion_model.a.bias", 4096 * 4, 16384);   // biases keep their type
    TensorStorage target("model.diffusion_model.b.weight", GGML_TYPE_F32,
                         std::vector<int64_t>{4096, 16384}.data(), 2, 0);
    target.target_type = GGML_TYPE_F16; // 128 MiB, whatever the load type
    loader.add_tensor_storage(target);
    // 4097 is not a multiple of the 32 values in a Q8_0 block. The extra column adds only 64 KiB,
    // which the whole MiB in the log do not show.
    add(loader, "model.diffusion_model.c.weight", 4097 * 4, 16384); // rows not whole Q8_0 blocks: F32
    const struct {
        ggml_type wtype;
        const char* line;
    } cases[] = {
        {GGML_TYPE_COUNT, "    DiT          params    896 MiB"},
        {GGML_TYPE_Q8_0, "    DiT          params    708 MiB"},
    };
    for (const auto& c : cases) {
        const FitRun r = run(loader, "", MaxVramAssignment(), c.wtype);
        ASSERT_TRUE(r.ok);
        // rfind with position 0 tests for a prefix, so the reserve and placement later in the line
        // do not matter here.
        EXPECT_TRUE(std::any_of(r.messages.begin(), r.messages.end(),
                                [&](const std::string& m) { return m.rfind(c.line, 0) == 0; }))
            << ggml_type_name(c.wtype);
    }
}

} // namespace
