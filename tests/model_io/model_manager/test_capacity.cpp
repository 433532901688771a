// Device capacity and eviction: what the capacity report makes of the memory
// figures a device reports, of budgets and of row-split devices; which weight
// blocks are offered for eviction, the refusal of a stale block, evicting a
// copy kept for good and reading it back, and making room for a request.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "manager_fixtures.h"
#include "support/capture.h"
#include "support/simulated_device.h"

using namespace manager_test;
using Mode = ModelManager::ResidencyMode;

namespace {

constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB     = uint64_t(1) << 20;
constexpr uint64_t kMargin  = 512 * kMiB;

Gpu make_device(const std::string& name, enum ggml_backend_dev_type type) {
    return make_gpu(name, 0, type);
}

// A plain GPU, a discrete and an integrated Vulkan GPU.
const Gpu& plain() {
    static Gpu g = make_device("SimCapacity0", GGML_BACKEND_DEVICE_TYPE_GPU);
    return g;
}
const Gpu& vulkan() {
    static Gpu g = make_device("Vulkan7", GGML_BACKEND_DEVICE_TYPE_GPU);
    return g;
}
const Gpu& vulkan_igpu() {
    static Gpu g = make_device("VulkanIgpu0", GGML_BACKEND_DEVICE_TYPE_IGPU);
    return g;
}

const Gpu& evict_gpu() {
    static Gpu g = make_gpu("SimEvict0");
    return g;
}

void reset_memory(const Gpu& gpu) {
    vx_test::set_simulated_memory(gpu.device, size_t(8) << 30, size_t(8) << 30);
}

} // namespace

// Available device memory from the reported figures, with 2 MiB used outside
// the weights (1 MiB by another session, 1 MiB by the requesting one).
TEST(ModelManagerCapacity, AvailableDeviceMemory) {
    Params params;
    Model model(vx_test::temp_dir(), {{"p", {64}}});
    ModelManager& m = model.manager;
    ggml_tensor* p = params.make({64}); // 256 bytes
    ASSERT_TRUE(register_map(m, {{"p", p}}, plain().backend, cpu_backend()));

    struct Row {
        const char* what;
        const Gpu& (*gpu)();
        uint64_t free_mib, total_mib;
        uint64_t available; // bytes
        bool estimated;
    };
    const Row rows[] = {
        {"free below total - used", plain, 4096, 8192, 4096 * kMiB, false},
        {"total - used below free", plain, 8191, 8192, 8190 * kMiB, false},
        {"used beyond total", plain, 1, 1, 0, false},
        {"nothing reported", plain, 0, 0, kLargest, false},
        {"no total", plain, 300, 0, 300 * kMiB, false},
        {"impossible report taken as is", plain, 9000, 8192, 8190 * kMiB, false},
        {"Vulkan, plausible report", vulkan, 4096, 8192, 4096 * kMiB, false},
        {"Vulkan, impossible report", vulkan, 9000, 8192, 0, false},
        {"integrated Vulkan, impossible report", vulkan_igpu, 9000, 8192, 8190 * kMiB, true},
        {"integrated Vulkan, nothing reported", vulkan_igpu, 0, 0, kLargest, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Gpu& gpu = row.gpu();
        ASSERT_TRUE(m.assign_compute_backend({p}, gpu.backend));
        m.update_runtime_residency(5, gpu.backend, kMiB);
        vx_test::set_simulated_memory(gpu.device, row.free_mib * kMiB, row.total_mib * kMiB);

        DeviceMemoryRequest request;
        request.backend        = gpu.backend;
        request.required_bytes = 100;
        request.resident_bytes = kMiB;
        const ComputeBackendCapacity report = m.inspect_compute_backend_capacity(request, {p}, false);
        reset_memory(gpu);

        EXPECT_TRUE(report.valid);
        EXPECT_EQ(report.required_device_bytes, 100 + 256 + kMargin);
        EXPECT_EQ(report.required_budget_bytes, kMiB + 100 + 256);
        EXPECT_EQ(report.available_device_bytes, row.available);
        EXPECT_EQ(report.available_budget_bytes, kLargest);
        EXPECT_FALSE(report.over_budget);
        EXPECT_EQ(report.estimated, row.estimated);
        // A replaced report never fits, however much it shows.
        const bool fits = !row.estimated && row.available >= report.required_device_bytes;
        vx_test::set_simulated_memory(gpu.device, row.free_mib * kMiB, row.total_mib * kMiB);
        EXPECT_EQ(m.fits_compute_backend_capacity(request, {p}), fits);
        reset_memory(gpu);
    }

    // The verbose report names every figure.
    vx_test::LogCapture log;
    DeviceMemoryRequest request;
    request.backend        = vulkan_igpu().backend;
    request.resident_bytes = kMiB;
    vx_test::set_simulated_memory(vulkan_igpu().device, 9000 * kMiB, 8192 * kMiB);
    m.inspect_compute_backend_capacity(request, {p}, true);
    reset_memory(vulkan_igpu());
    EXPECT_EQ(log.count("model manager memory on VulkanIgpu0: reported free 9000.00 MB / total 8192.00 MB, tracked "
                        "weights 0.00 MB / other runtime 1.00 MB / current runtime 1.00 MB"),
              1u);
    EXPECT_EQ(log.count("ignoring impossible free memory report on VulkanIgpu0 (9000.00 MB free / 8192.00 MB total), "
                        "using tracked residency"),
              1u);
    EXPECT_EQ(log.count("model manager memory on"), 1u);
    m.inspect_compute_backend_capacity(request, {p}, false);
    EXPECT_EQ(log.count("model manager memory on"), 1u);
}

// Byte counts stop at the largest value instead of wrapping, and the copies on
// the device count as used.
TEST(ModelManagerCapacity, SaturationAndResidentWeights) {
    Params params;
    Model model(vx_test::temp_dir(), {{"p", {64}}, {"q", {40}}});
    ModelManager& m = model.manager;
    ggml_tensor* p = params.make({64}); // 256 bytes
    ggml_tensor* q = params.make({40}); // 160 bytes
    ASSERT_TRUE(register_map(m, {{"p", p}, {"q", q}}, plain().backend, cpu_backend()));

    DeviceMemoryRequest request;
    request.backend        = plain().backend;
    request.required_bytes = kLargest - 300;
    ComputeBackendCapacity report = m.inspect_compute_backend_capacity(request, {p, q}, false);
    EXPECT_EQ(report.required_device_bytes, kLargest);
    EXPECT_EQ(report.required_budget_bytes, kLargest);
    request.required_bytes = kLargest - 416;
    report                 = m.inspect_compute_backend_capacity(request, {p, q}, false);
    EXPECT_EQ(report.required_budget_bytes, kLargest);
    request.required_bytes = kLargest - 417;
    report                 = m.inspect_compute_backend_capacity(request, {p, q}, false);
    EXPECT_EQ(report.required_budget_bytes, kLargest - 1);

    // Bytes in use beyond the largest value: nothing available, the budget exceeded.
    request.required_bytes = 0;
    request.resident_bytes = kLargest - 10;
    m.update_runtime_residency(5, plain().backend, 20);
    report = m.inspect_compute_backend_capacity(request, {p}, false);
    EXPECT_EQ(report.available_device_bytes, 0u);
    m.update_runtime_residency(6, plain().backend, kLargest);
    request.budget_bytes = kLargest - 1;
    report               = m.inspect_compute_backend_capacity(request, {p}, false);
    EXPECT_TRUE(report.over_budget);
    EXPECT_EQ(report.available_budget_bytes, 0u);
    m.update_runtime_residency(5, plain().backend, 0);
    m.update_runtime_residency(6, plain().backend, 0);

    // The copy of p on the device counts against memory and budget alike;
    // only q is still missing.
    ASSERT_TRUE(m.prepare_params({p}));
    m.release_compute_backend_params({p});
    EXPECT_EQ(m.compute_backend_resident_bytes(plain().backend), 256u);
    EXPECT_EQ(m.compute_backend_resident_bytes(cpu_backend()), 0u);
    request.resident_bytes = 1000;
    request.budget_bytes   = 5000;
    vx_test::set_simulated_memory(plain().device, 4000, 4096);
    report = m.inspect_compute_backend_capacity(request, {p, q}, false);
    reset_memory(plain());
    EXPECT_EQ(report.required_device_bytes, 160 + kMargin);
    EXPECT_EQ(report.required_budget_bytes, 1000u + 160);
    EXPECT_EQ(report.available_device_bytes, 4096u - 256 - 1000);
    EXPECT_EQ(report.available_budget_bytes, 5000u - 256);
    m.release_all();
}

// A parameter in a row-split buffer needs room on every device holding rows;
// each of them brings its own memory and its smallest non-zero budget.
TEST(ModelManagerCapacity, RowSplitDevices) {
    static Gpu rows_a   = make_device("SimRowsA0", GGML_BACKEND_DEVICE_TYPE_GPU);
    static Gpu rows_b   = make_device("SimRowsB0", GGML_BACKEND_DEVICE_TYPE_GPU);
    static Gpu split_as = make_device("SimSplit0", GGML_BACKEND_DEVICE_TYPE_GPU); // stands in for the split type
    Params params;
    Model model(vx_test::temp_dir(), {{"w", {256, 256}}, {"v", {256, 4}}});
    ModelManager& m = model.manager;
    m.set_split_buffer_type(plain().backend, split_as.buft(),
                            {{rows_a.backend, 0}, {rows_b.backend, 0}, {rows_a.backend, 6000}, {rows_a.backend, 4000}});
    ggml_tensor* w = params.make({256, 256}); // 262144 bytes, may be split
    ggml_tensor* v = params.make({256, 4});   // too few rows to be split
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::DiffusionModel, {{"w", w}, {"v", v}}, Mode::Resident,
                                         plain().backend, cpu_backend(), nullptr, true));
    m.update_runtime_residency(5, rows_a.backend, 1000);
    vx_test::set_simulated_memory(rows_a.device, 9000, 10000);
    vx_test::set_simulated_memory(rows_b.device, 7000, 8000);

    DeviceMemoryRequest request;
    request.backend = plain().backend;
    ComputeBackendCapacity report = m.inspect_compute_backend_capacity(request, {w}, false);
    EXPECT_EQ(report.required_device_bytes, 262144 + kMargin);
    EXPECT_EQ(report.available_device_bytes, 7000u); // the tightest device
    EXPECT_EQ(report.available_budget_bytes, 4000u - 1000);
    EXPECT_FALSE(report.over_budget);

    request.budget_bytes = 2500; // the request's own device is tighter still
    report               = m.inspect_compute_backend_capacity(request, {w}, false);
    EXPECT_EQ(report.available_budget_bytes, 2500u);
    request.budget_bytes = 0;

    m.update_runtime_residency(5, rows_a.backend, 4500);
    report = m.inspect_compute_backend_capacity(request, {w}, false);
    EXPECT_TRUE(report.over_budget);
    EXPECT_EQ(report.available_budget_bytes, 0u);
    EXPECT_EQ(report.available_device_bytes, 10000u - 4500); // now the tightest device

    // Without a split parameter the row devices play no part.
    report = m.inspect_compute_backend_capacity(request, {v}, false);
    EXPECT_EQ(report.available_device_bytes, (uint64_t(8) << 30));
    EXPECT_FALSE(report.over_budget);
    EXPECT_EQ(report.available_budget_bytes, kLargest);

    vx_test::set_simulated_memory(rows_a.device, 0, 0);
    vx_test::set_simulated_memory(rows_b.device, 0, 0);
    report = m.inspect_compute_backend_capacity(request, {w}, false);
    EXPECT_EQ(report.available_device_bytes, (uint64_t(8) << 30));
    m.update_runtime_residency(5, rows_a.backend, 0);
}

namespace {

// Parameters of a model on the eviction GPU:
//   a, b: stored on the host, copied to the GPU while used (one staging block);
//   r1, r2: kept for good in GPU memory;  d: on the GPU, read from the file on demand;
//   h: kept for good on the host;  e: on the host, read on demand, computed on the CPU.
struct EvictionModel {
    Params params;
    Model model;
    ggml_tensor *a, *b, *r1, *r2, *d, *h, *e;

    explicit EvictionModel(const std::string& dir)
        : model(dir, {{"a", {64}, 1.0f},
                      {"b", {40}, 100.0f},
                      {"r1", {64}, 200.0f},
                      {"r2", {40}, 300.0f},
                      {"d", {8}, 400.0f},
                      {"h", {8}, 500.0f},
                      {"e", {8}, 600.0f}}) {
        a  = params.make({64});
        b  = params.make({40});
        r1 = params.make({64});
        r2 = params.make({40});
        d  = params.make({8});
        h  = params.make({8});
        e  = params.make({8});
        ggml_backend_t gpu = evict_gpu().backend;
        ModelManager& m    = model.manager;
        EXPECT_TRUE(register_map(m, {{"a", a}, {"b", b}}, gpu, cpu_backend()));
        EXPECT_TRUE(register_map(m, {{"r1", r1}, {"r2", r2}}, gpu, gpu));
        EXPECT_TRUE(register_map(m, {{"d", d}}, gpu, gpu, Mode::Disk));
        EXPECT_TRUE(register_map(m, {{"h", h}}, cpu_backend(), cpu_backend()));
        EXPECT_TRUE(register_map(m, {{"e", e}}, cpu_backend(), cpu_backend(), Mode::Disk));
        // Use epochs: r1 r2 -> 1, d -> 2, a b -> 3, h e -> 4, r2 -> 5.
        for (std::vector<ggml_tensor*> graph :
             {std::vector<ggml_tensor*>{r1, r2}, {d}, {a, b}, {h, e}, {r2}}) {
            EXPECT_TRUE(m.prepare_params(graph));
            m.release_compute_backend_params(graph);
        }
    }
    ModelManager& manager() { return model.manager; }
};

} // namespace

TEST(ModelManagerEviction, EvictableBlocks) {
    EvictionModel fixture(vx_test::temp_dir());
    ModelManager& m    = fixture.manager();
    ggml_backend_t gpu = evict_gpu().backend;
    using Tensors      = std::vector<ggml_tensor*>;

    // Compute copies first, then stored parameters; the host block of h (kept
    // for good on the CPU) and e's host block are not on the GPU.
    std::vector<WeightResidencyBlock> blocks = m.evictable_compute_backend_blocks(gpu, {});
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].tensors, (Tensors{fixture.a, fixture.b}));
    EXPECT_EQ(blocks[0].buffer, m.compute_staging_blocks[0]->buffer);
    EXPECT_EQ(blocks[0].bytes, 256u + 160);
    EXPECT_EQ(blocks[0].last_use, 3u);
    EXPECT_FALSE(blocks[0].deferred);
    EXPECT_EQ(blocks[1].tensors, (Tensors{fixture.r1, fixture.r2}));
    EXPECT_EQ(blocks[1].buffer, fixture.r1->buffer);
    EXPECT_EQ(blocks[1].bytes, 256u + 160);
    EXPECT_EQ(blocks[1].last_use, 5u);
    EXPECT_TRUE(blocks[1].deferred);
    EXPECT_EQ(blocks[2].tensors, (Tensors{fixture.d}));
    EXPECT_EQ(blocks[2].bytes, 32u);
    EXPECT_EQ(blocks[2].last_use, 2u);
    EXPECT_FALSE(blocks[2].deferred);
    for (const WeightResidencyBlock& block : blocks) {
        EXPECT_EQ(block.backend, gpu);
    }

    // On the CPU only host buffers, and of those not a copy kept for good.
    blocks = m.evictable_compute_backend_blocks(cpu_backend(), {});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].tensors, (Tensors{fixture.e}));
    EXPECT_FALSE(blocks[0].deferred);

    EXPECT_TRUE(m.evictable_compute_backend_blocks(nullptr, {}).empty());
    {
        Params other;
        ggml_tensor* stranger = other.make({4});
        vx_test::LogCapture log;
        EXPECT_TRUE(m.evictable_compute_backend_blocks(gpu, {stranger}).empty());
    }

    // What keeps the block of r1 and r2 off the list, one thing at a time.
    ModelManager::TensorState& r1 = state_of(m, fixture.r1);
    ggml_tensor* r2_view          = ggml_view_1d(fixture.params.ctx(), fixture.r2, 4, 0);
    struct Spoiler {
        const char* what;
        std::function<void()> spoil, mend;
        Tensors protect;
    };
    const ModelManager::TensorState saved = r1;
    const Spoiler spoilers[] = {
        {"in use", [&] { r1.active_count = 1; }, [&] { r1.active_count = 0; }, {}},
        {"protected through a view of r2", [] {}, [] {}, {r2_view}},
        {"a LoRA merged into it", [&] { r1.lora_revision = 2; }, [&] { r1.lora_revision = -1; }, {}},
        {"no file to read it from", [&] { r1.sources.clear(); }, [&] { r1.sources = saved.sources; }, {}},
        {"a row-split parameter", [&] { r1.split_buffer_type = evict_gpu().buft(); },
         [&] { r1.split_buffer_type = nullptr; }, {}},
        {"computed elsewhere", [&] { r1.compute_backend = plain().backend; }, [&] { r1.compute_backend = gpu; }, {}},
    };
    for (const Spoiler& spoiler : spoilers) {
        SCOPED_TRACE(spoiler.what);
        spoiler.spoil();
        blocks = m.evictable_compute_backend_blocks(gpu, spoiler.protect);
        spoiler.mend();
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[0].tensors, (Tensors{fixture.a, fixture.b}));
        EXPECT_EQ(blocks[1].tensors, (Tensors{fixture.d}));
    }
    EXPECT_EQ(m.evictable_compute_backend_blocks(gpu, {}).size(), 3u);

    // Protecting b, or using a, keeps the whole staging block; d's storage
    // stays while its copy is in use.
    EXPECT_EQ(m.evictable_compute_backend_blocks(gpu, {fixture.b}).size(), 2u);
    ASSERT_TRUE(m.prepare_params({fixture.a, fixture.d}));
    blocks = m.evictable_compute_backend_blocks(gpu, {});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].tensors, (Tensors{fixture.r1, fixture.r2}));
    m.release_compute_backend_params({fixture.a, fixture.d});
    m.release_all();
}

TEST(ModelManagerEviction, EvictingBlocks) {
    EvictionModel fixture(vx_test::temp_dir());
    ModelManager& m    = fixture.manager();
    ggml_backend_t gpu = evict_gpu().backend;
    const std::vector<WeightResidencyBlock> blocks = m.evictable_compute_backend_blocks(gpu, {});
    ASSERT_EQ(blocks.size(), 3u);
    const WeightResidencyBlock staged = blocks[0], kept = blocks[1];
    const size_t gpu_bytes = vx_test::simulated_allocated_bytes(evict_gpu().device);

    // A block that changed since it was listed is refused without change.
    ASSERT_TRUE(m.prepare_params({fixture.b}));
    EXPECT_FALSE(m.evict_compute_backend_block(staged));
    m.release_compute_backend_params({fixture.b});
    WeightResidencyBlock reordered = staged;
    std::swap(reordered.tensors[0], reordered.tensors[1]);
    WeightResidencyBlock flagged = staged;
    flagged.deferred             = true;
    WeightResidencyBlock unflagged = kept;
    unflagged.deferred             = false;
    WeightResidencyBlock elsewhere = staged;
    elsewhere.backend              = cpu_backend();
    for (const WeightResidencyBlock& stale : {reordered, flagged, unflagged, elsewhere}) {
        EXPECT_FALSE(m.evict_compute_backend_block(stale));
    }
    EXPECT_EQ(m.compute_staging_blocks.size(), 1u);
    EXPECT_EQ(vx_test::simulated_allocated_bytes(evict_gpu().device), gpu_bytes);

    // The compute copies go; the parameters read their stored data again.
    ASSERT_TRUE(m.evict_compute_backend_block(staged));
    EXPECT_TRUE(m.compute_staging_blocks.empty());
    EXPECT_FALSE(state_of(m, fixture.a).compute_staged);
    EXPECT_TRUE(ggml_backend_buffer_is_host(fixture.a->buffer));
    EXPECT_EQ(read_f32(fixture.a), counting(64, 1.0f));
    EXPECT_EQ(state_of(m, fixture.a).mode, Mode::Resident);
    EXPECT_FALSE(m.evict_compute_backend_block(staged)); // gone already

    // Evicting the copy kept for good: from now on read from the file on demand.
    ASSERT_TRUE(m.evict_compute_backend_block(kept));
    for (const ggml_tensor* t : {fixture.r1, fixture.r2}) {
        EXPECT_EQ(state_of(m, t).mode, Mode::Disk);
        EXPECT_FALSE(state_of(m, t).params_loaded);
        EXPECT_EQ(t->data, nullptr);
    }
    EXPECT_EQ(vx_test::simulated_allocated_bytes(evict_gpu().device), gpu_bytes - 2 * (256 + 160));
    EXPECT_EQ(m.compute_backend_resident_bytes(gpu), 32u); // d's block only

    ASSERT_TRUE(m.prepare_params({fixture.r1, fixture.r2}));
    EXPECT_EQ(read_f32(fixture.r1), counting(64, 200.0f));
    EXPECT_EQ(read_f32(fixture.r2), counting(40, 300.0f));
    EXPECT_EQ(ggml_backend_buffer_get_type(fixture.r1->buffer), evict_gpu().buft());
    m.release_compute_backend_params({fixture.r1, fixture.r2});
    // Loaded on demand now, it goes without a reload mark.
    std::vector<WeightResidencyBlock> now = m.evictable_compute_backend_blocks(gpu, {});
    ASSERT_EQ(now.size(), 2u);
    EXPECT_FALSE(now[1].deferred);
    EXPECT_EQ(now[1].tensors, (std::vector<ggml_tensor*>{fixture.r1, fixture.r2}));

    // A block of the CPU: e's host storage.
    const std::vector<WeightResidencyBlock> host = m.evictable_compute_backend_blocks(cpu_backend(), {});
    ASSERT_EQ(host.size(), 1u);
    ASSERT_TRUE(m.evict_compute_backend_block(host[0]));
    EXPECT_FALSE(state_of(m, fixture.e).params_loaded);
    EXPECT_TRUE(state_of(m, fixture.h).params_loaded);

    // At a session's end a block goes whole, and only once all of it is idle.
    ASSERT_TRUE(m.prepare_params({fixture.a, fixture.b}));
    ASSERT_EQ(m.compute_staging_blocks.size(), 1u);
    m.release_compute_backend_params({fixture.b});
    m.evict_compute_backend_params({fixture.b});
    EXPECT_TRUE(state_of(m, fixture.b).compute_staged);
    m.release_compute_backend_params({fixture.a});
    m.evict_compute_backend_params({fixture.b});
    EXPECT_TRUE(m.compute_staging_blocks.empty());
    EXPECT_FALSE(state_of(m, fixture.a).compute_staged);
    m.release_all();
}

// A request over its budget gets room through the engine, which evicts the
// blocks the manager offers and leaves protected ones alone.
TEST(ModelManagerEviction, MakingRoom) {
    static Gpu gpu = make_gpu("SimRoom0");
    Params params;
    Model model(vx_test::temp_dir(), {{"a", {64}, 1.0f}, {"c", {64}, 2.0f}, {"b", {40}, 3.0f}, {"k", {64}, 4.0f}});
    ModelManager& m = model.manager;
    ggml_tensor* a = params.make({64});
    ggml_tensor* c = params.make({64});
    ggml_tensor* b = params.make({40});
    ggml_tensor* k = params.make({64});
    ASSERT_TRUE(register_map(m, {{"a", a}, {"c", c}, {"b", b}}, gpu.backend, cpu_backend()));
    ASSERT_TRUE(register_map(m, {{"k", k}}, gpu.backend, gpu.backend));
    // Oldest first: k (kept for good), c, a.
    for (ggml_tensor* t : {k, c, a}) {
        ASSERT_TRUE(m.prepare_params({t}));
        m.release_compute_backend_params({t});
    }
    EXPECT_EQ(m.compute_backend_resident_bytes(gpu.backend), 3u * 256);

    DeviceMemoryRequest request;
    request.backend      = gpu.backend;
    request.budget_bytes = 3 * 256 + 160 - 1; // one block has to go
    EXPECT_FALSE(m.fits_compute_backend_capacity(request, {b}));
    ASSERT_TRUE(m.ensure_compute_backend_capacity(request, {b}, {}, {c}));
    EXPECT_FALSE(state_of(m, a).compute_staged); // c is older but protected
    EXPECT_TRUE(state_of(m, c).compute_staged);
    EXPECT_EQ(state_of(m, k).mode, Mode::Resident); // reloading comes last
    EXPECT_TRUE(m.fits_compute_backend_capacity(request, {b}));

    // Only the copy kept for good is left to evict besides c.
    request.budget_bytes = 160 + 256;
    ASSERT_TRUE(m.ensure_compute_backend_capacity(request, {b}, {}, {c}));
    EXPECT_EQ(state_of(m, k).mode, Mode::Disk);
    EXPECT_TRUE(state_of(m, c).compute_staged);
    ASSERT_TRUE(m.prepare_params({b, k}));
    EXPECT_EQ(read_f32(k), counting(64, 4.0f));
    m.release_compute_backend_params({b, k});
    m.release_all();
}
