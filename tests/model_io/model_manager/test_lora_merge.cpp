// LoRA adapters merged into the parameters by the model manager: the merged
// weight against torch, the configuration's revisions, required and optional
// adapters, and merges into memory-mapped weights that never reach the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "manager_fixtures.h"
#include "model/adapter/lora.h"
#include "support/capture.h"

using namespace manager_test;
using Mode = ModelManager::ResidencyMode;

namespace {

// The torch references of the adapter tests: a linear LoRA (rank 4, alpha 2)
// whose difference `dw` includes a multiplier of 0.75.
constexpr float kRefMultiplier = 0.75f;
const char* const kWeight      = "model.diffusion_model.input_blocks.1.1.proj_in.weight";

const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/lora/refs.bin");
    return vx_test::reference_array(arrays, name);
}

std::string write_adapter(const std::string& dir) {
    const std::string key = "lora_unet_down_blocks_0_attentions_0_proj_in";
    return loading_test::write_safetensors(
        dir + "/adapter.safetensors",
        {{key + ".lora_down.weight", "F32", {4, 8}, loading_test::raw(ref("lora_linear.down"))},
         {key + ".lora_up.weight", "F32", {6, 4}, loading_test::raw(ref("lora_linear.up"))},
         {key + ".alpha", "F32", {}, loading_test::raw(std::vector<float>{2.0f})}});
}

// W + dw * multiplier / 0.75 from the torch arrays.
std::vector<float> merged(float multiplier) {
    std::vector<float> w = ref("lora_linear.w");
    for (size_t i = 0; i < w.size(); i++) {
        w[i] += ref("lora_linear.dw")[i] * multiplier / kRefMultiplier;
    }
    return w;
}

// A model of one weight (values of the torch reference) with the adapter beside it.
struct Fixture {
    std::string dir = vx_test::temp_dir();
    std::string model_path;
    std::string adapter_path = write_adapter(dir);
    Params params;
    ModelManager m;
    ggml_tensor* w = params.make({8, 6});

    explicit Fixture(bool mmap = false) {
        model_path = loading_test::write_safetensors(
            dir + "/model.safetensors", {{kWeight, "F32", {6, 8}, loading_test::raw(ref("lora_linear.w"))}});
        m.enable_mmap   = mmap;
        m.mmap_writable = mmap;
        m.lora_merger   = merge_lora_into_params;
        EXPECT_TRUE(m.loader.init_from_file(model_path));
        EXPECT_TRUE(register_map(m, {{kWeight, w}}, cpu_backend(), cpu_backend()));
    }

    ModelManager::LoraSpec spec(float multiplier, const std::string& path = "") const {
        ModelManager::LoraSpec s;
        s.path       = path.empty() ? adapter_path : path;
        s.multiplier = multiplier;
        return s;
    }

    // One graph's use of the weight; returns its values.
    std::vector<float> use() {
        EXPECT_TRUE(m.prepare_params({w}));
        std::vector<float> values = read_f32(w);
        m.release_compute_backend_params({w});
        return values;
    }
};

::testing::AssertionResult near(const std::vector<float>& a, const std::vector<float>& b) {
    return vx_test::near(a, b, 1e-5);
}

} // namespace

TEST(ModelManagerLora, MergeIntoMappedWeightMatchesTorchAndLeavesTheFileAlone) {
    Fixture f(true);
    const std::string before = vx_test::read_file(f.model_path);
    ASSERT_TRUE(f.m.set_loras({f.spec(kRefMultiplier)}, VERSION_SD1));
    EXPECT_TRUE(near(f.use(), merged(kRefMultiplier)));
    ASSERT_EQ(f.m.params_blocks.size(), 1u);
    EXPECT_FALSE(f.m.params_blocks[0]->mappings.empty()) << "the weight is mapped from its file";
    EXPECT_EQ(state_of(f.m, f.w).lora_revision, (int64_t)f.m.lora_config_revision);
    EXPECT_TRUE(f.m.states.size() == 1u) << "the adapter's tensors are unregistered after the merge";
    f.m.release_all();
    EXPECT_EQ(vx_test::read_file(f.model_path), before);
}

// Each step changes the configuration (or not) and uses the weight again.
TEST(ModelManagerLora, RevisionFollowsTheConfiguration) {
    Fixture f;
    struct Step {
        const char* what;
        std::vector<float> multipliers; // one spec per entry; empty: no LoRA
        bool changes;
        float merged_multiplier; // 0: unmerged
    };
    const Step steps[] = {
        {"first list", {kRefMultiplier}, true, kRefMultiplier},
        {"same list", {kRefMultiplier}, false, kRefMultiplier},
        {"multiplier changed", {-0.5f}, true, -0.5f},
        {"adapter twice", {-0.5f, 1.0f}, true, 0.5f},
        {"empty list", {}, true, 0.0f},
        {"still empty", {}, false, 0.0f},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<ModelManager::LoraSpec> specs;
        for (float multiplier : step.multipliers) {
            specs.push_back(f.spec(multiplier));
        }
        const uint64_t revision = f.m.lora_config_revision;
        const bool was_loaded   = state_of(f.m, f.w).params_loaded;
        ASSERT_TRUE(f.m.set_loras(specs, VERSION_SD1));
        EXPECT_EQ(f.m.lora_config_revision, revision + (step.changes ? 1 : 0));
        if (!step.changes) {
            EXPECT_EQ(state_of(f.m, f.w).params_loaded, was_loaded) << "kept data";
        } else if (was_loaded && revision > 0) {
            EXPECT_FALSE(state_of(f.m, f.w).params_loaded) << "merged data dropped";
        }
        EXPECT_TRUE(near(f.use(), merged(step.merged_multiplier)));
    }
}

TEST(ModelManagerLora, ConfigurationIsRefusedDuringExecution) {
    Fixture f;
    std::vector<ModelManager::LoraSpec> specs = {f.spec(1.0f)};
    ASSERT_TRUE(f.m.prepare_lora_sources(specs)); // registering files is refused during execution too
    ASSERT_NE(specs[0].source_id, 0u);
    ASSERT_TRUE(f.m.prepare_params({f.w}));
    vx_test::LogCapture log;
    EXPECT_FALSE(f.m.set_loras(specs, VERSION_SD1));
    EXPECT_EQ(log.count("cannot change LoRA configuration during execution"), 1u);
    EXPECT_TRUE(f.m.loras.empty());
    f.m.release_compute_backend_params({f.w});
    EXPECT_TRUE(f.m.set_loras(specs, VERSION_SD1));
    EXPECT_TRUE(near(f.use(), merged(1.0f)));
}

TEST(ModelManagerLora, MissingAdapterFailsOnlyWhenRequired) {
    for (bool required : {true, false}) {
        SCOPED_TRACE(required ? "required" : "optional");
        Fixture f;
        ModelManager::LoraSpec missing = f.spec(1.0f, f.dir + "/missing.safetensors");
        missing.required               = required;
        vx_test::LogCapture log;
        const bool ok = f.m.set_loras({missing, f.spec(kRefMultiplier)}, VERSION_SD1);
        EXPECT_EQ(ok, !required);
        if (required) {
            EXPECT_TRUE(f.m.loras.empty());
            EXPECT_TRUE(near(f.use(), merged(0.0f)));
        } else {
            EXPECT_EQ(log.count("cannot register LoRA source"), 1u);
            ASSERT_EQ(f.m.loras.size(), 1u);
            EXPECT_EQ(f.m.loras[0].path, f.adapter_path);
            EXPECT_TRUE(near(f.use(), merged(kRefMultiplier)));
        }
    }
}

// A tensor prefix keeps the adapter's tensors outside it away from the merge;
// a required adapter left without tensors fails the preparation, whose
// half-merged data is then read again.
TEST(ModelManagerLora, TensorPrefixFiltersTheAdapter) {
    Fixture f;
    ModelManager::LoraSpec other = f.spec(1.0f);
    other.tensor_prefix          = "lora.model.first_stage_model";
    ASSERT_TRUE(f.m.set_loras({other}, VERSION_SD1));
    EXPECT_TRUE(near(f.use(), merged(0.0f)));

    other.required = true;
    ASSERT_TRUE(f.m.set_loras({other}, VERSION_SD1));
    vx_test::LogCapture log;
    EXPECT_FALSE(f.m.prepare_params({f.w}));
    EXPECT_EQ(log.count("required lora has no tensors"), 1u);
    EXPECT_EQ(state_of(f.m, f.w).active_count, 0);
    EXPECT_FALSE(state_of(f.m, f.w).params_loaded);

    ModelManager::LoraSpec diffusion = f.spec(kRefMultiplier);
    diffusion.tensor_prefix          = "lora.model.diffusion_model";
    ASSERT_TRUE(f.m.set_loras({diffusion}, VERSION_SD1));
    EXPECT_TRUE(near(f.use(), merged(kRefMultiplier)));
}

// The same file for the high-noise network and for the others: two files of
// the loader under their own prefixes; dropping one from the list removes it.
TEST(ModelManagerLora, HighNoiseCopyIsASecondFile) {
    Fixture f;
    ModelManager::LoraSpec high = f.spec(1.0f);
    high.is_high_noise          = true;
    std::vector<ModelManager::LoraSpec> specs = {f.spec(1.0f), high};
    ASSERT_TRUE(f.m.prepare_lora_sources(specs));
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_NE(specs[0].source_id, specs[1].source_id);
    EXPECT_EQ(f.m.lora_file_ids.size(), 2u);
    for (const auto& record : f.m.loader.file_records) {
        if (record.id == specs[1].source_id) {
            EXPECT_EQ(record.prefix, "lora.model.high_noise_");
        }
    }

    std::vector<ModelManager::LoraSpec> again = {f.spec(1.0f)};
    ASSERT_TRUE(f.m.prepare_lora_sources(again));
    EXPECT_EQ(again[0].source_id, specs[0].source_id) << "an added file keeps its id";
    EXPECT_EQ(f.m.loader.file_revision(specs[1].source_id), 0u);
    EXPECT_EQ(f.m.lora_file_ids, std::set<uint64_t>{specs[0].source_id});
}

// The merge itself is supplied from above the manager: without a merger a
// configured adapter fails the preparation instead of leaving the weight
// silently unmerged, and installing one merges it.
TEST(ModelManagerLora, WithoutAMergerConfiguredAdaptersFailToMerge) {
    Fixture f;
    f.m.lora_merger = nullptr;
    ASSERT_TRUE(f.m.set_loras({f.spec(kRefMultiplier)}, VERSION_SD1));
    vx_test::LogCapture log;
    EXPECT_FALSE(f.m.prepare_params({f.w}));
    EXPECT_EQ(log.count("model manager has no LoRA merger"), 1u);
    EXPECT_FALSE(state_of(f.m, f.w).params_loaded);

    f.m.lora_merger = merge_lora_into_params;
    EXPECT_TRUE(near(f.use(), merged(kRefMultiplier)));
}
