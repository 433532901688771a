// One runner's weights over several simulated devices: the row split's
// per-device weights, what it puts into the row-split buffer, its four
// fallbacks to the layer split, and the layer split's back-ends, flags and
// the single-device registration when the CPU is among the devices.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/engine_lora/engine_lora_fixture.h"
#include "support/simulated_device.h"
#include "pipeline/diffusion_engine_internals.h"

using namespace engine_lora_test;
using vx_test::LogCapture;
using Mode = ModelManager::ResidencyMode;

namespace {

// The shift is done in size_t, so multiples such as 10 * kGiB do not overflow a 32-bit int.
constexpr size_t kGiB = size_t(1) << 30;

vx_test::SimulatedDeviceConfig device(const std::string& name, const std::string& registry, size_t free,
                                      bool split_proc = false) {
    vx_test::SimulatedDeviceConfig config;
    config.name          = name;
    config.registry_name = registry;
    config.memory_free   = free;
    if (split_proc) {
        // The name under which a ggml registry hands out its split buffer type. Among the
        // simulated devices RowsA0 carries it, and the tests that expect a row split use RowsA0 as
        // the main device.
        config.procs["ggml_backend_split_buffer_type"] = vx_test::simulated_split_procedure();
    }
    return config;
}

// Registries of simulated devices, made once: "Rows" (row-split procedure,
// four devices with 1 GiB, 10 GiB, nothing and 4 GiB free), "Lay" (two
// devices, no procedure) and two single-device registries.
void register_devices() {
    // The initialiser of a function-local static runs once per process, so each SplitContext can
    // call this function without registering the device names a second time.
    static const bool done = [] {
        vx_test::register_simulated_registry({device("RowsA0", "Rows", kGiB, true), device("RowsA1", "Rows", 10 * kGiB),
                                              device("RowsA2", "Rows", 0), device("RowsA3", "Rows", 4 * kGiB)});
        vx_test::register_simulated_registry({device("LayA0", "Lay", 8 * kGiB), device("LayA1", "Lay", 8 * kGiB)});
        vx_test::register_simulated_device_once("SoloA0", "SoloA");
        vx_test::register_simulated_device_once("SoloB0", "SoloB");
        return true;
    }();
    (void)done;
}

// A diffusion runner with weights of its own: a transformer-block matrix,
// a block norm vector and a matrix outside the blocks.
class BlockDiffusion : public DiffusionModelRunner {
public:
    // With blocks set to false the same three tensors are made, but two of them lose the
    // "transformer_blocks.0." part of their names. The runner then has nothing that counts as a
    // block weight, which is how a test reaches that fallback.
    BlockDiffusion(ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> manager, bool blocks = true)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::move(manager)) {
        const std::string block = blocks ? "transformer_blocks.0." : "";
        // 256 x 256 floats are 262144 bytes and the norm vector is 1024, so the runner's three
        // weights come to 525312 bytes in total.
        tensors_[block + "attn.to_q.weight"] = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, 256, 256);
        tensors_[block + "norm.weight"]      = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, 256);
        tensors_["img_in.weight"]            = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, 256, 256);
    }
    std::string get_desc() override { return "block_diffusion"; }
    // Returns an empty tensor: the tests register this runner and look at the result but never
    // evaluate it.
    vx::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
    // Puts the caller's prefix and a dot before each name, which gives the full names held in
    // kSplitName, kNormName and kOutsideName.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override {
        for (const auto& [name, tensor] : tensors_) {
            tensors[prefix + "." + name] = tensor;
        }
    }
    // Opens the runner's session to the tests, which read the layer-split switch, the extra
    // devices and the memory limits from it.
    vx::ExecutionSession& session() { return *session_; }

private:
    std::map<std::string, ggml_tensor*> tensors_;
};

// A conditioner that names its row-split candidates and records the layer-split settings.
class SplitConditioner : public vx_test::FakeConditioner {
public:
    SplitConditioner() : FakeConditioner({}) {
        // The last argument sets no_alloc, so the context holds tensor descriptions and no data.
        // It has room for four of them; at most three are made, the last one on demand in
        // shared_matrix().
        ctx_    = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
        matrix_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 512, 256);
        vector_ = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 512);
    }
    // The context owns the tensors, so pointers handed out by the two listing methods are valid no
    // longer than the conditioner.
    ~SplitConditioner() override { ggml_free(ctx_); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {
        tensors["text_encoders.t5xxl.transformer.encoder.block.3.layer.0.SelfAttention.q.weight"] = matrix_;
        tensors["text_encoders.t5xxl.transformer.encoder.block.3.layer.0.layer_norm.weight"]     = vector_;
        tensors["text_encoders.t5xxl.transformer.shared.weight"]                                  = shared_matrix();
    }
    // Names the row-split candidates, a subset of what get_param_tensors lists. The shared matrix
    // is left out although it is two-dimensional, so a test can see that this list decides and not
    // the shape. With name_candidates off the map stays as it was, and registration finds nothing
    // to split by rows.
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {
        if (name_candidates) {
            tensors["text_encoders.t5xxl.transformer.encoder.block.3.layer.0.SelfAttention.q.weight"] = matrix_;
        }
    }
    // The three setters just record their arguments. A conditioner receives its layer split
    // through them, whereas a diffusion runner's settings are found in its session.
    void set_runtime_backends(const std::vector<ggml_backend_t>& list) override { backends = list; }
    void set_graph_cut_layer_split_enabled(bool enabled) override { layer_split = enabled; }
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& list) override { limits = list; }

    bool name_candidates = true;
    std::vector<ggml_backend_t> backends;
    std::vector<uint64_t> limits;
    bool layer_split = false;

private:
    // Made on the first request and returned again afterwards. A new tensor per call would give
    // the same weight a different address each time and use up the small context.
    ggml_tensor* shared_matrix() {
        if (shared_ == nullptr) {
            shared_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 256, 256);
        }
        return shared_;
    }
    ggml_context* ctx_    = nullptr;
    ggml_tensor* matrix_  = nullptr;
    ggml_tensor* vector_  = nullptr;
    ggml_tensor* shared_  = nullptr;
};

// A context with back-ends only (no model files).
struct SplitContext {
    VeltrixGGML engine;
    // Sets up by hand the parts of the engine that registration needs, in place of init, which
    // would want a model file. params and split may be null, which leaves them unspecified. The
    // devices are registered first because backends.init looks them up by name.
    SplitContext(const char* backend, const char* params, const char* split, const char* max_vram = "") {
        register_devices();
        EngineInternals::runners(engine).model_config = std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
        EngineInternals::runners(engine).model_manager = std::make_shared<ModelManager>();
        std::string error;
        // EXPECT and not ASSERT, because an ASSERT returns from the function and cannot be used in
        // a constructor. After a failure the object is still completed and the test goes on.
        EXPECT_TRUE(EngineInternals::compute(engine).backends.init(backend, params, split, &error)) << error;
        EXPECT_TRUE(EngineInternals::compute(engine).max_vram.parse(max_vram, &error)) << error;
    }
    // Looks the name up in the engine's own cache, so the handle can be compared by address with
    // those stored in the weight states.
    ggml_backend_t backend(const char* name) {
        return EngineInternals::compute(engine).backends.init_cached_backend(name);
    }
    // Searches the registered weights by full name. An unknown name fails the test but still
    // returns a reference, to an empty static state, so the remaining checks can run.
    const ModelManager::TensorState& state(const std::string& name) {
        for (const auto& state : EngineInternals::runners(engine).model_manager->states) {
            if (state->name == name) {
                return *state;
            }
        }
        ADD_FAILURE() << name << " is not registered";
        static ModelManager::TensorState none;
        return none;
    }
};

// Three weights that separate the conditions for a row split: a matrix inside a block, a vector
// inside a block, and a matrix outside the blocks. The first one qualifies.
const std::string kSplitName   = "model.diffusion_model.transformer_blocks.0.attn.to_q.weight";
const std::string kNormName    = "model.diffusion_model.transformer_blocks.0.norm.weight";
const std::string kOutsideName = "model.diffusion_model.img_in.weight";

} // namespace

TEST(EngineSplit, RowSplitWeighsDevicesByFreeMemory) {
    // The memory limits name the devices in lower case and still match them. RowsA2 gets no limit
    // here, and RowsA3 is registered but not part of the module.
    SplitContext context("diffusion=RowsA0&RowsA1&RowsA2", nullptr, "row", "rowsa0=1,rowsa1=2");
    VeltrixGGML& engine = context.engine;
    auto runner =
        std::make_shared<BlockDiffusion>(context.backend("RowsA0"), EngineInternals::runners(engine).model_manager);
    // The simulated procedure keeps its last call in one shared record, so it is cleared here;
    // otherwise values from an earlier registration could satisfy the checks.
    vx_test::simulated_split_call() = {};
    uint64_t bytes      = 0;
    LogCapture log;
    ASSERT_TRUE(engine.register_runner_params(ModelComponent::DiffusionModel,
                                              std::shared_ptr<DiffusionModelRunner>(runner),
                                              VX_BACKEND_MODULE_DIFFUSION, &bytes));
    // 1 GiB free: an eighth; 10 GiB: all but 2 GiB; nothing free: 1; not listed: 0.
    EXPECT_EQ(vx_test::simulated_split_call().main_device, 0);
    // The shares are in MiB: 1 GiB is 1024, an eighth of which is 128, and 10 GiB less 2 GiB is
    // 10240 - 2048 = 8192. The array is indexed by the position of a device in its registry, so
    // RowsA3 has a 0 at index 3 although the module does not use it.
    const std::vector<float>& fractions = vx_test::simulated_split_call().fractions;
    EXPECT_EQ(std::vector<float>(fractions.begin(), fractions.begin() + 5),
              (std::vector<float>{128.0f, 8192.0f, 1.0f, 0.0f, 0.0f}));
    // 262144 bytes are 0.25 of 1048576, an exact tie that one decimal prints as 0.2.
    EXPECT_EQ(log.count("Diffusion model row split: 1 tensors (0.2 MB) split across 3 devices (main RowsA0)"), 1u);

    ggml_backend_t main = context.backend("RowsA0");
    EXPECT_EQ(EngineInternals::runners(engine).model_manager->split_buffer_types.at(main),
              vx_test::simulated_split_buffer_type());
    // The budgets come from the memory limits, not from the free memory that set the shares: 1 and
    // 2 GiB as given, and 0 for RowsA2, which has no limit. The list keeps the order of the
    // devices in the module's setting, with the main device first.
    const std::vector<std::pair<ggml_backend_t, uint64_t>> budgets = {
        {main, uint64_t(kGiB)}, {context.backend("RowsA1"), uint64_t(2 * kGiB)}, {context.backend("RowsA2"), 0}};
    EXPECT_EQ(
        EngineInternals::runners(engine).model_manager->split_buffer_devices.at(vx_test::simulated_split_buffer_type()),
        budgets);
    // Only the block matrix goes into the row-split buffer; all compute on the main device.
    EXPECT_EQ(context.state(kSplitName).split_buffer_type, vx_test::simulated_split_buffer_type());
    EXPECT_EQ(context.state(kNormName).split_buffer_type, nullptr);
    EXPECT_EQ(context.state(kOutsideName).split_buffer_type, nullptr);
    // The three weights are treated alike apart from the buffer type: they are computed and stored
    // on the main device, and their storage does not follow the compute device as it can under a
    // layer split.
    for (const std::string& name : {kSplitName, kNormName, kOutsideName}) {
        EXPECT_EQ(context.state(name).compute_backend, main) << name;
        EXPECT_EQ(context.state(name).params_backend, main) << name;
        EXPECT_FALSE(context.state(name).params_follow_compute) << name;
    }
    // The byte count covers all registered weights, 525312 here, and not just the one matrix that
    // is split.
    EXPECT_EQ(bytes, 2u * 256 * 256 * 4 + 256 * 4);
    EXPECT_FALSE(runner->session().layer_split_enabled_);
}

TEST(EngineSplit, RowSplitFallsBackToTheLayerSplit) {
    // Each row ends in the same layer split for a different reason. The last one uses devices that
    // can split by rows, and gives the runner no block weights instead.
    const struct {
        const char* name;
        const char* backend;
        bool blocks;
        const char* reason;
    } cases[] = {
        {"no split buffer type", "diffusion=LayA0&LayA1", true, "backend has no split buffer type"},
        {"two registries", "diffusion=SoloA0&SoloB0", true, "devices span different backend registries"},
        {"no block weights", "diffusion=RowsA0&RowsA1", false, "no row-splittable transformer block weights found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SplitContext context(c.backend, nullptr, "diffusion=row");
        VeltrixGGML& engine = context.engine;
        // The order of the module's setting is kept, so devices[0] is the main device and the
        // runner is created on it.
        const auto devices  = EngineInternals::compute(engine).backends.runtime_backends(VX_BACKEND_MODULE_DIFFUSION);
        auto runner =
            std::make_shared<BlockDiffusion>(devices[0], EngineInternals::runners(engine).model_manager, c.blocks);
        LogCapture log;
        ASSERT_TRUE(engine.register_runner_params(ModelComponent::HighNoiseDiffusionModel,
                                                  std::shared_ptr<DiffusionModelRunner>(runner),
                                                  VX_BACKEND_MODULE_DIFFUSION));
        EXPECT_EQ(log.count(std::string("High noise diffusion model: row split unavailable (") + c.reason +
                            "); falling back to layer split"),
                  1u);
        // The layer split takes all three weights, not just those inside blocks, and it does so in
        // the row without block names as well.
        EXPECT_EQ(log.count("High noise diffusion model graph-cut layer split: deferring 3 tensors across 2 runtime "
                            "backends until first graph"),
                  1u);
        EXPECT_TRUE(runner->session().layer_split_enabled_);
        // The session lists the devices beside its own.
        EXPECT_EQ(runner->session().runtime_backends_, std::vector<ggml_backend_t>(devices.begin() + 1, devices.end()));
        // No trace of the attempted row split may remain: a weight that kept its split buffer type
        // would be placed by rows while the session computes by layers.
        for (const auto& state : EngineInternals::runners(engine).model_manager->states) {
            EXPECT_EQ(state->split_buffer_type, nullptr) << state->name;
        }
    }
}

TEST(EngineSplit, LayerSplitBackEndsAndFlags) {
    const struct {
        const char* name;
        const char* backend;
        const char* params;
        bool switched;       // the runner computes in segments over the devices
        // Where the weights are kept. With "diffusion=cpu" they stay in RAM whatever device
        // computes them, so this row expects no following.
        const char* stored;  // parameter back-end; null: the main device
        // Whether a weight's storage moves along with the device that computes it. That holds when
        // the layer split is on and no parameter back-end is named; keeping the weights on disk
        // changes the mode but not this.
        bool follow;
        Mode mode;
    } cases[] = {
        {"weights follow their segment", "diffusion=LayA0&LayA1", nullptr, true, nullptr, true, Mode::Resident},
        {"weights on disk", "diffusion=LayA0&LayA1", "diffusion=disk", true, nullptr, true, Mode::Disk},
        {"weights in RAM", "diffusion=LayA0&LayA1", "diffusion=cpu", true, "cpu", false, Mode::Resident},
        {"CPU among the devices", "diffusion=LayA0&cpu", nullptr, false, nullptr, false, Mode::Resident},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null split setting with two devices selects the layer split. The limits are 1 GiB for
        // LayA0 and 3 GiB for LayA1.
        SplitContext context(c.backend, c.params, nullptr, "laya0=1,laya1=3");
        VeltrixGGML& engine = context.engine;
        const auto devices  = EngineInternals::compute(engine).backends.runtime_backends(VX_BACKEND_MODULE_DIFFUSION);
        ggml_backend_t main = context.backend("LayA0");
        auto runner         = std::make_shared<BlockDiffusion>(main, EngineInternals::runners(engine).model_manager);
        LogCapture log;
        ASSERT_TRUE(engine.register_runner_params(ModelComponent::DiffusionModel,
                                                  std::shared_ptr<DiffusionModelRunner>(runner),
                                                  VX_BACKEND_MODULE_DIFFUSION));
        EXPECT_EQ(runner->session().layer_split_enabled_, c.switched);
        if (c.switched) {
            // The session lists the devices beside its own.
        EXPECT_EQ(runner->session().runtime_backends_, std::vector<ggml_backend_t>(devices.begin() + 1, devices.end()));
            // The limits include the runner's own device at index 0, while the device list above
            // leaves it out: two limits stand beside one extra device.
            EXPECT_EQ(runner->session().backend_limits_, (std::vector<uint64_t>{kGiB, 3 * kGiB}));
        } else {
            // With the CPU in the list the module falls back to its main device alone, and the
            // message says how to keep the weights in RAM instead.
            EXPECT_EQ(log.count("Diffusion model: layer split across a CPU device is not supported; using LayA0 (use "
                                "--params-backend diffusion=cpu to keep weights in RAM)"),
                      1u);
        }
        ggml_backend_t stored = c.stored != nullptr ? context.backend(c.stored) : main;
        // Checked before the loop, which would pass without testing anything if no weight were
        // registered.
        ASSERT_EQ(EngineInternals::runners(engine).model_manager->states.size(), 3u);
        for (const auto& state : EngineInternals::runners(engine).model_manager->states) {
            // Even with the layer split on, each weight still shows the main device: the
            // distribution over the devices waits for the first graph, and none is computed here.
            EXPECT_EQ(state->compute_backend, main) << state->name;
            EXPECT_EQ(state->params_backend, stored) << state->name;
            EXPECT_EQ(state->params_follow_compute, c.follow) << state->name;
            EXPECT_EQ(state->mode, c.mode) << state->name;
        }
    }
}

// The conditioner offers its own row-split candidates and takes the layer
// split through its own setters.
TEST(EngineSplit, ConditionerOnTheTextEncoderModule) {
    for (const bool candidates : {true, false}) {
        SCOPED_TRACE(candidates ? "with candidates" : "without candidates");
        SplitContext context("te=RowsA0&RowsA3", nullptr, "te=row");
        VeltrixGGML& engine = context.engine;
        auto conditioner    = std::make_shared<SplitConditioner>();
        // Has to be set before the registration, which asks for the candidates to choose between
        // row and layer split.
        conditioner->name_candidates = candidates;
        LogCapture log;
        ASSERT_TRUE(engine.register_runner_params(ModelComponent::Conditioner,
                                                  std::shared_ptr<Conditioner>(conditioner), VX_BACKEND_MODULE_TE));
        const std::string q = "text_encoders.t5xxl.transformer.encoder.block.3.layer.0.SelfAttention.q.weight";
        const std::string shared = "text_encoders.t5xxl.transformer.shared.weight";
        if (candidates) {
            // The matrix has 512 x 256 floats, 524288 bytes, which is exactly 0.5 MB in units of
            // 1048576.
            EXPECT_EQ(log.count("Conditioner model row split: 1 tensors (0.5 MB) split across 2 devices (main RowsA0)"),
                      1u);
            EXPECT_EQ(context.state(q).split_buffer_type, vx_test::simulated_split_buffer_type());
            EXPECT_EQ(context.state(shared).split_buffer_type, nullptr) << "not a candidate";
            EXPECT_FALSE(conditioner->layer_split);
        } else {
            EXPECT_EQ(log.count("Conditioner model: row split unavailable (no row-splittable transformer block "
                                "weights found); falling back to layer split"),
                      1u);
            EXPECT_TRUE(conditioner->layer_split);
            // The conditioner is given the complete device list with the main device in front,
            // unlike a runner's session, which lists the others. No memory limit was set, so the
            // limits hold one 0 for each device.
            EXPECT_EQ(conditioner->backends,
                      EngineInternals::compute(engine).backends.runtime_backends(VX_BACKEND_MODULE_TE));
            EXPECT_EQ(conditioner->limits, (std::vector<uint64_t>{0, 0}));
            EXPECT_EQ(context.state(q).split_buffer_type, nullptr);
        }
    }
}

// A refused registration (a weight registered twice) fails the split registration.
TEST(EngineSplit, RefusedRegistrationFails) {
    for (const char* split : {"row", "layer"}) {
        SCOPED_TRACE(split);
        SplitContext context("diffusion=RowsA0&RowsA1", nullptr, split);
        VeltrixGGML& engine = context.engine;
        auto runner =
            std::make_shared<BlockDiffusion>(context.backend("RowsA0"), EngineInternals::runners(engine).model_manager);
        const std::shared_ptr<DiffusionModelRunner> base(runner);
        // The first registration has to succeed, or the refusal below could have another cause.
        // The second passes the same runner under another component; the component does not change
        // the weight names, so they collide in both split modes.
        ASSERT_TRUE(engine.register_runner_params(ModelComponent::DiffusionModel, base, VX_BACKEND_MODULE_DIFFUSION));
        // Opened after the successful registration, so the message counted can come from the
        // refused one alone.
        LogCapture log;
        EXPECT_FALSE(
            engine.register_runner_params(ModelComponent::HighNoiseDiffusionModel, base, VX_BACKEND_MODULE_DIFFUSION));
        EXPECT_GE(log.count("is already registered"), 1u);
    }
}

// A context whose diffusion module spans two devices computes the layer over
// them, with a merged and with a run-time LoRA.
TEST(EngineSplit, LayerSplitContextComputes) {
    // Called directly because no SplitContext is made here; the device names have to exist before
    // init reads them from the configuration.
    register_devices();
    const std::string dir   = vx_test::temp_dir();
    const std::string model = write_linear_model(dir);
    const std::string path  = write_linear_lora(dir + "/plain.safetensors", "plain");
    for (const vx_lora_apply_mode_t mode : {VX_LORA_APPLY_IMMEDIATELY, VX_LORA_APPLY_AT_RUNTIME}) {
        SCOPED_TRACE(vx_lora_apply_mode_name(mode));
        LinearRecord record;
        vx::ContextConfig config = linear_config(model, mode);
        config.backend           = "diffusion=LayA0&LayA1";
        VeltrixGGML engine;
        // Opened before init, since the deferral message is written while the model is being
        // loaded.
        LogCapture log;
        ASSERT_TRUE(engine.init(config));
        EXPECT_EQ(log.count("Diffusion model graph-cut layer split: deferring 2 tensors across 2 runtime backends "
                            "until first graph"),
                  1u);
        LinearDiffusion& net = linear(EngineInternals::runners(engine).diffusion_model);
        // This first evaluation is also the first graph, at which the deferred weights are
        // distributed over the two devices. The unchanged base output shows that the distribution
        // does not alter the result.
        EXPECT_TRUE(vx_test::near(net.forward(), ref("plain.y_base"), 1e-5));
        const vx_lora_t lora{false, kMultiplier, path.c_str()};
        // The LoRA arrives after the weights have been distributed, so both the merge and the
        // run-time adapter have to work with the placement that the layer split has chosen.
        ASSERT_TRUE(engine.apply_loras(&lora, 1));
        EXPECT_TRUE(vx_test::near(net.forward(), ref("plain.y"), 1e-4));
    }
}
