// LoRA application of the generation context on a one-layer diffusion
// network: merged and run-time adapters against the numpy W + dW reference,
// what empties the conditioning cache, reuse of run-time models, required and
// optional failures, high-noise LoRAs, progress and statistics, and LoRA names
// resolved inside the LoRA folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "extensions/generation_extension.h"
#include "model/adapter/lora.h"
#include "model/vae/vae.h"
#include "pipeline/engine_lora/engine_lora_fixture.h"
#include "pipeline/diffusion_engine_internals.h"

using namespace engine_lora_test;
using vx_test::LogCapture;

namespace {

// An extension that adds its own LoRA specs to every application.
class LoraExtension : public GenerationExtension {
public:
    // Read by collect_loras at the time of an application, so a test can leave it empty for a
    // first list and fill it before the next one. An empty vector adds nothing.
    std::vector<ModelManager::LoraSpec> specs;

    ModelComponent component() const override { return ModelComponent::PhotoMaker; }
    bool is_enabled() const override { return true; }
    bool init(const GenerationExtensionInitContext&) override { return true; }
    // Appends at the end and leaves what the vector already holds, so specs gathered earlier keep
    // their place in front of the extension's own.
    void collect_loras(std::vector<ModelManager::LoraSpec>& loras) override {
        loras.insert(loras.end(), specs.begin(), specs.end());
    }
    void reset_runtime_condition() override {}
    bool prepare_condition(GenerationExtensionConditionContext&) override { return true; }
};

// The default initialisers run in declaration order, so dir has to stay the first member: the
// other three build their paths from it. Each Files object asks for its own temp_dir() and holds
// the path strings that the LoRA lists point into.
struct Files {
    std::string dir   = vx_test::temp_dir();
    std::string model = write_linear_model(dir);
    std::string plain = write_linear_lora(dir + "/loras/plain.safetensors", "plain");
    std::string high  = write_linear_lora(dir + "/loras/high.safetensors", "high_noise");
};

// The result borrows the characters of path and does not copy them. The string has to outlive
// every use of the vx_lora_t, so pass a named string such as files.plain; a temporary would leave
// a dangling pointer once the full expression ends.
vx_lora_t lora(const std::string& path, float multiplier = kMultiplier, bool high_noise = false) {
    return vx_lora_t{high_noise, multiplier, path.c_str()};
}

// An empty vector becomes a count of 0, for which data() may be null; the tests use it to take the
// LoRAs out again.
bool apply(VeltrixGGML& engine, const std::vector<vx_lora_t>& list) {
    return engine.apply_loras(list.data(), (uint32_t)list.size());
}

// Puts one entry into the conditioning cache.
void fill_cache(VeltrixGGML& engine) {
    // The prompt is fixed, so a call over a cache that still holds the entry finds it again and
    // the size stays 1. The step table of the cache test depends on this: after a step that keeps
    // the cache, the next step calls this function once more.
    ConditionerParams params;
    params.text = "a prompt";
    EngineInternals::conditioning(engine).conditioning_cache->get(*EngineInternals::runners(engine).cond_stage_model, 1,
                                                                  params);
    // A failed ASSERT returns from this helper and not from the test that called it; the test is
    // marked as failed but runs on.
    ASSERT_EQ(EngineInternals::conditioning(engine).conditioning_cache->size(), 1u);
}

} // namespace

TEST(EngineLora, MergedAndRunTimeAdaptersGiveTheMergedWeightsOutput) {
    Files files;
    // Each mode gets its own engine and record, so weights merged in the first pass cannot reach
    // the second. Both passes are held to the same references, which ties the two ways of
    // application to one result.
    for (const vx_lora_apply_mode_t mode : {VX_LORA_APPLY_IMMEDIATELY, VX_LORA_APPLY_AT_RUNTIME}) {
        SCOPED_TRACE(vx_lora_apply_mode_name(mode));
        LinearRecord record;
        VeltrixGGML engine;
        ASSERT_TRUE(engine.init(linear_config(files.model, mode)));
        EXPECT_EQ(EngineInternals::loras(engine).apply_lora_immediately, mode == VX_LORA_APPLY_IMMEDIATELY);
        LinearDiffusion& net = linear(EngineInternals::runners(engine).diffusion_model);
        EXPECT_TRUE(vx_test::near(net.forward(), ref("plain.y_base"), 1e-5));

        // Opened after init, so the counts cover applications and nothing from loading. It stays
        // open across the empty list further down, where a count that is still 1 shows that the
        // second call added no line.
        LogCapture log;
        ASSERT_TRUE(apply(engine, {lora(files.plain)}));
        EXPECT_TRUE(vx_test::near(net.forward(), ref("plain.y"), 1e-4));
        EXPECT_EQ(log.count("apply_loras completed, taking "), 1u);
        if (mode == VX_LORA_APPLY_AT_RUNTIME) {
            EXPECT_EQ(log.count("apply lora at runtime (1)"), 1u);
            // Only the diffusion module has matching weights.
            ASSERT_EQ(EngineInternals::loras(engine).runtime_loras.size(), 1u);
            // The file is tried against more than one module, yet a single run-time model remains,
            // the one for the diffusion module. The autoencoder therefore has no adapter, while
            // the diffusion network has one.
            EXPECT_EQ(EngineInternals::loras(engine).runtime_loras[0].module, VX_BACKEND_MODULE_DIFFUSION);
            EXPECT_NE(net.adapter(), nullptr);
            EXPECT_EQ(EngineInternals::runners(engine).first_stage_model->get_context().weight_adapter, nullptr);
        } else {
            EXPECT_EQ(log.count("apply lora immediately"), 1u);
            EXPECT_TRUE(EngineInternals::loras(engine).runtime_loras.empty());
            EXPECT_EQ(net.adapter(), nullptr);
        }
        ASSERT_EQ(EngineInternals::loras(engine).lora_specs.size(), 1u);
        EXPECT_NE(EngineInternals::loras(engine).lora_specs[0].source_id, 0u);

        // Registering the LoRA file changed the catalogue, not the model: no rebuild.
        const Conditioner* conditioner = EngineInternals::runners(engine).cond_stage_model.get();
        EXPECT_TRUE(engine.refresh_model_sources());
        EXPECT_EQ(EngineInternals::runners(engine).cond_stage_model.get(), conditioner);

        // An empty list takes the LoRA back out, merged weights included.
        ASSERT_TRUE(apply(engine, {}));
        EXPECT_TRUE(vx_test::near(linear(EngineInternals::runners(engine).diffusion_model).forward(),
                                  ref("plain.y_base"), 1e-5));
        EXPECT_EQ(linear(EngineInternals::runners(engine).diffusion_model).adapter(), nullptr);
        EXPECT_TRUE(EngineInternals::loras(engine).runtime_loras.empty());
        EXPECT_TRUE(EngineInternals::loras(engine).lora_specs.empty());
        EXPECT_EQ(log.count("apply_loras completed, taking "), 1u) << "not logged for an empty list";

        // Switching from merged to run-time application starts from the stored weights.
        if (mode == VX_LORA_APPLY_IMMEDIATELY) {
            ASSERT_TRUE(apply(engine, {lora(files.plain)}));
            // The flag is switched in the engine's state while merged weights are in force, and
            // the same list is applied again. If the run-time adapter were put on top of the
            // merged weights, the output would be that of W + 2 dW; matching plain.y needs the
            // merge to be undone first.
            EngineInternals::loras(engine).apply_lora_immediately = false;
            ASSERT_TRUE(apply(engine, {lora(files.plain)}));
            EXPECT_TRUE(vx_test::near(net.forward(), ref("plain.y"), 1e-4));
        }
    }
}

// The cache is emptied exactly when the list in force changes; run-time
// models of unchanged files are reused, a changed file is read again.
TEST(EngineLora, ConditioningCacheAndModelReuse) {
    Files files;
    // Holds the high_noise values but is listed without the high-noise flag. That does not matter
    // here, because this test compares no outputs; the file just has to be a loadable LoRA with a
    // path different from plain.
    const std::string other = write_linear_lora(files.dir + "/loras/other.safetensors", "high_noise");
    LinearRecord record;
    VeltrixGGML engine;
    ASSERT_TRUE(engine.init(linear_config(files.model, VX_LORA_APPLY_AT_RUNTIME)));
    // Each row is judged against the row before it, so the order of the rows is part of the test.
    // "same two" keeps the cache because "second file" has just put the same pairs in force;
    // moving it elsewhere would turn its expectation around. "order changed" holds the same two
    // pairs swapped, and "high-noise flag" differs from it in one flag.
    const struct {
        const char* name;
        std::vector<vx_lora_t> list;
        bool kept;
    } steps[] = {
        {"first list", {lora(files.plain)}, false},
        {"same list", {lora(files.plain)}, true},
        {"other multiplier", {lora(files.plain, 0.5f)}, false},
        {"second file", {lora(files.plain, 0.5f), lora(other)}, false},
        {"same two", {lora(files.plain, 0.5f), lora(other)}, true},
        {"order changed", {lora(other), lora(files.plain, 0.5f)}, false},
        {"high-noise flag", {lora(other), lora(files.plain, 0.5f, true)}, false},
        {"empty", {}, false},
        {"empty again", {}, true},
    };
    // The table ends with an empty list in force, which is also the state of a new engine. The
    // second pass can therefore start at "first list" and again expect a change, although the
    // application mode has been switched in between.
    for (const bool immediately : {false, true}) {
        EngineInternals::loras(engine).apply_lora_immediately = immediately;
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.name) + (immediately ? " (immediately)" : " (run time)"));
            // Filled before every step, since the step before may have emptied the cache. Without
            // the entry, a size of 0 after the application would prove nothing.
            fill_cache(engine);
            ASSERT_TRUE(apply(engine, step.list));
            EXPECT_EQ(EngineInternals::conditioning(engine).conditioning_cache->size(), step.kept ? 1u : 0u);
        }
    }

    EngineInternals::loras(engine).apply_lora_immediately = false;
    ASSERT_TRUE(apply(engine, {lora(files.plain)}));
    ASSERT_EQ(EngineInternals::loras(engine).runtime_loras.size(), 1u);
    // A shared_ptr copy and not a raw pointer: it keeps the first model alive to the end of the
    // test, so a model loaded later cannot get the same address and pass for the old one in the
    // last comparison.
    const std::shared_ptr<LoraModel> first = EngineInternals::loras(engine).runtime_loras[0].model;
    ASSERT_TRUE(apply(engine, {lora(files.plain, 0.5f)}));
    ASSERT_EQ(EngineInternals::loras(engine).runtime_loras.size(), 1u);
    EXPECT_EQ(EngineInternals::loras(engine).runtime_loras[0].model, first) << "same file: reused";
    // Read through the pointer taken before the second application: the reused model has its
    // multiplier changed in place, from kMultiplier to 0.5, without the file being loaded again.
    EXPECT_EQ(first->multiplier, 0.5f);

    // A rewritten file is a new revision: read again, cache emptied.
    const auto before = std::filesystem::last_write_time(files.plain);
    write_linear_lora(files.plain, "plain");
    std::filesystem::last_write_time(files.plain, before + std::chrono::seconds(5));
    fill_cache(engine);
    // The same path and multiplier as in the application before, which would keep the cache if the
    // file were unchanged. The emptied cache and the new model are thus due to the changed file
    // alone.
    ASSERT_TRUE(apply(engine, {lora(files.plain, 0.5f)}));
    EXPECT_EQ(EngineInternals::conditioning(engine).conditioning_cache->size(), 0u);
    ASSERT_EQ(EngineInternals::loras(engine).runtime_loras.size(), 1u);
    EXPECT_NE(EngineInternals::loras(engine).runtime_loras[0].model, first);
}

// Every case applies the same caller's list twice: first with an extension that adds nothing, then
// with one extra spec from the extension. Whatever differs in the second call comes from that
// spec, and the checks then split into "the rest still applies" and "the earlier list stays
// recorded".
TEST(EngineLora, RequiredAndOptionalFailures) {
    Files files;
    // The file can be registered as a source, and its tensor names fit the network, but lora_down
    // holds 32-bit integers. It therefore fails later than the missing file: while its tensors are
    // loaded, not when its source is registered.
    const std::string broken = loading_test::write_safetensors(
        files.dir + "/loras/broken.safetensors",
        {{"diffusion_model.img_in.lora_down.weight", "I32", {kRank, kIn},
          loading_test::raw(std::vector<int32_t>(kRank * kIn, 1))},
         f32("diffusion_model.img_in.lora_up.weight", {kOut, kRank}, std::vector<float>(kOut * kRank, 1.0f))});
    const std::string missing = files.dir + "/loras/missing.safetensors";
    const auto spec = [](const std::string& path, bool required, const std::string& prefix = "") {
        ModelManager::LoraSpec s;
        s.path          = path;
        s.multiplier    = kMultiplier;
        s.required      = required;
        s.tensor_prefix = prefix;
        return s;
    };
    const struct {
        const char* name;
        bool at_runtime;
        std::vector<ModelManager::LoraSpec> extension;
        // Result expected of the second application. "required" turns a missing or unreadable file
        // into a failure, but not a file without matching tensors: the last row asks for a prefix
        // that files.high does not contain, still succeeds, and leaves the output at plain.y.
        bool ok;
        // Text expected in the log at least once; null leaves the log unchecked. On a failing row
        // it also marks a failure during loading, which decides whether runtime_loras is checked
        // further down.
        const char* message;
    } cases[] = {
        {"optional missing file", true, {spec(missing, false)}, true, "cannot register LoRA source"},
        {"optional missing file, merged", false, {spec(missing, false)}, true, "cannot register LoRA source"},
        {"optional unreadable tensors", true, {spec(broken, false)}, true, "load lora tensors from"},
        {"required missing file", true, {spec(missing, true)}, false, nullptr},
        {"required missing file, merged", false, {spec(missing, true)}, false, nullptr},
        {"required unreadable tensors", true, {spec(broken, true)}, false, "required lora load failed: "},
        {"required, nothing under its prefix", true, {spec(files.high, true, "lora.cond_stage_model.")}, true,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinearRecord record;
        VeltrixGGML engine;
        ASSERT_TRUE(engine.init(linear_config(files.model, c.at_runtime ? VX_LORA_APPLY_AT_RUNTIME
                                                                        : VX_LORA_APPLY_IMMEDIATELY)));
        auto extension = std::make_shared<LoraExtension>();
        // Added after init and with no specs yet, so the first application below sees the caller's
        // list alone and must succeed in every case.
        EngineInternals::runners(engine).extensions.push_back(extension);
        // A list in force before the failing one.
        ASSERT_TRUE(apply(engine, {lora(files.plain)}));
        const uint64_t source = EngineInternals::loras(engine).lora_specs.at(0).source_id;

        extension->specs = c.extension;
        fill_cache(engine);
        // Opened after the first application, so the messages counted belong to the second one.
        LogCapture log;
        EXPECT_EQ(apply(engine, {lora(files.plain)}), c.ok);
        if (c.message != nullptr) {
            EXPECT_GE(log.count(c.message), 1u) << c.message;
        }
        LinearDiffusion& net = linear(EngineInternals::runners(engine).diffusion_model);
        if (c.ok) {
            // The rest applies.
            EXPECT_TRUE(vx_test::near(net.forward(), ref("plain.y"), 1e-4));
            // The caller's file always counts as one. A missing optional file never gets a source
            // and is left out, which gives 1; the broken file and the one without matching tensors
            // were registered and stay listed, which gives 2.
            EXPECT_EQ(EngineInternals::loras(engine).lora_specs.size(),
                      1u + (c.extension[0].path == missing ? 0u : 1u));
            continue;
        }
        // A refused application does not leave everything as it was: the cache is emptied and the
        // network has no adapter, even where the earlier list ran through one. What survives is
        // the record of the earlier list, recognised by its source id.
        EXPECT_EQ(EngineInternals::conditioning(engine).conditioning_cache->size(), 0u);
        EXPECT_EQ(net.adapter(), nullptr);
        if (c.message != nullptr) { // failed while loading: the reuse pool is dropped too
            EXPECT_TRUE(EngineInternals::loras(engine).runtime_loras.empty());
        }
        ASSERT_EQ(EngineInternals::loras(engine).lora_specs.size(), 1u) << "the list in force stays";
        EXPECT_EQ(EngineInternals::loras(engine).lora_specs[0].source_id, source);
    }
}

// A high-noise LoRA joins the one adapter of both diffusion models and
// patches only the high-noise model's weights.
TEST(EngineLora, HighNoiseLoraPatchesTheHighNoiseModel) {
    Files files;
    for (const vx_lora_apply_mode_t mode : {VX_LORA_APPLY_AT_RUNTIME, VX_LORA_APPLY_IMMEDIATELY}) {
        SCOPED_TRACE(vx_lora_apply_mode_name(mode));
        LinearRecord record(true);
        VeltrixGGML engine;
        ASSERT_TRUE(engine.init(linear_config(files.model, mode)));
        ASSERT_NE(EngineInternals::runners(engine).high_noise_diffusion_model, nullptr);
        LogCapture log;
        ASSERT_TRUE(apply(engine, {lora(files.plain), lora(files.high, kMultiplier, true)}));
        // The logged entry is the id from lora_log_id, a colon and the multiplier; kMultiplier
        // prints as 0.75.
        EXPECT_EQ(log.count("lora |high_noise|" + files.high + ":0.75"), 1u);
        // Both LoRAs are in force while each network is held to its own reference, so a LoRA that
        // reached the wrong network would shift that network's output.
        EXPECT_TRUE(
            vx_test::near(linear(EngineInternals::runners(engine).diffusion_model).forward(), ref("plain.y"), 1e-4));
        EXPECT_TRUE(vx_test::near(linear(EngineInternals::runners(engine).high_noise_diffusion_model).forward(),
                                  ref("high_noise.y"), 1e-4));
        if (mode == VX_LORA_APPLY_AT_RUNTIME) {
            EXPECT_GE(log.count("high noise lora: " + files.high), 1u);
            EXPECT_NE(linear(EngineInternals::runners(engine).diffusion_model).adapter(), nullptr);
            // Compared by address: both networks share one adapter object, which holds the two
            // run-time models, one for each file.
            EXPECT_EQ(linear(EngineInternals::runners(engine).diffusion_model).adapter(),
                      linear(EngineInternals::runners(engine).high_noise_diffusion_model).adapter());
            EXPECT_EQ(EngineInternals::loras(engine).runtime_loras.size(), 2u);
        }
    }
    // The id carries the flag and the path but not the multiplier: the 1.0 given here appears in
    // neither string.
    EXPECT_EQ(EngineLoraState::lora_log_id({"/a.safetensors", 1.0f, true}), "|high_noise|/a.safetensors");
    EXPECT_EQ(EngineLoraState::lora_log_id({"/a.safetensors", 1.0f, false}), "/a.safetensors");
}

TEST(EngineLora, ProgressAndStatistics) {
    Files files;
    LinearRecord record;
    VeltrixGGML engine;
    ASSERT_TRUE(engine.init(linear_config(files.model, VX_LORA_APPLY_AT_RUNTIME)));
    std::vector<std::string> reports;
    // The lambda captures nothing and reaches the vector through its user-data pointer, so that
    // pointer has to be set before the next application runs. Both are installed after init, which
    // keeps reports from loading out of the list.
    EngineInternals::progress(engine).progress_callback = [](const vx_generation_progress_t* p, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(std::string(p->stage) + "/" + p->detail);
    };
    EngineInternals::progress(engine).progress_user_data = &reports;
    ASSERT_TRUE(apply(engine, {lora(files.plain)}));
    // One report for the whole application, although the counter read below advances through three
    // modules: the callback announces the stage, not each step.
    EXPECT_EQ(reports, std::vector<std::string>{"preparing/loras"});
    const vx_progress_t* progress = vx_get_progress(&engine);
    EXPECT_EQ(progress->stage, VX_STAGE_LORA);
    EXPECT_EQ(progress->total, 3); // conditioner, diffusion model, autoencoder
    EXPECT_EQ(progress->done, 3);

    // The network is evaluated once before the statistics are read, so that the run-time LoRA has
    // been used by a graph by then.
    linear(EngineInternals::runners(engine).diffusion_model).forward();
    LogCapture log;
    EngineInternals::loras(engine).lora_stat();
    EXPECT_EQ(log.count("runtime_lora_models:"), 1u);
    EXPECT_EQ(log.count("LoRA tensors have been applied, lora_file_path = " + files.plain), 1u);

    // Nothing is reported without run-time models.
    ASSERT_TRUE(apply(engine, {}));
    // A second capture with a count of its own; the first one has already seen the heading line
    // once.
    LogCapture quiet;
    EngineInternals::loras(engine).lora_stat();
    EXPECT_EQ(quiet.count("runtime_lora_models:"), 0u);
}

TEST(EngineLora, NamesResolveInsideTheLoraFolderOnly) {
    namespace fs = std::filesystem;
    const fs::path dir = vx_test::temp_dir();
    const fs::path folder = dir / "loras";
    fs::create_directories(folder / "styles");
    // A directory whose name looks like a LoRA file: "folder" must be refused, because an existing
    // path with the right extension is not enough.
    fs::create_directories(folder / "folder.safetensors");
    // One byte is enough as content, since resolving a name does not read the file as a LoRA.
    loading_test::write_file((folder / "a.safetensors").string(), "x");
    loading_test::write_file((folder / "styles" / "b.gguf").string(), "x");
    loading_test::write_file((dir / "secret.safetensors").string(), "x");
    // Three links for three outcomes: "out" is a file link to a target outside, "up" is a
    // directory link through which "up/secret" reaches the same target, and "alias" stays inside
    // and is accepted.
    fs::create_symlink(dir / "secret.safetensors", folder / "out.safetensors");
    fs::create_symlink(dir, folder / "up");
    fs::create_symlink(folder / "a.safetensors", folder / "alias.safetensors");
    // Resolved paths come back in canonical form, and the temporary directory may itself lie
    // behind a link, so the expectation has to be built from the canonical folder and not from
    // folder as written.
    const std::string canonical_folder = fs::canonical(folder).string();
    const struct {
        std::string name;
        // A name may come with or without its extension: "a" and "a.safetensors" give the same
        // file, and "styles/b" finds the .gguf. "alias" yields the path of its target, not of the
        // link. "styles/../../secret" begins inside, but its two steps up end in the parent of the
        // folder, so it is refused by its form before any link is looked at.
        const char* found; // under the folder; null: refused
        const char* message;
    } cases[] = {
        {"a", "/a.safetensors", nullptr},
        {"a.safetensors", "/a.safetensors", nullptr},
        {"styles/b", "/styles/b.gguf", nullptr},
        {"alias", "/a.safetensors", nullptr},
        {"folder", nullptr, "not found in the lora folder"},
        {"missing", nullptr, "not found in the lora folder"},
        {"", nullptr, "is not a file name inside the lora folder"},
        {(dir / "secret").string(), nullptr, "is not a file name inside the lora folder"},
        {"../secret", nullptr, "is not a file name inside the lora folder"},
        {"styles/../../secret", nullptr, "is not a file name inside the lora folder"},
        {"out", nullptr, "leads outside the lora folder"},
        {"up/secret", nullptr, "leads outside the lora folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that no lookup would produce: a refusal has to leave the output argument
        // untouched, so the caller's string must still read the same.
        std::string path = "unchanged";
        LogCapture log;
        EXPECT_EQ(EngineLoraState::resolve_lora_path(folder.string(), c.name, path), c.found != nullptr);
        if (c.found != nullptr) {
            EXPECT_EQ(path, canonical_folder + c.found);
        } else {
            EXPECT_EQ(path, "unchanged");
            EXPECT_EQ(log.count(c.message), 1u);
        }
    }
    std::string path;
    // One capture spans both calls, hence the count of 2: a folder that does not exist and an
    // empty folder name are refused with the same message, even for a name that would be valid.
    LogCapture log;
    EXPECT_FALSE(EngineLoraState::resolve_lora_path((dir / "nowhere").string(), "a", path));
    EXPECT_FALSE(EngineLoraState::resolve_lora_path("", "a", path));
    EXPECT_EQ(log.count("cannot be read"), 2u);
}
