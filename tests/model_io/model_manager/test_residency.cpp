// The manager as graph execution drives it: preparing and releasing a graph's
// parameters with their use counts and compute copies, runtime owners and
// their memory, eviction when a session ends, moving parameters between
// compute back-ends, capacity reports, and a cut MLP computed through the
// manager whole on the CPU and segment by segment on a simulated GPU.

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/execution/graph_runner/mlp_runner.h"
#include "core/graph/ggml_extend_backend.h"
#include "manager_fixtures.h"
#include "support/capture.h"
#include "support/simulated_device.h"
#include "support/test_residency_manager.h"

using namespace manager_test;
using Mode = ModelManager::ResidencyMode;

namespace {

constexpr uint64_t kResidencyLargest = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kResidencyMargin  = uint64_t(512) << 20;

const Gpu& residency_gpu() {
    static Gpu g = make_gpu("SimResidency0");
    return g;
}

// A GPU with asynchronous copies: the next segment's weights are prefetched.
const Gpu& async_gpu() {
    static Gpu g = make_gpu("SimResidencyAsync0", 0, GGML_BACKEND_DEVICE_TYPE_GPU, true);
    return g;
}

// The same with a throttled link: the copies run on the back-end's copy
// thread, and activation waits for them through the event.
const Gpu& linked_gpu() {
    static Gpu g = [] {
        vx_test::SimulatedDeviceConfig config;
        config.name                  = "SimResidencyLink0";
        config.alignment             = 32;
        config.async                 = true;
        config.copy_bytes_per_second = 4.0 * 1024 * 1024; // a 1 KiB layer takes about 0.25 ms
        Gpu made;
        made.device  = vx_test::make_simulated_device(config);
        made.backend = ggml_backend_dev_init(made.device, nullptr);
        return made;
    }();
    return g;
}

} // namespace

// register -> prepare / release -> runtime residency -> evict -> remove, as an
// execution session makes the calls.
TEST(ModelManagerResidency, DriverInTheDocumentedOrder) {
    Params params;
    Model model(vx_test::temp_dir(),
                {{"w0", {8, 4}, 1.0f}, {"b0", {8}, 100.0f}, {"w1", {8, 4}, 200.0f}, {"d", {8}, 300.0f}});
    ModelManager& m = model.manager;
    ggml_tensor* w0 = params.make({8, 4});
    ggml_tensor* b0 = params.make({8});
    ggml_tensor* w1 = params.make({8, 4});
    ggml_tensor* d  = params.make({8});
    ASSERT_TRUE(register_map(m, {{"w0", w0}, {"b0", b0}, {"w1", w1}}, residency_gpu().backend, cpu_backend()));
    ASSERT_TRUE(register_map(m, {{"d", d}}, residency_gpu().backend, cpu_backend(), Mode::Disk));
    ggml_tensor* w1_row = ggml_view_1d(params.ctx(), w1, 8, 8 * sizeof(float));

    const uint64_t owner = 11;
    m.register_runtime_owner(owner);

    // First graph: loaded from the file, copied to the GPU, counted once.
    ASSERT_TRUE(m.prepare_params({w0, b0}));
    EXPECT_EQ(m.usage_epoch, 1u);
    for (const ggml_tensor* t : {w0, b0}) {
        EXPECT_EQ(state_of(m, t).active_count, 1);
        EXPECT_EQ(state_of(m, t).last_use_epoch, 1u);
        EXPECT_TRUE(state_of(m, t).compute_staged);
        EXPECT_EQ(ggml_backend_buffer_get_type(t->buffer), residency_gpu().buft());
    }
    EXPECT_EQ(read_f32(w0), counting(32, 1.0f));
    ASSERT_EQ(m.compute_staging_blocks.size(), 1u);
    const ggml_tensor* shadow = m.compute_staging_blocks[0]->entries[0].second;
    ASSERT_TRUE(ggml_backend_buffer_is_host(shadow->buffer)); // the stored location
    void* w0_stored = shadow->data;

    // A second graph with w0 counts it twice; a view stands for its parameter.
    ASSERT_TRUE(m.prepare_params({w0}));
    ASSERT_TRUE(m.prepare_params({w1_row, d}));
    EXPECT_EQ(m.usage_epoch, 3u);
    EXPECT_EQ(state_of(m, w0).active_count, 2);
    EXPECT_EQ(state_of(m, w0).last_use_epoch, 2u);
    EXPECT_EQ(state_of(m, b0).last_use_epoch, 1u);
    EXPECT_EQ(state_of(m, w1).active_count, 1);
    EXPECT_EQ(read_f32(d), counting(8, 300.0f));
    EXPECT_EQ(m.compute_staging_blocks.size(), 2u);

    // Releases: a tensor listed twice counts once, a count never goes below 0.
    m.release_compute_backend_params({w0, w0});
    EXPECT_EQ(state_of(m, w0).active_count, 1);
    m.release_compute_backend_params({w0, b0});
    m.release_compute_backend_params({b0});
    m.release_compute_backend_params({w1, d});
    for (const auto& s : m.states) {
        EXPECT_EQ(s->active_count, 0) << s->name;
    }
    // The copies outlive the graphs that needed them.
    EXPECT_EQ(m.compute_staging_blocks.size(), 2u);
    EXPECT_EQ(ggml_backend_buffer_get_type(w0->buffer), residency_gpu().buft());

    // Runtime residency, per owner and back-end.
    m.update_runtime_residency(owner, residency_gpu().backend, 4096);
    m.update_runtime_residency(12, residency_gpu().backend, 1000);
    m.update_runtime_residency(12, cpu_backend(), 77);
    m.update_runtime_residency(0, residency_gpu().backend, 5);
    EXPECT_EQ(m.other_runtime_resident_bytes(owner, residency_gpu().backend), 1000u);
    EXPECT_EQ(m.other_runtime_resident_bytes(12, residency_gpu().backend), 4096u);
    EXPECT_EQ(m.other_runtime_resident_bytes(99, residency_gpu().backend), 5096u);
    EXPECT_EQ(m.other_runtime_resident_bytes(99, nullptr), 0u);
    m.update_runtime_residency(12, residency_gpu().backend, 0);
    EXPECT_EQ(m.other_runtime_resident_bytes(owner, residency_gpu().backend), 0u);
    EXPECT_EQ(m.runtime_residency.size(), 2u);

    // Eviction at the session's end goes by whole blocks: w0 takes b0 along;
    // w1 takes d along, whose stored data (loaded on demand) goes too.
    m.evict_compute_backend_params({w0});
    ASSERT_EQ(m.compute_staging_blocks.size(), 1u);
    EXPECT_EQ(w0->data, w0_stored);
    EXPECT_FALSE(state_of(m, b0).compute_staged);
    EXPECT_EQ(read_f32(w0), counting(32, 1.0f));
    m.evict_compute_backend_params({w1});
    EXPECT_TRUE(m.compute_staging_blocks.empty());
    EXPECT_EQ(d->data, nullptr);
    EXPECT_FALSE(state_of(m, d).params_loaded);
    EXPECT_TRUE(state_of(m, w1).params_loaded);
    EXPECT_EQ(read_f32(w1), counting(32, 200.0f));
    EXPECT_EQ(vx_test::simulated_allocated_bytes(residency_gpu().device), 0u);

    m.remove_runtime_owner(owner);
    EXPECT_EQ(m.runtime_owners.count(owner), 0u);
    ASSERT_EQ(m.runtime_residency.size(), 1u);
    EXPECT_EQ(m.runtime_residency.begin()->first.first, 12u);

    ASSERT_TRUE(m.unregister_param_tensors(ModelComponent::DiffusionModel));
    EXPECT_TRUE(m.params_blocks.empty());
}

// What a failed or empty preparation leaves: no use counted, no idle memory.
TEST(ModelManagerResidency, FailedPreparationCountsNothing) {
    Params params;
    Model model(vx_test::temp_dir(), {{"w", {32}}, {"d", {32}}});
    ModelManager& m = model.manager;
    ggml_tensor* w        = params.make({32});
    ggml_tensor* d        = params.make({32});
    ggml_tensor* absent   = params.make({4});
    ggml_tensor* stranger = params.make({4});
    ASSERT_TRUE(register_map(m, {{"w", w}}, residency_gpu().backend, cpu_backend()));
    ASSERT_TRUE(register_map(m, {{"d", d}}, residency_gpu().backend, cpu_backend(), Mode::Disk));
    ASSERT_TRUE(register_map(m, {{"absent", absent}}, cpu_backend(), cpu_backend()));

    EXPECT_TRUE(m.prepare_params({}));
    EXPECT_EQ(m.usage_epoch, 0u);

    vx_test::LogCapture log;
    EXPECT_FALSE(m.prepare_params({w, stranger}));
    EXPECT_FALSE(m.prepare_params({w, absent}));
    EXPECT_EQ(log.count("not in model metadata"), 1u);

    // The GPU refuses the copies: the data loaded for them on demand goes again.
    vx_test::set_simulated_allocations_left(residency_gpu().device, 0);
    EXPECT_FALSE(m.prepare_params({w, d}));
    vx_test::set_simulated_allocations_left(residency_gpu().device, -1);
    EXPECT_TRUE(m.compute_staging_blocks.empty());
    EXPECT_FALSE(state_of(m, d).params_loaded);
    EXPECT_TRUE(state_of(m, w).params_loaded); // kept for good
    EXPECT_EQ(m.usage_epoch, 0u);
    for (const auto& s : m.states) {
        EXPECT_EQ(s->active_count, 0) << s->name;
    }

    ASSERT_TRUE(m.prepare_params({w, d}));
    EXPECT_EQ(m.usage_epoch, 1u);
    m.release_compute_backend_params({w, d});
    m.release_all();
}

TEST(ModelManagerResidency, AssigningComputeBackends) {
    Params params;
    Model model(vx_test::temp_dir(), {{"p", {8}}, {"q", {8}}, {"r", {8}}, {"s", {8}}});
    ModelManager& m = model.manager;
    ggml_tensor* p = params.make({8}); // only the compute back-end moves
    ggml_tensor* q = params.make({8}); // on demand: both move
    ggml_tensor* r = params.make({8}); // follows its compute back-end
    ggml_tensor* s = params.make({8});
    ASSERT_TRUE(register_map(m, {{"p", p}, {"s", s}}, residency_gpu().backend, cpu_backend()));
    ASSERT_TRUE(register_map(m, {{"q", q}}, residency_gpu().backend, residency_gpu().backend, Mode::Disk));
    ASSERT_TRUE(register_map(m, {{"r", r}}, residency_gpu().backend, residency_gpu().backend, Mode::Resident, nullptr, true));
    auto backends = [&](const ggml_tensor* t) {
        return std::make_pair(state_of(m, t).compute_backend, state_of(m, t).params_backend);
    };
    ggml_backend_t cpu = cpu_backend();
    ggml_backend_t dev = residency_gpu().backend;

    vx_test::LogCapture log;
    EXPECT_TRUE(m.assign_compute_backend({}, nullptr));
    EXPECT_FALSE(m.assign_compute_backend({p}, nullptr));
    EXPECT_EQ(log.count("model manager cannot assign tensors to a null compute backend"), 1u);

    ASSERT_TRUE(m.assign_compute_backend({p, q, r}, cpu));
    EXPECT_EQ(backends(p), std::make_pair(cpu, cpu));
    EXPECT_EQ(backends(q), std::make_pair(cpu, cpu));
    EXPECT_EQ(backends(r), std::make_pair(cpu, cpu));
    ASSERT_TRUE(m.assign_compute_backend({p, q, r}, dev));
    EXPECT_EQ(backends(p), std::make_pair(dev, cpu));
    EXPECT_EQ(backends(q), std::make_pair(dev, dev));

    // Where it is already, an active parameter stays untouched.
    ASSERT_TRUE(m.prepare_params({p}));
    EXPECT_TRUE(m.assign_compute_backend({p}, dev));
    // Elsewhere it is refused; parameters before it have moved already.
    EXPECT_FALSE(m.assign_compute_backend({s, p, r}, cpu));
    EXPECT_EQ(log.count("model manager cannot move active tensor 'p' to another compute backend"), 1u);
    EXPECT_EQ(backends(s).first, cpu);
    EXPECT_EQ(backends(r).first, dev);
    m.release_compute_backend_params({p});
    // Idle but still copied to the GPU: refused as well.
    EXPECT_FALSE(m.assign_compute_backend({p}, cpu));
    EXPECT_EQ(log.count("model manager cannot move active tensor 'p'"), 2u);

    // Loaded data cannot change its parameter back-end.
    ASSERT_TRUE(m.prepare_params({q}));
    m.release_compute_backend_params({q});
    EXPECT_FALSE(m.assign_compute_backend({q}, cpu));
    EXPECT_EQ(log.count("model manager cannot move loaded tensor 'q' to another params backend"), 1u);
    EXPECT_EQ(backends(q), std::make_pair(dev, dev));
    m.release_all();
}

TEST(ModelManagerResidency, CapacityReports) {
    Params params;
    Model model(vx_test::temp_dir(), {{"a", {64}}, {"b", {40}}, {"c", {64}}});
    ModelManager& m = model.manager;
    ggml_tensor* a = params.make({64}); // 256 bytes
    ggml_tensor* b = params.make({40}); // 160 bytes, 160 aligned to 32
    ggml_tensor* c = params.make({64});
    ggml_tensor* stranger = params.make({4});
    ASSERT_TRUE(register_map(m, {{"a", a}, {"b", b}}, residency_gpu().backend, cpu_backend()));
    ASSERT_TRUE(register_map(m, {{"c", c}}, cpu_backend(), cpu_backend()));
    m.update_runtime_residency(5, residency_gpu().backend, 1000); // another session

    DeviceMemoryRequest request;
    request.backend        = residency_gpu().backend;
    request.required_bytes = 100;
    request.resident_bytes = 30;

    // Each parameter counted once; nothing is resident yet.
    ComputeBackendCapacity report = m.inspect_compute_backend_capacity(request, {a, b, a}, false);
    ASSERT_TRUE(report.valid);
    EXPECT_EQ(report.required_device_bytes, 100 + 256 + 160 + kResidencyMargin);
    EXPECT_EQ(report.required_budget_bytes, 30u + 100 + 256 + 160);
    EXPECT_EQ(report.available_device_bytes, (uint64_t(8) << 30) - 1000 - 30);
    EXPECT_EQ(report.available_budget_bytes, kResidencyLargest); // no budget
    EXPECT_FALSE(report.over_budget);
    EXPECT_TRUE(m.fits_compute_backend_capacity(request, {a, b}));
    EXPECT_EQ(m.inspect_compute_backend_params({a, b}), std::make_pair(false, uint64_t(416))); // not asynchronous

    // A budget counts the copies made and the other sessions' memory.
    ASSERT_TRUE(m.prepare_params({a}));
    m.release_compute_backend_params({a});
    request.budget_bytes = 2000;
    report               = m.inspect_compute_backend_capacity(request, {a, b}, false);
    EXPECT_EQ(report.required_budget_bytes, 30u + 100 + 160);
    EXPECT_EQ(report.available_budget_bytes, 2000u - 256 - 1000);
    EXPECT_TRUE(report.fits());
    EXPECT_EQ(m.inspect_compute_backend_params({a}), std::make_pair(false, uint64_t(0)));
    request.budget_bytes = 1200;
    report               = m.inspect_compute_backend_capacity(request, {b}, false);
    EXPECT_TRUE(report.over_budget);
    EXPECT_EQ(report.available_budget_bytes, 0u);
    EXPECT_FALSE(m.fits_compute_backend_capacity(request, {b}));
    {
        // Making room goes through the manager's execution engine, which has
        // nothing to evict here.
        vx_test::LogCapture log;
        EXPECT_FALSE(m.ensure_compute_backend_capacity(request, {b}, {}, {}));
        EXPECT_EQ(log.count("execution engine cannot make enough memory available on SimResidency0"), 1u);
        request.budget_bytes = 2000;
        EXPECT_TRUE(m.ensure_compute_backend_capacity(request, {b}, {}, {}));
        request.budget_bytes = 1200;
    }

    // The CPU always fits; unknown device memory fits; unresolvable tensors do not.
    DeviceMemoryRequest on_cpu = request;
    on_cpu.backend             = cpu_backend();
    on_cpu.required_bytes      = kResidencyLargest;
    EXPECT_TRUE(m.fits_compute_backend_capacity(on_cpu, {c}));
    request.budget_bytes = 0;
    vx_test::set_simulated_memory(residency_gpu().device, 0, 0);
    report = m.inspect_compute_backend_capacity(request, {b}, false);
    vx_test::set_simulated_memory(residency_gpu().device, size_t(8) << 30, size_t(8) << 30);
    EXPECT_EQ(report.available_device_bytes, kResidencyLargest);
    EXPECT_TRUE(report.fits());
    {
        vx_test::LogCapture log;
        EXPECT_FALSE(m.inspect_compute_backend_capacity(request, {stranger}, false).valid);
        EXPECT_FALSE(m.fits_compute_backend_capacity(request, {stranger}));
        EXPECT_FALSE(m.inspect_compute_backend_capacity(DeviceMemoryRequest{}, {a}, false).valid);
    }
    m.release_all();
}

// The cut MLP through the model manager, against the same network run with
// its weights in the runner and the bookkeeping test manager.
enum class MlpDevice { Cpu, Gpu, AsyncGpu, LinkedGpu };
class ManagedMlpRun : public ::testing::TestWithParam<MlpDevice> {};

TEST_P(ManagedMlpRun, MatchesTheTestManagerRun) {
    constexpr int64_t kWidth  = 16;
    constexpr int kLayers     = 3;
    constexpr int64_t kTokens = 4;
    const bool on_gpu         = GetParam() != MlpDevice::Cpu;
    const Gpu& device         = GetParam() == MlpDevice::AsyncGpu    ? async_gpu()
                                : GetParam() == MlpDevice::LinkedGpu ? linked_gpu()
                                                                     : residency_gpu();
    const bool async          = GetParam() == MlpDevice::AsyncGpu || GetParam() == MlpDevice::LinkedGpu;
    ggml_backend_t backend    = on_gpu ? device.backend : cpu_backend();

    // The reference run: runner-owned weights, a manager that keeps books only.
    std::vector<float> expected;
    {
        auto books       = std::make_shared<vx_test::TestResidencyManager>();
        books->ensure_capacity_handler = [](const DeviceMemoryRequest&, const std::vector<ggml_tensor*>&,
                                            const std::vector<std::vector<ggml_tensor*>>&,
                                            const std::vector<ggml_tensor*>&) { return true; };
        mlp::MlpRunner runner(backend, books, kWidth, kLayers);
        for (ggml_tensor* w : runner.weights()) {
            books->register_param(w, backend);
        }
        books->set_device_capacity(backend, 0);
        std::optional<vx::Tensor<float>> out = runner.forward(runner.input(kTokens), 2);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(runner.session_->segment_count_, on_gpu ? uint64_t(kLayers) : 1u);
        expected = out->values();
    }

    // The same weights in a model file, placed by the model manager: kept on
    // the host and copied to the GPU while the graphs use them.
    auto manager = std::make_shared<ModelManager>();
    mlp::MlpRunner runner(backend, manager, kWidth, kLayers, nullptr, mlp::MlpRunner::Placement::Manager);
    std::vector<loading_test::StoredTensor> stored;
    for (const auto& [name, weight] : runner.stored_weights()) {
        stored.push_back({name, "F32", {weight.first.rbegin(), weight.first.rend()}, loading_test::raw(weight.second)});
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.add_file(loading_test::write_safetensors(vx_test::temp_dir() + "/mlp.safetensors", stored)));
    ASSERT_TRUE(manager->set_loader(loader));
    ASSERT_TRUE(manager->register_param_tensors(ModelComponent::DiffusionModel, runner.weight_map(), Mode::Resident,
                                                backend, cpu_backend()));
    // The weights fit, the compute buffers with the headroom of a whole run do not.
    runner.session_->max_graph_vram_bytes_ = uint64_t(64) << 20;

    const vx::Tensor<float> x = runner.input(kTokens);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::optional<vx::Tensor<float>> out = runner.forward(x, 2);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(runner.session_->segment_count_, on_gpu ? uint64_t(kLayers) : 1u);
        EXPECT_EQ(out->values(), expected);
        for (const auto& s : manager->states) {
            EXPECT_EQ(s->active_count, 0) << s->name;
            EXPECT_EQ(s->compute_staged, on_gpu) << s->name;
        }
        EXPECT_TRUE(manager->prefetch_blocks.empty());
    }
    // Later segments' weights came through the copy back-end.
    EXPECT_EQ(manager->prefetch_backends.size(), async ? 1u : 0u);
    EXPECT_EQ(manager->runtime_owners.count(runner.session_->owner_id()), 1u);

    // The session's end frees the copies and forgets the owner.
    runner.runner_end();
    EXPECT_TRUE(manager->compute_staging_blocks.empty());
    EXPECT_TRUE(manager->runtime_owners.empty());
    EXPECT_TRUE(manager->runtime_residency.empty());
    ASSERT_TRUE(manager->unregister_param_tensors(ModelComponent::DiffusionModel));
    EXPECT_EQ(vx_test::simulated_allocated_bytes(device.device), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ManagedMlpRun,
                         ::testing::Values(MlpDevice::Cpu, MlpDevice::Gpu, MlpDevice::AsyncGpu, MlpDevice::LinkedGpu),
                         [](const ::testing::TestParamInfo<MlpDevice>& info) {
                             return std::string(info.param == MlpDevice::Cpu        ? "Cpu"
                                                : info.param == MlpDevice::Gpu      ? "SimulatedGpu"
                                                : info.param == MlpDevice::AsyncGpu ? "SimulatedAsyncGpu"
                                                                                    : "SimulatedGpuWithThrottledLink");
                         });
