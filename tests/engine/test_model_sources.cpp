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

#include "core/ggml_extend_backend.h"
#include "ggml-cpu.h"
#include "model_io/loading_fixtures.h"
#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/simulated_device.h"

namespace fs = std::filesystem;
using Group  = VeltrixGGML::RunnerGroup;
using Groups = std::set<Group>;
using vx_test::LogCapture;

namespace {

// A safetensors file of small F32 tensors (each of four values, filled with `fill`).
std::string write_model(const std::string& path, const std::vector<std::string>& names, float fill = 1.0f) {
    std::vector<loading_test::StoredTensor> tensors;
    for (const std::string& name : names) {
        // Four floats to match the shape {4}; register_file creates its tensors with the same type
        // and size.
        tensors.push_back({name, "F32", {4}, loading_test::raw(std::vector<float>(4, fill))});
    }
    return loading_test::write_safetensors(path, tensors);
}

// Rewrites the file with other values and moves its time forward.
void change_file(const std::string& path, const std::vector<std::string>& names) {
    // The old time is read before the rewrite and then set five seconds later, so the change shows
    // even if the rewrite falls within the same tick of the file system's clock. Names and shapes
    // stay the same, so the file does not change in size.
    const auto before = fs::last_write_time(path);
    write_model(path, names, 2.0f);
    fs::last_write_time(path, before + std::chrono::seconds(5));
}

// The tensor name by which the loader recognises a Flux model; the tests below rely on it to get
// VERSION_FLUX from a file with a single tiny tensor.
const char* kFluxBlock = "model.diffusion_model.double_blocks.0.img_attn.qkv.weight";

// A context with a model manager over the files of `config`, as init leaves
// it before the runners are built.
struct Context {
    VeltrixGGML engine;
    // Owned by this struct; holds the descriptors of the tensors that register_file creates.
    ggml_context* params = nullptr;

    explicit Context(const vx::ContextConfig& config) {
        // The engine gets its own configuration before the files are read, because
        // init_model_loader writes to it: the recorded model names and the ControlNet id.
        engine.model_config  = std::make_unique<VeltrixGGML::ModelConfig>(config);
        engine.model_manager = std::make_shared<ModelManager>();
        ModelLoader loader;
        // Expectations, not assertions: a gtest ASSERT returns from the function and cannot be
        // used in a constructor. After a failure the construction therefore goes on.
        EXPECT_TRUE(engine.init_model_loader(loader, *engine.model_config));
        engine.version = loader.get_vx_version();
        EXPECT_TRUE(engine.model_manager->set_loader(loader));
        // Room for 64 tensor descriptors and, with no_alloc set, none for tensor data. A test that
        // registers more tensors than that must raise the number.
        params = ggml_init({64 * ggml_tensor_overhead(), nullptr, true});
    }
    ~Context() {
        // The manager goes first because it was given tensors that live in params. The engine
        // member itself is destroyed only after this body, so without the reset the manager could
        // outlive them.
        engine.model_manager.reset();
        ggml_free(params);
    }

    // Registers, under the component, every catalogue tensor read from the file.
    void register_file(ModelComponent component, const std::string& path) {
        // A reference to the installed catalogue, so the tensors found are those the manager
        // itself knows.
        const ModelLoader& loader = engine.model_manager->loader;
        std::map<std::string, ggml_tensor*> tensors;
        // Files and tensors are linked by id: the path selects the file record, and every stored
        // tensor with that record's id is taken, under its catalogue name.
        for (const auto& record : loader.file_records) {
            if (record.path != path) {
                continue;
            }
            for (const auto& [name, storage] : loader.tensor_storage_map) {
                if (storage.file_id == record.id) {
                    tensors[name] = ggml_new_tensor_1d(params, GGML_TYPE_F32, 4);
                }
            }
        }
        // An empty map means the path was not read into the catalogue. The assertion only leaves
        // this function; the calling test continues.
        ASSERT_FALSE(tensors.empty()) << path;
        ASSERT_TRUE(engine.model_manager->register_param_tensors(component, tensors,
                                                                 ModelManager::ResidencyMode::Disk, cpu(), cpu()));
    }

    // The groups a refresh rebuilds now; the refreshed files are then
    // installed and captured, as a successful rebuild leaves them.
    Groups changed_groups() {
        // The refresh runs on a copy, so the manager keeps the old catalogue until the groups have
        // been worked out.
        ModelLoader copy = engine.model_manager->loader;
        EXPECT_TRUE(copy.refresh_files());
        const Groups groups = engine.runner_groups_to_rebuild(copy, engine.version, {});
        // Install first, capture second: the next call then compares against the files as they are
        // now and reports only what changed after this one.
        EXPECT_TRUE(engine.model_manager->set_loader(copy));
        engine.capture_runner_sources();
        return groups;
    }

    std::vector<std::string> file_paths() const {
        std::vector<std::string> paths;
        for (const auto& record : engine.model_manager->loader.file_records) {
            // On POSIX systems filename() splits at a slash only, so a backslash stays in the
            // result, as in "two\cn2.safetensors" below.
            paths.push_back(fs::path(record.path).filename().string());
        }
        return paths;
    }

    static ggml_backend_t cpu() {
        // Created on first use and shared by all contexts; it is kept until the process ends, so
        // no Context may free it.
        static ggml_backend_t backend = ggml_backend_cpu_init();
        return backend;
    }
};

} // namespace

TEST(ModelSources, ConfigurationOwnsItsTexts) {
    // Each text lives in its own heap string so that it can be freed below; a configuration that
    // kept only the caller's pointers would then read released memory.
    auto model      = std::make_unique<std::string>("/models/main.safetensors");
    auto rules      = std::make_unique<std::string>("^vae\\.=f16");
    auto name       = std::make_unique<std::string>("style");
    auto embed_path = std::make_unique<std::string>("/emb/style.pt");
    vx_embedding_t embedding{name->c_str(), embed_path->c_str()};
    vx::ContextConfig config;
    config.model_path        = model->c_str();
    config.tensor_type_rules = rules->c_str();
    config.embeddings        = &embedding;
    config.embedding_count   = 1;

    auto owned = std::make_unique<VeltrixGGML::ModelConfig>(config);
    // Must run before the reset of model, because config.model_path still points into that string.
    // After the resets config is full of dangling pointers and is not used again.
    owned->record_model("model", config.model_path);
    owned->set_control_net(7, "/cn/net.safetensors");
    // Free everything the caller's record pointed at.
    model.reset();
    rules.reset();
    name.reset();
    embed_path.reset();
    embedding = {};

    // The copy has to point at its own strings, not at those of the source. Destroying owned right
    // after makes any pointer still shared between the two dangle.
    const VeltrixGGML::ModelConfig copy(*owned);
    owned.reset();
    for (const VeltrixGGML::ModelConfig* c : {&copy}) {
        EXPECT_STREQ(c->model_path, "/models/main.safetensors");
        EXPECT_STREQ(c->tensor_type_rules, "^vae\\.=f16");
        EXPECT_STREQ(c->control_net_path, "/cn/net.safetensors");
        EXPECT_EQ(c->control_net_id, 7u);
        ASSERT_EQ(c->embedding_count, 1u);
        EXPECT_STREQ(c->embeddings[0].name, "style");
        EXPECT_STREQ(c->embeddings[0].path, "/emb/style.pt");
        EXPECT_STREQ(c->vae_path, ""); // null texts become empty ones
        EXPECT_STREQ(c->rpc_servers, "");
        // The control_net entry comes from set_control_net, which records the file name in
        // addition to the path and the id.
        EXPECT_EQ(c->models, (std::map<std::string, std::string>{{"control_net", "net.safetensors"},
                                                                 {"model", "main.safetensors"}}));
    }
}

TEST(ModelSources, RecordModelKeepsTheFileName) {
    VeltrixGGML::ModelConfig config{vx::ContextConfig{}};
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
        // Puts an old value in place for each case, so that both overwriting and erasing can be
        // seen and no case depends on the one before.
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
    // On POSIX the backslash belongs to the file's name, "b\vae.safetensors" in directory a, yet
    // the recorded model name below is just "vae.safetensors".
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
        // The configuration is separate from the engine: init_model_loader fills the one it is
        // passed, and engine.model_config is not set here.
        VeltrixGGML::ModelConfig owned(config);
        ModelLoader loader;
        LogCapture log;
        ASSERT_TRUE(engine.init_model_loader(loader, owned));
        EXPECT_EQ(owned.models, (std::map<std::string, std::string>{{"control_net", "cn.safetensors"},
                                                                    {"model", "main.safetensors"},
                                                                    {"taesd", "tae.safetensors"},
                                                                    {"vae", "vae.safetensors"}}));
        EXPECT_TRUE(owned.has_tae);
        EXPECT_FALSE(owned.has_audio_vae);
        EXPECT_FALSE(engine.vae_load_failed);
        // Zero means no ControlNet, so the id is asserted before it is used to look up the path.
        ASSERT_NE(owned.control_net_id, 0u);
        EXPECT_EQ(loader.file_path(owned.control_net_id), cn);
        EXPECT_EQ(log.count("loading clip_l from '" + missing + "' failed"), 1u);
        EXPECT_EQ(log.count("loading vae from '" + vae + "'"), 1u);
        // Five paths were given, but the missing clip_l leaves no record, so four remain. It has
        // no entry in owned.models either.
        EXPECT_EQ(loader.file_records.size(), 4u);
        EXPECT_TRUE(loader.names_converted);
        EXPECT_EQ(loader.get_vx_version(), VERSION_FLUX);
    }

    // Which missing file fails the whole read, and what it leaves behind.
    const struct {
        // A pointer to a member of the configuration, so each case sets exactly one path and
        // leaves the rest at their defaults.
        const char* vx::ContextConfig::*option;
        bool ok;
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
        // Member access binds tighter than .*, so this reads as config.*(c.option).
        config.*c.option = missing.c_str();
        // Engine, configuration, loader and log are new in each case; otherwise the
        // vae_load_failed flag set by the second case would carry over to the later ones.
        VeltrixGGML engine;
        VeltrixGGML::ModelConfig owned(config);
        ModelLoader loader;
        LogCapture log;
        // A missing main model, VAE or stacked ID embedding still lets the read succeed with a
        // message; a missing ControlNet or IP-Adapter makes it fail.
        EXPECT_EQ(engine.init_model_loader(loader, owned), c.ok);
        std::string message = c.message;
        message.replace(message.find('%'), 1, missing);
        EXPECT_EQ(log.count(message), 1u);
        EXPECT_EQ(engine.vae_load_failed, c.option == &vx::ContextConfig::vae_path);
        // A file that could not be read is not recorded, whether or not the read as a whole
        // succeeded.
        EXPECT_TRUE(owned.models.empty());
        EXPECT_EQ(owned.control_net_id, 0u);
        EXPECT_FALSE(owned.photo_maker_loaded);
    }
}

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
    ASSERT_EQ(engine.version, VERSION_FLUX);
    // Only three of the five files are registered under a component. The schedule file is expected
    // to count for the core group all the same, while the clip file belongs to no group.
    context.register_file(ModelComponent::DiffusionModel, main);
    context.register_file(ModelComponent::Vae, vae);
    context.register_file(ModelComponent::ControlNet, cn);
    // Follows the registrations, so the captured state covers the files those components read.
    engine.capture_runner_sources();
    EXPECT_TRUE(engine.runner_state.captured);
    // The baseline: without a change on disk the comparison must give no group, or the cases below
    // would prove nothing.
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
        // changed_groups passes engine.version as the new version too, so the two agree and only
        // the changed file decides. A differing version would return every group, as checked after
        // the loop.
        engine.version = c.version;
        change_file(c.path, c.names);
        bool changed = false;
        // Has to come before changed_groups, which installs the refreshed catalogue and so uses up
        // the change.
        ASSERT_TRUE(engine.model_manager->loader.files_changed(changed));
        EXPECT_TRUE(changed);
        // The call also captures the new state, so the cases do not add up: after the vae case,
        // the schedule case expects Core alone and not Vae as well.
        EXPECT_EQ(context.changed_groups(), c.groups);
    }

    // Another version, or nothing captured: every group.
    engine.version = VERSION_FLUX;
    // The installed catalogue is passed unchanged, so the differing version is the only reason for
    // the full set.
    EXPECT_EQ(engine.runner_groups_to_rebuild(engine.model_manager->loader, VERSION_SD1, {}),
              VeltrixGGML::all_runner_groups());
    engine.runner_state.captured = false;
    // Here version and files both match; the cleared flag alone must lead to the full set.
    EXPECT_EQ(engine.runner_groups_to_rebuild(engine.model_manager->loader, VERSION_FLUX, {}),
              VeltrixGGML::all_runner_groups());
    // The value 9 names no group, and the lookup must throw for it instead of returning an empty
    // result that could pass for "nothing to compare".
    EXPECT_THROW(engine.runner_source_versions(static_cast<Group>(9), engine.model_manager->loader),
                 std::out_of_range);
}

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
    // The ControlNet is added behind the main file, whose record stays in place through every
    // swap.
    EXPECT_EQ(context.file_paths(), (Paths{"main.safetensors", "cn1.safetensors"}));
    // Taken by value, because the next load overwrites the field.
    const uint64_t first = engine.model_config->control_net_id;
    EXPECT_NE(first, 0u);
    EXPECT_STREQ(engine.model_config->control_net_path, cn1.c_str());

    engine.load_control_net_from_file(cn2);
    // The first ControlNet is gone, not just joined by the second. The listed name keeps its
    // backslash because it comes from filename(), while the recorded model name below is cut at
    // it.
    EXPECT_EQ(context.file_paths(), (Paths{"main.safetensors", "two\\cn2.safetensors"}));
    const uint64_t second = engine.model_config->control_net_id;
    // The new file gets an id of its own, so the id kept from the first one cannot be mistaken for
    // it.
    EXPECT_NE(second, first);
    EXPECT_EQ(engine.model_config->models.at("control_net"), "cn2.safetensors");

    // The same file again keeps its source.
    engine.load_control_net_from_file(cn2);
    // Neither a second record nor a new id: loading the current path again must not remove the
    // source it is about to use.
    EXPECT_EQ(context.file_paths(), (Paths{"main.safetensors", "two\\cn2.safetensors"}));
    EXPECT_EQ(engine.model_config->control_net_id, second);

    engine.unload_control_net();
    // Unloading clears the file record, the id, the model name and the path together, and leaves
    // the main model's entries alone.
    EXPECT_EQ(context.file_paths(), Paths{"main.safetensors"});
    EXPECT_EQ(engine.model_config->control_net_id, 0u);
    EXPECT_EQ(engine.model_config->models.count("control_net"), 0u);
    EXPECT_STREQ(engine.model_config->control_net_path, "");
    EXPECT_EQ(engine.model_config->models.at("model"), "main.safetensors");

    // A busy context is refused without a message; an empty path with one.
    engine.executing = true;
    // The count before the two refused calls; an equal count afterwards shows that neither logged
    // a line.
    const size_t lines = log.lines().size();
    EXPECT_FALSE(engine.load_control_net_from_file(cn1));
    EXPECT_FALSE(engine.unload_control_net());
    EXPECT_EQ(log.lines().size(), lines);
    // Cleared before the empty path is tried, since a busy context would refuse that call silently
    // and the expected message would not appear.
    engine.executing = false;
    EXPECT_FALSE(engine.load_control_net_from_file(""));
    EXPECT_EQ(log.count("cannot load ControlNet: invalid path or uninitialized context"), 1u);
    // The refused calls must leave the catalogue as the unload left it.
    EXPECT_EQ(context.file_paths(), Paths{"main.safetensors"});

    // An engine without configuration or model manager: the call must refuse with a message and
    // not reach for either of them.
    VeltrixGGML bare;
    EXPECT_FALSE(bare.unload_control_net());
    EXPECT_EQ(log.count("cannot unload ControlNet: context is not initialized"), 1u);
}
