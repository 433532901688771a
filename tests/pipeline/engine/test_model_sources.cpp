// Model sources of the generation context: the owned configuration, the file
// table read into one catalogue, the runner groups a changed file rebuilds,
// the ControlNet swap, and the per-module flash-attention and direct
// convolution choice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-cpu.h"
#include "model_io/loading_fixtures.h"
#include "model/diffusion/model.h"
#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/simulated_device.h"
#include "pipeline/diffusion_engine_internals.h"

namespace fs = std::filesystem;
using Group  = VeltrixGGML::RunnerGroup;
using Groups = std::set<Group>;
using vx_test::LogCapture;

namespace {

// A safetensors file of small F32 tensors (each of four values, filled with `fill`).
std::string write_model(const std::string& path, const std::vector<std::string>& names, float fill = 1.0f) {
    // The tests care about names, files and times rather than weights, so every tensor gets the
    // same tiny shape: four floats, 16 bytes.
    std::vector<loading_test::StoredTensor> tensors;
    for (const std::string& name : names) {
        tensors.push_back({name, "F32", {4}, loading_test::raw(std::vector<float>(4, fill))});
    }
    // The returned string serves the callers as the path of the written file.
    return loading_test::write_safetensors(path, tensors);
}

// Rewrites the file with other values and moves its time forward.
void change_file(const std::string& path, const std::vector<std::string>& names) {
    // Read before the rewrite, which would replace the time.
    const auto before = fs::last_write_time(path);
    write_model(path, names, 2.0f);
    // Setting the old time plus five seconds makes the change visible even if both writes fall
    // within one tick of the file system's clock. The size cannot reveal it, because names and
    // shapes stay the same.
    fs::last_write_time(path, before + std::chrono::seconds(5));
}

// A file with this tensor is recognised as VERSION_FLUX, which the version checks below rely on.
const char* kFluxBlock = "model.diffusion_model.double_blocks.0.img_attn.qkv.weight";

// A context with a model manager over the files of `config`, as init leaves
// it before the runners are built.
struct Context {
    VeltrixGGML engine;
    // Holds the descriptions of the tensors that register_file creates; it is released by the
    // destructor.
    ggml_context* params = nullptr;

    explicit Context(const vx::ContextConfig& config) {
        // The configuration comes first because init_model_loader reads the paths from it and
        // writes back what it found, such as the id of the ControlNet file.
        EngineInternals::runners(engine).model_config  = std::make_unique<VeltrixGGML::ModelConfig>(config);
        EngineInternals::runners(engine).model_manager = std::make_shared<ModelManager>();
        ModelLoader loader;
        EXPECT_TRUE(engine.init_model_loader(loader, *EngineInternals::runners(engine).model_config));
        EngineInternals::runners(engine).version = loader.get_vx_version();
        // From here on the tests look at the manager's loader; the local one was only needed for
        // reading the files.
        EXPECT_TRUE(EngineInternals::runners(engine).model_manager->set_loader(loader));
        // Room for the headers of 64 tensors. The last argument turns off data allocation, so the
        // tensors have a shape but no memory of their own.
        params = ggml_init({64 * ggml_tensor_overhead(), nullptr, true});
    }
    ~Context() {
        // The manager was given pointers to tensors inside params, so this reference to it is
        // dropped before that memory is freed.
        EngineInternals::runners(engine).model_manager.reset();
        ggml_free(params);
    }

    // Registers, under the component, every catalogue tensor read from the file.
    void register_file(ModelComponent component, const std::string& path) {
        const ModelLoader& loader = EngineInternals::runners(engine).model_manager->loader;
        std::map<std::string, ggml_tensor*> tensors;
        // Catalogue entries name their file by id and not by path, so the path is first matched to
        // a file record and the entries are then picked by that record's id.
        for (const auto& record : loader.file_records) {
            if (record.path != path) {
                continue;
            }
            for (const auto& [name, storage] : loader.tensor_storage_map) {
                if (storage.file_id == record.id) {
                    // Four floats, matching the shape that write_model stores.
                    tensors[name] = ggml_new_tensor_1d(params, GGML_TYPE_F32, 4);
                }
            }
        }
        // An empty result means that the path is not in the file table or none of its tensors was
        // catalogued; the group checks would then prove nothing.
        ASSERT_FALSE(tensors.empty()) << path;
        // Registration is what links a file to a component, and through it to a runner group. The
        // CPU back-end is passed for both back-end arguments.
        ASSERT_TRUE(EngineInternals::runners(engine).model_manager->register_param_tensors(
            component, tensors, ModelManager::ResidencyMode::Disk, cpu(), cpu()));
    }

    // The groups a refresh rebuilds now; the refreshed files are then
    // installed and captured, as a successful rebuild leaves them.
    Groups changed_groups() {
        // The refresh works on a copy, so the manager keeps the old catalogue until the groups
        // have been decided.
        ModelLoader copy = EngineInternals::runners(engine).model_manager->loader;
        EXPECT_TRUE(copy.refresh_files());
        // The version passed is the context's own, so only changed files can cause a rebuild here,
        // not a change of version.
        const Groups groups = engine.runner_groups_to_rebuild(copy, EngineInternals::runners(engine).version, {});
        EXPECT_TRUE(EngineInternals::runners(engine).model_manager->set_loader(copy));
        // Capturing after the install makes the refreshed files the new baseline. Without it, the
        // next call would report the same change again.
        engine.capture_runner_sources();
        return groups;
    }

    std::vector<std::string> file_paths() const {
        std::vector<std::string> paths;
        for (const auto& record : EngineInternals::runners(engine).model_manager->loader.file_records) {
            // Only the last path component is kept, as std::filesystem sees it. Where a backslash
            // is an ordinary character, "/two\cn2.safetensors" gives "two\cn2.safetensors".
            paths.push_back(fs::path(record.path).filename().string());
        }
        return paths;
    }

    static ggml_backend_t cpu() {
        // A function-local static, so all the tests share one back-end, created on first use.
        static ggml_backend_t backend = ggml_backend_cpu_init();
        return backend;
    }
};

} // namespace

// The caller's record holds bare pointers, while ModelConfig must keep its own copies of the
// texts. The test frees every source string, then the first owner too, and reads the values from a
// copy of it.
TEST(ModelSources, ConfigurationOwnsItsTexts) {
    // The strings live on the heap so that they can be freed one by one in the middle of the test.
    auto model      = std::make_unique<std::string>("/models/main.safetensors");
    auto rules      = std::make_unique<std::string>("^vae\\.=f16");
    auto name       = std::make_unique<std::string>("style");
    auto embed_path = std::make_unique<std::string>("/emb/style.pt");
    // The embedding array is one level deeper: the record points to this struct, which points to
    // two more texts.
    vx_embedding_t embedding{name->c_str(), embed_path->c_str()};
    vx::ContextConfig config;
    config.model_path        = model->c_str();
    config.tensor_type_rules = rules->c_str();
    config.embeddings        = &embedding;
    config.embedding_count   = 1;

    auto owned = std::make_unique<VeltrixGGML::ModelConfig>(config);
    owned->record_model("model", config.model_path);
    // One call sets the id and the path and also adds the "control_net" entry to the models map,
    // as the last check shows.
    owned->set_control_net(7, "/cn/net.safetensors");
    // Free everything the caller's record pointed at.
    model.reset();
    rules.reset();
    name.reset();
    embed_path.reset();
    // The struct itself is cleared as well, so an owner that had kept the caller's array would now
    // see empty entries.
    embedding = {};

    // A copy that took over the pointers of the first owner would dangle after the reset on the
    // next line; it has to point into its own strings.
    const VeltrixGGML::ModelConfig copy(*owned);
    owned.reset();
    for (const VeltrixGGML::ModelConfig* c : {&copy}) {
        EXPECT_STREQ(c->model_path, "/models/main.safetensors");
        EXPECT_STREQ(c->tensor_type_rules, "^vae\\.=f16");
        EXPECT_STREQ(c->control_net_path, "/cn/net.safetensors");
        EXPECT_EQ(c->control_net_id, 7u);
        // Asserted, not just expected, because the next lines index the first embedding.
        ASSERT_EQ(c->embedding_count, 1u);
        EXPECT_STREQ(c->embeddings[0].name, "style");
        EXPECT_STREQ(c->embeddings[0].path, "/emb/style.pt");
        EXPECT_STREQ(c->vae_path, ""); // null texts become empty ones
        EXPECT_STREQ(c->rpc_servers, "");
        // The map keeps file names without directories, here "net.safetensors" for
        // "/cn/net.safetensors".
        EXPECT_EQ(c->models, (std::map<std::string, std::string>{{"control_net", "net.safetensors"},
                                                                 {"model", "main.safetensors"}}));
    }
}

TEST(ModelSources, RecordModelKeepsTheFileName) {
    // Braces make this an object; with parentheses the line could be read as a function
    // declaration.
    VeltrixGGML::ModelConfig config{vx::ContextConfig{}};
    // Either slash or backslash ends a directory, whichever comes last. "dir/sub\ae.gguf"
    // therefore gives "ae.gguf". A path that ends in a separator keeps the key with an empty name,
    // while an empty path removes the key.
    const struct {
        const char* path;
        const char* recorded; // null: the key is erased
    } cases[] = {
        {"C:/models\\sub/x\\vae.safetensors", "vae.safetensors"},
        {"dir/sub\\ae.gguf", "ae.gguf"},
        {"plain.ckpt", "plain.ckpt"},
        {"trailing/", ""},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // An older entry is put in first, so the empty path has something to erase and the other
        // paths must overwrite it.
        config.record_model("vae", "old.safetensors");
        config.record_model("vae", c.path);
        if (c.recorded == nullptr) {
            EXPECT_EQ(config.models.count("vae"), 0u) << c.path;
        } else {
            EXPECT_EQ(config.models.at("vae"), c.recorded) << c.path;
        }
    }
}

TEST(ModelSources, FileTableAndFailures) {
    const std::string dir = vx_test::temp_dir();
    const std::string main = write_model(dir + "/main.safetensors", {kFluxBlock});
    // The backslash tests two views of one path: the file opens under its full name, yet the name
    // recorded in the models map is just "vae.safetensors".
    const std::string vae  = write_model(dir + "/a/b\\vae.safetensors", {"decoder.conv_in.weight"});
    const std::string cn   = write_model(dir + "/cn.safetensors", {"control_model.zero_convs.0.0.weight"});
    const std::string tae  = write_model(dir + "/tae.safetensors", {"decoder.layers.0.weight"});
    const std::string missing = dir + "/missing.safetensors";

    {
        vx::ContextConfig config;
        config.model_path       = main.c_str();
        config.vae_path         = vae.c_str();
        config.taesd_path       = tae.c_str();
        config.clip_l_path      = missing.c_str(); // optional: a warning
        config.control_net_path = cn.c_str();
        VeltrixGGML engine;
        VeltrixGGML::ModelConfig owned(config);
        ModelLoader loader;
        LogCapture log;
        ASSERT_TRUE(engine.init_model_loader(loader, owned));
        // The map lists only what was read: clip_l was configured but is absent, because its file
        // could not be loaded.
        EXPECT_EQ(owned.models, (std::map<std::string, std::string>{{"control_net", "cn.safetensors"},
                                                                    {"model", "main.safetensors"},
                                                                    {"taesd", "tae.safetensors"},
                                                                    {"vae", "vae.safetensors"}}));
        EXPECT_TRUE(owned.has_tae);
        EXPECT_FALSE(owned.has_audio_vae);
        EXPECT_FALSE(EngineInternals::runners(engine).vae_load_failed);
        ASSERT_NE(owned.control_net_id, 0u);
        // The id stored in the configuration has to lead back to the file in the loader's table,
        // since a later swap finds the file to remove by it.
        EXPECT_EQ(loader.file_path(owned.control_net_id), cn);
        EXPECT_EQ(log.count("loading clip_l from '" + missing + "' failed"), 1u);
        EXPECT_EQ(log.count("loading vae from '" + vae + "'"), 1u);
        // Main, vae, tae and ControlNet make four; the file that failed must leave no record.
        EXPECT_EQ(loader.file_records.size(), 4u);
        EXPECT_TRUE(loader.names_converted);
        EXPECT_EQ(loader.get_vx_version(), VERSION_FLUX);
    }

    // Which missing file fails the whole read, and what it leaves behind.
    const struct {
        // A pointer to member lets one loop put the missing path into a different option each
        // time.
        const char* vx::ContextConfig::*option;
        bool ok;
        // The percent sign marks the spot where the path is filled in before the log is searched.
        const char* message;
    } cases[] = {
        {&vx::ContextConfig::model_path, true, "init model loader from file failed: '%'"},
        {&vx::ContextConfig::vae_path, true, "loading vae from '%' failed"},
        {&vx::ContextConfig::photo_maker_path, true, "loading stacked ID embedding from '%' failed"},
        {&vx::ContextConfig::control_net_path, false, "init control net model loader from file failed: '%'"},
        {&vx::ContextConfig::ip_adapter_path, false, "init ip-adapter model loader from file failed: '%'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        vx::ContextConfig config;
        // The member access c.option binds first, so this assigns to the field of config that the
        // row selects.
        config.*c.option = missing.c_str();
        VeltrixGGML engine;
        VeltrixGGML::ModelConfig owned(config);
        ModelLoader loader;
        LogCapture log;
        // The first three options are tolerated and only logged. The ControlNet and the ip-adapter
        // end the read, so init_model_loader returns false for them.
        EXPECT_EQ(engine.init_model_loader(loader, owned), c.ok);
        std::string message = c.message;
        message.replace(message.find('%'), 1, missing);
        EXPECT_EQ(log.count(message), 1u);
        // Only the vae leaves a mark of its failure on the engine, even though the read as a whole
        // succeeds.
        EXPECT_EQ(EngineInternals::runners(engine).vae_load_failed, c.option == &vx::ContextConfig::vae_path);
        // No failed file may be recorded as loaded, whether or not the read went on.
        EXPECT_TRUE(owned.models.empty());
        EXPECT_EQ(owned.control_net_id, 0u);
        EXPECT_FALSE(owned.photo_maker_loaded);
    }
}

// The same missing file has two outcomes, depending on the version found in the main model. An
// Ideogram 4 model needs the unconditional transformer, so the read fails with an error; for a
// Flux model it ends in a warning.
TEST(ModelSources, AnUnreadableUnconditionalFileFailsAnIdeogram4ModelOnly) {
    const std::string dir     = vx_test::temp_dir();
    const std::string ideo    = write_model(dir + "/ideogram4.safetensors",
                                            {"model.diffusion_model.embed_image_indicator.weight"});
    const std::string flux    = write_model(dir + "/flux.safetensors", {kFluxBlock});
    // The name is stored without a prefix; the loader puts "model.diffusion_model.uncond." in
    // front, which keeps it apart from the tensor of the same name in the main file.
    const std::string uncond  = write_model(dir + "/uncond.safetensors", {"embed_image_indicator.weight"});
    const std::string missing = dir + "/missing.safetensors";
    const std::string failure = "loading unconditional diffusion model from '" + missing + "' failed";

    // A readable file joins the catalogue under the unconditional prefix.
    {
        vx::ContextConfig config;
        config.model_path                  = ideo.c_str();
        config.uncond_diffusion_model_path = uncond.c_str();
        VeltrixGGML engine;
        VeltrixGGML::ModelConfig owned(config);
        ModelLoader loader;
        ASSERT_TRUE(engine.init_model_loader(loader, owned));
        EXPECT_EQ(loader.get_vx_version(), VERSION_IDEOGRAM4);
        // Both transformers hold an embed_image_indicator.weight, so the lookup uses the full
        // prefixed name to show that the second did not replace the first.
        EXPECT_NE(loader.tensor_storage_map.find("model.diffusion_model.uncond.embed_image_indicator.weight"),
                  loader.tensor_storage_map.end());
    }
    const struct {
        const std::string* model;
        bool ok;
        // The log level is part of the contract: the message text is the same in both rows.
        vx_log_level_t level;
    } cases[] = {
        {&ideo, false, VX_LOG_ERROR}, // guidance would silently run the main transformer instead
        {&flux, true, VX_LOG_WARN},   // other versions read no unconditional transformer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.model);
        vx::ContextConfig config;
        config.model_path                  = c.model->c_str();
        config.uncond_diffusion_model_path = missing.c_str();
        VeltrixGGML engine;
        VeltrixGGML::ModelConfig owned(config);
        ModelLoader loader;
        LogCapture log;
        EXPECT_EQ(engine.init_model_loader(loader, owned), c.ok);
        size_t at_level = 0;
        for (const vx_test::LogLine& line : log.lines()) {
            // The comparison binds tighter than the addition, so each line adds 1 if both its
            // level and its text match, and 0 otherwise.
            at_level += line.level == c.level && line.text.find(failure) != std::string::npos;
        }
        EXPECT_EQ(at_level, 1u);
    }
}

// Each of the five files is rewritten in turn, and the test checks which runner groups would have
// to be rebuilt. The groups are only computed here; no runner is built.
TEST(ModelSources, ChangedFilesRebuildOnlyTheirGroups) {
    const std::string dir       = vx_test::temp_dir();
    const std::vector<std::string> main_names = {kFluxBlock};
    const std::vector<std::string> vae_names  = {"decoder.conv_in.weight"};
    const std::vector<std::string> schedule   = {"alphas_cumprod"};
    const std::vector<std::string> cn_names   = {"control_model.zero_convs.0.0.weight"};
    const std::vector<std::string> clip_names = {"text_model.embeddings.token_embedding.weight"};
    const std::string main  = write_model(dir + "/main.safetensors", main_names);
    const std::string vae   = write_model(dir + "/vae.safetensors", vae_names);
    const std::string sched = write_model(dir + "/schedule.safetensors", schedule);
    const std::string cn    = write_model(dir + "/cn.safetensors", cn_names);
    const std::string clip  = write_model(dir + "/clip.safetensors", clip_names);

    vx::ContextConfig config;
    config.model_path       = main.c_str();
    config.vae_path         = vae.c_str();
    config.audio_vae_path   = sched.c_str(); // read with an empty prefix: its name stays "alphas_cumprod"
    config.control_net_path = cn.c_str();
    config.clip_l_path      = clip.c_str();
    LogCapture log;
    Context context(config);
    VeltrixGGML& engine = context.engine;
    ASSERT_EQ(EngineInternals::runners(engine).version, VERSION_FLUX);
    // Main, vae and ControlNet are registered as the runners would do it. The schedule and clip
    // files are left out on purpose: one belongs to the core group without a registered tensor,
    // the other to no group.
    context.register_file(ModelComponent::DiffusionModel, main);
    context.register_file(ModelComponent::Vae, vae);
    context.register_file(ModelComponent::ControlNet, cn);
    // Takes the baseline that later refreshes are compared with; until then the groups cannot be
    // told apart and all of them count as changed.
    engine.capture_runner_sources();
    EXPECT_TRUE(EngineInternals::runners(engine).runner_state.captured);
    // An unchanged set of files gives an empty set of groups, which also shows that the baseline
    // is complete.
    EXPECT_EQ(context.changed_groups(), Groups{});
    // Nothing changed: the refresh keeps every runner.
    EXPECT_TRUE(engine.refresh_model_sources());

    const struct {
        std::string path;
        std::vector<std::string> names;
        VXVersion version; // of the current context; the update keeps it
        Groups groups;
    } cases[] = {
        {vae, vae_names, VERSION_FLUX, {Group::Vae}},
        {sched, schedule, VERSION_FLUX, {Group::Core}},
        {cn, cn_names, VERSION_FLUX, {Group::Control}},
        {clip, clip_names, VERSION_FLUX, {}}, // no runner reads it
        {main, main_names, VERSION_FLUX, {Group::Core}},
        // Z-Image reads its control hint in the diffusion model: both ways the two go together.
        {main, main_names, VERSION_Z_IMAGE, {Group::Core, Group::Control}},
        {cn, cn_names, VERSION_Z_IMAGE, {Group::Core, Group::Control}},
        {vae, vae_names, VERSION_Z_IMAGE, {Group::Vae}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.version));
        // Set before the change, so that the comparison uses this version on both sides. Otherwise
        // the step from Flux to Z-Image would itself ask for a rebuild of every group.
        EngineInternals::runners(engine).version = c.version;
        change_file(c.path, c.names);
        bool changed = false;
        // files_changed only reports a difference and must do so before the refresh inside
        // changed_groups, which takes the new files as current.
        ASSERT_TRUE(EngineInternals::runners(engine).model_manager->loader.files_changed(changed));
        EXPECT_TRUE(changed);
        // This call also captures the new state, so every row starts from a clean baseline and
        // reports its own file alone.
        EXPECT_EQ(context.changed_groups(), c.groups);
    }

    // Another version, or nothing captured: every group.
    EngineInternals::runners(engine).version = VERSION_FLUX;
    // The files are the same, but a version other than the context's own means that no runner can
    // be kept.
    EXPECT_EQ(engine.runner_groups_to_rebuild(EngineInternals::runners(engine).model_manager->loader, VERSION_SD1, {}),
              EngineRunners::all_runner_groups());
    // Clearing the mark by hand imitates a context whose sources were not captured, where there is
    // nothing to compare with.
    EngineInternals::runners(engine).runner_state.captured = false;
    EXPECT_EQ(engine.runner_groups_to_rebuild(EngineInternals::runners(engine).model_manager->loader, VERSION_FLUX, {}),
              EngineRunners::all_runner_groups());
    // The cast makes a value that names no group; it has to raise an exception and not return an
    // empty list, which would look like a group without sources.
    EXPECT_THROW(
        engine.runner_source_versions(static_cast<Group>(9), EngineInternals::runners(engine).model_manager->loader),
        std::out_of_range);
}

// Loading, replacing, reloading and unloading a ControlNet must touch only its own file and leave
// the main model in the catalogue. The file table and the owned configuration are checked side by
// side, since both have to change together.
TEST(ModelSources, ControlNetSwapKeepsAndRemovesTheRightFile) {
    const std::string dir  = vx_test::temp_dir();
    const std::string main = write_model(dir + "/main.safetensors", {kFluxBlock});
    const std::string cn1  = write_model(dir + "/one/cn1.safetensors", {"control_model.zero_convs.0.0.weight"});
    const std::string cn2  = write_model(dir + "/two\\cn2.safetensors", {"control_model.zero_convs.1.0.weight"});
    vx::ContextConfig config;
    config.model_path = main.c_str();
    LogCapture log;
    Context context(config);
    VeltrixGGML& engine = context.engine;
    using Paths         = std::vector<std::string>;

    // The rebuild may fail here (no runners are built by this test); the swap
    // of the catalogue and the configuration has happened by then.
    engine.load_control_net_from_file(cn1);
    // The new file is added behind the main model, whose record stays in front.
    EXPECT_EQ(context.file_paths(), (Paths{"main.safetensors", "cn1.safetensors"}));
    // The id is saved to tell a replaced source from one that was kept.
    const uint64_t first = EngineInternals::runners(engine).model_config->control_net_id;
    EXPECT_NE(first, 0u);
    // The configuration keeps the full path here, while its models map holds just the file name.
    EXPECT_STREQ(EngineInternals::runners(engine).model_config->control_net_path, cn1.c_str());

    engine.load_control_net_from_file(cn2);
    // The first ControlNet is gone and not merely joined by the second, so the two sets of tensors
    // cannot mix.
    EXPECT_EQ(context.file_paths(), (Paths{"main.safetensors", "two\\cn2.safetensors"}));
    const uint64_t second = EngineInternals::runners(engine).model_config->control_net_id;
    // A replaced file gets a new id, so an id that was kept from before does not point to the
    // wrong file.
    EXPECT_NE(second, first);
    // The models map also splits at the backslash, unlike the file name from std::filesystem
    // compared above.
    EXPECT_EQ(EngineInternals::runners(engine).model_config->models.at("control_net"), "cn2.safetensors");

    // The same file again keeps its source.
    engine.load_control_net_from_file(cn2);
    EXPECT_EQ(context.file_paths(), (Paths{"main.safetensors", "two\\cn2.safetensors"}));
    // An unchanged id shows that reloading the same path does not drop the source and add it
    // again.
    EXPECT_EQ(EngineInternals::runners(engine).model_config->control_net_id, second);

    engine.unload_control_net();
    EXPECT_EQ(context.file_paths(), Paths{"main.safetensors"});
    // Zero stands for "no ControlNet"; the id, the map entry and the path must all be cleared, and
    // the model entry must survive.
    EXPECT_EQ(EngineInternals::runners(engine).model_config->control_net_id, 0u);
    EXPECT_EQ(EngineInternals::runners(engine).model_config->models.count("control_net"), 0u);
    EXPECT_STREQ(EngineInternals::runners(engine).model_config->control_net_path, "");
    EXPECT_EQ(EngineInternals::runners(engine).model_config->models.at("model"), "main.safetensors");

    // A busy context is refused without a message; an empty path with one.
    EngineInternals::progress(engine).executing = true;
    // The line count is taken first, so that the silence of both refusals can be shown by
    // comparing it afterwards.
    const size_t lines = log.lines().size();
    EXPECT_FALSE(engine.load_control_net_from_file(cn1));
    EXPECT_FALSE(engine.unload_control_net());
    EXPECT_EQ(log.lines().size(), lines);
    // The flag was set by hand, so no scope clears it; left on, it would turn the next call into
    // another busy refusal.
    EngineInternals::progress(engine).executing = false;
    EXPECT_FALSE(engine.load_control_net_from_file(""));
    EXPECT_EQ(log.count("cannot load ControlNet: invalid path or uninitialized context"), 1u);
    // None of the refused calls may have altered the catalogue.
    EXPECT_EQ(context.file_paths(), Paths{"main.safetensors"});

    // A context that was not initialised has no configuration to clear, so unloading fails with
    // its own message.
    VeltrixGGML bare;
    EXPECT_FALSE(bare.unload_control_net());
    EXPECT_EQ(log.count("cannot unload ControlNet: context is not initialized"), 1u);
}

namespace {

// MUSA devices take direct convolutions without timing; the CPU takes flash
// attention and refuses direct convolutions without timing.
void register_musa() { vx_test::register_simulated_device_once("MUSA0", "MUSA"); }

// One set of switches serves both operations. The mode text is the newer form and takes
// precedence; the two flags count only while it is empty.
struct Switches {
    const char* mode = "";
    bool legacy_all  = false; // flash_attn / vae_conv_direct
    bool legacy_one  = false; // diffusion_flash_attn / diffusion_conv_direct
};

// A context with back-ends and the operation switches, as init sets them up.
void configure(VeltrixGGML& engine, const char* backend, const char* split, const Switches& flash,
               const Switches& conv) {
    vx::ContextConfig config;
    config.flash_attn_mode       = flash.mode;
    config.flash_attn            = flash.legacy_all;
    config.diffusion_flash_attn  = flash.legacy_one;
    config.conv_direct_mode      = conv.mode;
    config.vae_conv_direct       = conv.legacy_all;
    config.diffusion_conv_direct = conv.legacy_one;
    // The switches reach the engine by two ways: the flags are read from this configuration, while
    // the mode texts must also be parsed into the assignments below.
    EngineInternals::runners(engine).model_config = std::make_unique<VeltrixGGML::ModelConfig>(config);
    EngineInternals::compute(engine).n_threads    = 1;
    std::string error;
    ASSERT_TRUE(vx_parse_flash_attention_assignment(flash.mode, &EngineInternals::compute(engine).flash_attn_assignment,
                                                    &error))
        << error;
    ASSERT_TRUE(
        vx_parse_conv_direct_assignment(conv.mode, &EngineInternals::compute(engine).conv_direct_assignment, &error))
        << error;
    // The split text is handed to the back-ends along with the device list; null stands for no
    // split setting.
    ASSERT_TRUE(EngineInternals::compute(engine).backends.init(backend, nullptr, split, &error)) << error;
}

} // namespace

// For each module the choice comes from the mode text, then the older flags, then possibly a probe
// of the device. The two operations differ when nothing decides: flash attention without a mode
// text stays off unprobed, but direct convolution is probed.
TEST(ModuleBackends, FlashAttentionAndDirectConvolutionChoice) {
    const VXBackendModule diffusion = VX_BACKEND_MODULE_DIFFUSION, te = VX_BACKEND_MODULE_TE,
                          vae = VX_BACKEND_MODULE_VAE, control = VX_BACKEND_MODULE_CONTROLNET;
    const struct {
        bool conv; // direct convolution (two-dimensional) instead of flash attention
        Switches switches;
        VXBackendModule module;
        bool expected;
        // Separates an answer that was configured from one that was measured, which the expected
        // value alone cannot do.
        bool probed;
    } cases[] = {
        // Legacy switches apply only without a mode text.
        {false, {"", false, true}, diffusion, true, false},
        {false, {"", false, true}, te, false, false},
        {false, {"", true, false}, vae, true, false},
        {false, {"", false, false}, te, false, false},
        // With a mode text the modules it leaves on auto are probed (the CPU says yes).
        {false, {"diffusion=on", false, false}, diffusion, true, false},
        {false, {"diffusion=on", false, true}, te, true, true},
        {false, {"off", true, true}, diffusion, false, false},
        {false, {"on,te=off", true, true}, te, false, false},
        {true, {"", false, true}, diffusion, true, false},
        {true, {"", false, true}, control, true, false},
        {true, {"", false, true}, vae, false, true}, // the CPU says no
        {true, {"", true, false}, vae, true, false},
        {true, {"", true, false}, diffusion, false, true},
        {true, {"vae=on", false, false}, vae, true, false},
        {true, {"on,vae=off", true, true}, vae, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conv ? "conv " : "flash ") + c.switches.mode + " " + vx_backend_module_name(c.module));
        // A new engine for each row starts with empty probe caches, so their size after one
        // question tells whether that question probed.
        VeltrixGGML engine;
        LogCapture log;
        if (c.conv) {
            // Only the operation under test gets the row's switches; the other keeps the defaults.
            configure(engine, "cpu", nullptr, {}, c.switches);
            // The second argument asks about three-dimensional convolution, so false means
            // two-dimensional.
            EXPECT_EQ(engine.conv_direct_for(c.module, false), c.expected);
            EXPECT_EQ(EngineInternals::compute(engine).conv2d_direct_probe_cache.size(), c.probed ? 1u : 0u);
            // The two dimensions have separate caches, and a 2D question must not fill the 3D one.
            EXPECT_TRUE(EngineInternals::compute(engine).conv3d_direct_probe_cache.empty());
        } else {
            configure(engine, "cpu", nullptr, c.switches, {});
            EXPECT_EQ(engine.flash_attention_for(c.module), c.expected);
            EXPECT_EQ(EngineInternals::compute(engine).flash_attn_probe_cache.size(), c.probed ? 1u : 0u);
        }
        // A probe writes one line with the device's verdict, so the log must agree with the cache.
        EXPECT_EQ(log.count("auto: CPU"), c.probed ? 1u : 0u);
    }
}

// A module on several devices gets direct convolution only if all of its devices agree. Here the
// CPU says no and MUSA0 says yes, which leaves diffusion off, while the vae on MUSA0 alone is on.
TEST(ModuleBackends, DisagreeingDevicesAndProbeCache) {
    register_musa();
    VeltrixGGML engine;
    configure(engine, "diffusion=cpu&MUSA0,vae=MUSA0", nullptr, {}, {});
    LogCapture log;
    // The second round repeats the questions to show that the answers now come from the caches.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(engine.conv_direct_for(VX_BACKEND_MODULE_DIFFUSION, false));
        EXPECT_FALSE(engine.conv_direct_for(VX_BACKEND_MODULE_DIFFUSION, true));
        EXPECT_TRUE(engine.conv_direct_for(VX_BACKEND_MODULE_VAE, true));
    }
    // One probe per device and dimension; the disagreement is told on every ask.
    EXPECT_EQ(EngineInternals::compute(engine).conv2d_direct_probe_cache.size(), 2u);
    // The CPU and MUSA0 give two entries, although MUSA0 is asked for both diffusion and the vae.
    EXPECT_EQ(EngineInternals::compute(engine).conv3d_direct_probe_cache.size(), 2u);
    EXPECT_EQ(log.count("conv2d direct auto: MUSA0 -> on"), 1u);
    EXPECT_EQ(log.count("conv3d direct auto: MUSA0 -> on"), 1u);
    EXPECT_EQ(log.count("conv2d direct auto: CPU -> off"), 1u);
    // Two questions, one in each round, give two lines, in contrast to the probe lines, which
    // appear once.
    EXPECT_EQ(log.count("conv2d direct auto: diffusion -> off (compute devices disagree)"), 2u);
    EXPECT_EQ(log.count("conv3d direct auto: diffusion -> off (compute devices disagree)"), 2u);
}

// A split needs a module with more than one device. A row split is asked for by the split text;
// "layer" and an empty text both lead to the layer split.
TEST(ModuleBackends, SplitModes) {
    register_musa();
    const struct {
        const char* backend;
        // The value "ROW " in the first row shows that letter case and a trailing space do not
        // matter, and "te=row" limits the mode to one module.
        const char* split;
        bool row, layer;
    } cases[] = {
        {"diffusion=cpu&MUSA0", "ROW ", true, false},
        {"te=cpu&MUSA0", "te=row", true, false},
        {"diffusion=cpu&MUSA0", "layer", false, true},
        {"diffusion=cpu&MUSA0", "", false, true},
        {"cpu", "row", false, false},                 // one device splits nothing
        {"vae=cpu&MUSA0,diffusion=cpu", "row", false, false}, // only diffusion and te split
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + " / " + c.split);
        VeltrixGGML engine;
        configure(engine, c.backend, c.split, {}, {});
        // The two modes exclude each other in the table: a context reports a row split, a layer
        // split or neither.
        EXPECT_EQ(EngineInternals::compute(engine).row_split_active(), c.row);
        EXPECT_EQ(EngineInternals::compute(engine).graph_cut_layer_split_active(), c.layer);
    }

    VeltrixGGML engine;
    configure(engine, "cpu", nullptr, {}, {});
    EXPECT_NE(EngineInternals::compute(engine).backend_for(VX_BACKEND_MODULE_DIFFUSION), nullptr);
    EXPECT_FALSE(engine.set_sage_attention_enabled(true)); // no diffusion model
}

namespace {

// A diffusion runner without weights or graph. The switch test needs an object that carries the
// sage_attn_enabled flag, so the overrides return empty results.
class StubDiffusionRunner : public DiffusionModelRunner {
public:
    explicit StubDiffusionRunner(ggml_backend_t backend) : DiffusionModelRunner(backend, "model.diffusion_model", nullptr) {}
    std::string get_desc() override { return "stub"; }
    vx::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string) override {}
};

} // namespace

// No device here has the sage attention kernel: enabling fails, names every
// device without it and leaves the runners as they were.
TEST(ModuleBackends, SageAttentionSwitch) {
    register_musa();
    VeltrixGGML engine;
    // The two devices let the test check that both are named in the log, not just the first one
    // without the kernel.
    configure(engine, "diffusion=MUSA0&cpu", nullptr, {}, {});
    ggml_backend_t backend = EngineInternals::compute(engine).backend_for(VX_BACKEND_MODULE_DIFFUSION);
    LogCapture log;
    EXPECT_FALSE(engine.set_sage_attention_enabled(true)); // no diffusion model yet
    // Without a diffusion model even switching off is refused, so false here does not mean that
    // the kernel is missing.
    EXPECT_FALSE(engine.set_sage_attention_enabled(false));
    EngineInternals::runners(engine).diffusion_model            = std::make_shared<StubDiffusionRunner>(backend);
    // The high-noise model is a second runner, and the switch has to treat both alike.
    EngineInternals::runners(engine).high_noise_diffusion_model = std::make_shared<StubDiffusionRunner>(backend);
    // Switching off needs no kernel and therefore succeeds on any device.
    EXPECT_TRUE(engine.set_sage_attention_enabled(false));
    // The log is still empty, so the two refusals above were silent as well.
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(engine.set_sage_attention_enabled(true));
    // A refused request must not leave one runner switched on and the other off.
    EXPECT_FALSE(EngineInternals::runners(engine).diffusion_model->sage_attn_enabled);
    EXPECT_FALSE(EngineInternals::runners(engine).high_noise_diffusion_model->sage_attn_enabled);
    // Each device is reported once, even though two runners would use it.
    for (const char* device : {"MUSA0", "CPU"}) {
        EXPECT_EQ(log.count(std::string("SageAttention is unavailable on ") + device +
                            "; it requires patched GGML, CUDA Toolkit 12.0 or newer, and SM80 or newer kernels"),
                  1u);
    }
    EXPECT_EQ(log.count("Using SageAttention"), 0u);

    // A runner switched on elsewhere is switched off.
    EngineInternals::runners(engine).diffusion_model->sage_attn_enabled = true;
    EXPECT_TRUE(engine.set_sage_attention_enabled(false));
    EXPECT_FALSE(EngineInternals::runners(engine).diffusion_model->sage_attn_enabled);
}
