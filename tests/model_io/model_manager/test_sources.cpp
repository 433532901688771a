// Model files and model sources of the manager: installing a changed loader
// drops exactly the data whose stored records changed (with the parameters
// sharing their storage blocks), changes are refused while weights are in
// use, and model sources are registered and removed by their rules.

#include <gtest/gtest.h>

#include "manager_fixtures.h"
#include "support/capture.h"

using namespace manager_test;
using Mode = ModelManager::ResidencyMode;

// Two files: "a" and "x" in the first, "b" in the second. "a" and "b" share
// one host buffer (kept for good); "x" (loaded on demand) has its own.
TEST(ModelManagerSources, ChangedFilesInvalidateTheirParametersAndBlockMates) {
    const std::string dir = vx_test::temp_dir();
    const std::string first  = write_model(dir + "/first.safetensors", {{"a", {4}, 1.0f}, {"x", {4}, 10.0f}});
    const std::string second = write_model(dir + "/second.safetensors", {{"b", {4}, 20.0f}});
    Params params;
    ModelManager m;
    uint64_t first_id = 0, second_id = 0;
    ASSERT_TRUE(m.add_file(first, "", &first_id));
    ASSERT_TRUE(m.add_file(second, "", &second_id));
    EXPECT_NE(first_id, second_id);

    ggml_tensor* a = params.make({4});
    ggml_tensor* b = params.make({4});
    ggml_tensor* x = params.make({4});
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::DiffusionModel, {{"a", a}, {"b", b}}, Mode::Resident,
                                         cpu_backend(), cpu_backend()));
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::Vae, {{"x", x}}, Mode::Disk, cpu_backend(), cpu_backend()));
    ASSERT_TRUE(m.load_all_params_eagerly());
    ASSERT_EQ(m.params_blocks.size(), 2u);
    void* a_at = a->data;
    void* x_at = x->data;

    // The same catalogue again: nothing is dropped.
    ASSERT_TRUE(m.set_loader(m.loader));
    EXPECT_EQ(a->data, a_at);
    EXPECT_EQ(x->data, x_at);
    EXPECT_EQ(m.params_blocks.size(), 2u);
    EXPECT_TRUE(state_of(m, a).validated);

    // The second file changes on disk: "b" and its block mate "a" lose their
    // data; "x" keeps it.
    write_model(second, {{"b", {4}, 70.0f}, {"pad", {16}}});
    ASSERT_TRUE(m.refresh_files());
    for (const ggml_tensor* t : {a, b}) {
        SCOPED_TRACE(ggml_get_name(t));
        EXPECT_EQ(t->data, nullptr);
        EXPECT_FALSE(state_of(m, t).params_loaded);
        EXPECT_FALSE(state_of(m, t).validated);
    }
    EXPECT_EQ(x->data, x_at);
    EXPECT_TRUE(state_of(m, x).params_loaded);
    EXPECT_EQ(state_of(m, b).sources.at(0).file_revision, m.loader.file_revision(second_id));

    // The next use reads the new data.
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_EQ(read_f32(b), counting(4, 70.0f));
    EXPECT_EQ(read_f32(a), counting(4, 1.0f));

    // Removing the first file takes the records of "a" and "x" away.
    ASSERT_TRUE(m.del_file(first_id));
    EXPECT_TRUE(state_of(m, a).sources.empty());
    EXPECT_TRUE(state_of(m, x).sources.empty());
    EXPECT_EQ(x->data, nullptr);
    EXPECT_FALSE(m.del_file(first_id)); // gone already
}

// A LoRA file that goes away invalidates every parameter with merged LoRAs,
// though its own records are unchanged.
TEST(ModelManagerSources, ChangedLoraFilesInvalidateMergedParameters) {
    const std::string dir = vx_test::temp_dir();
    Params params;
    Model model(dir, {{"merged", {4}}, {"plain", {4}}});
    ModelManager& m = model.manager;
    uint64_t lora_id = 0;
    ASSERT_TRUE(m.loader.add_file(write_model(dir + "/lora.safetensors", {{"lora.merged.weight.diff", {4}}}), "",
                                  &lora_id, false, ModelLoader::FileScope::Lora));
    ModelManager::LoraSpec spec;
    spec.path            = dir + "/lora.safetensors";
    spec.source_id       = lora_id;
    spec.source_revision = m.loader.file_revision(lora_id);
    m.loras.push_back(spec);

    ggml_tensor* merged = params.make({4});
    ggml_tensor* plain  = params.make({4});
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::DiffusionModel, {{"merged", merged}}, Mode::Resident,
                                         cpu_backend(), cpu_backend()));
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::Vae, {{"plain", plain}}, Mode::Disk, cpu_backend(),
                                         cpu_backend()));
    ASSERT_TRUE(m.load_all_params_eagerly());
    state_of(m, merged).lora_revision = 3;

    ASSERT_TRUE(m.set_loader(m.loader)); // unchanged LoRA file: nothing happens
    EXPECT_EQ(m.lora_config_revision, 0u);
    EXPECT_EQ(state_of(m, merged).lora_revision, 3);

    ModelLoader changed = m.loader;
    ASSERT_TRUE(changed.del_file(lora_id));
    ASSERT_TRUE(m.set_loader(changed));
    EXPECT_EQ(m.lora_config_revision, 1u);
    EXPECT_EQ(m.loras[0].source_revision, 0u);
    EXPECT_EQ(state_of(m, merged).lora_revision, -1);
    EXPECT_FALSE(state_of(m, merged).params_loaded);
    EXPECT_TRUE(state_of(m, plain).params_loaded);
}

TEST(ModelManagerSources, ChangesAreRefusedWhileWeightsAreInUse) {
    const std::string dir = vx_test::temp_dir();
    Params params;
    Model model(dir, {{"w", {4}}});
    ModelManager& m = model.manager;
    ggml_tensor* w = params.make({4});
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::DiffusionModel, {{"w", w}}, Mode::Resident, cpu_backend(),
                                         cpu_backend()));
    const std::string extra = write_model(dir + "/extra.safetensors", {{"e", {4}}});

    struct Case {
        const char* label;
        bool owner;
        int32_t active;
    };
    for (const Case& c : {Case{"runtime owner", true, 0}, Case{"active parameter", false, 1}}) {
        SCOPED_TRACE(c.label);
        if (c.owner) {
            m.register_runtime_owner(7);
        }
        state_of(m, w).active_count = c.active;
        vx_test::LogCapture log;
        EXPECT_FALSE(m.add_file(extra));
        EXPECT_FALSE(m.set_loader(ModelLoader()));
        EXPECT_EQ(log.count("cannot update model sources during execution"), 2u);
        EXPECT_EQ(m.loader.file_records.size(), 1u);
        m.remove_runtime_owner(7);
        state_of(m, w).active_count = 0;
    }
    EXPECT_FALSE(m.add_file(dir + "/missing.safetensors"));
    EXPECT_EQ(m.loader.file_records.size(), 1u);
    uint64_t id = 0;
    EXPECT_TRUE(m.add_file(extra, "", &id));
    EXPECT_EQ(m.loader.file_records.size(), 2u);
    EXPECT_NE(id, 0u);
}

TEST(ModelManagerSources, ModelSourceRegistrationRules) {
    const std::string dir = vx_test::temp_dir();
    Params params;
    Model model(dir, {{"main.w", {4}, 1.0f}});
    ModelManager& m = model.manager;
    ModelLoader source;
    ASSERT_TRUE(source.add_file(write_model(dir + "/up.safetensors", {{"up.w", {8}, 3.0f}})));
    ModelLoader two_files = source;
    ASSERT_TRUE(two_files.add_file(write_model(dir + "/other.safetensors", {{"o", {2}}})));

    vx_test::LogCapture log;
    EXPECT_EQ(m.register_model_source(two_files), 0u);
    EXPECT_EQ(m.register_model_source(ModelLoader()), 0u);
    EXPECT_EQ(log.count("a model source must contain exactly one root model file"), 2u);
    EXPECT_EQ(m.register_model_source(m.loader), 0u); // the main loader's own file
    const uint64_t key = m.register_model_source(source);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(m.register_model_source(source), 0u);
    EXPECT_EQ(log.count("model source is already registered"), 2u);
    EXPECT_EQ(&m.source_loader(key), &m.model_sources.at(key));
    EXPECT_EQ(&m.source_loader(0), &m.loader);

    ggml_tensor* up   = params.make({8});
    ggml_tensor* main = params.make({4});
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::Upscaler, {{"up.w", up}}, Mode::Resident, cpu_backend(),
                                         cpu_backend(), nullptr, false, false, nullptr, key));
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::DiffusionModel, {{"main.w", main}}, Mode::Resident,
                                         cpu_backend(), cpu_backend()));
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_EQ(read_f32(up), counting(8, 3.0f));

    // Revisions behind each component's parameters.
    const uint64_t main_id = m.loader.file_records.at(0).id;
    using Versions         = std::map<uint64_t, uint64_t>;
    EXPECT_EQ(m.source_versions({ModelComponent::Upscaler}, m.loader),
              (Versions{{key, m.model_sources.at(key).file_revision(key)}}));
    EXPECT_EQ(m.source_versions({ModelComponent::DiffusionModel, ModelComponent::Vae}, m.loader),
              (Versions{{main_id, m.loader.file_revision(main_id)}}));
    EXPECT_TRUE(m.source_versions({}, m.loader).empty());
    EXPECT_TRUE(m.source_versions({ModelComponent::Vae}, m.loader).empty());

    // The main loader changing leaves the source's parameter alone.
    ASSERT_TRUE(m.add_file(write_model(dir + "/more.safetensors", {{"more", {2}}})));
    EXPECT_TRUE(state_of(m, up).params_loaded);

    EXPECT_FALSE(m.unregister_model_source(key));
    EXPECT_EQ(log.count("cannot unregister a model source while its weights are registered"), 1u);
    ASSERT_TRUE(m.unregister_param_tensors(ModelComponent::Upscaler));
    EXPECT_TRUE(m.unregister_model_source(key));
    EXPECT_TRUE(m.model_sources.empty());
    const size_t lines = log.lines().size();
    EXPECT_FALSE(m.unregister_model_source(key));
    EXPECT_EQ(log.lines().size(), lines); // no message
}
