// Cached tensors, the runner cache (stage, capture, commit or discard) and the
// graph-cut tensor cache (binding, estimates, capture, prune).

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/execution/runner_cache.h"
#include "core/execution/runner_cache/cut_network.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-alloc.h"
#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/capture.h"

namespace gc = vx::ggml_graph_cut;
using cut_net::read;
using cut_net::write;

namespace {

// Metadata-only arena: the third init field, `no_alloc`, is true, so tensors made here have shapes
// and strides but a null `data` until a buffer is allocated or bound. Several tests rely on that
// null state. Freeing the context ends the life of each tensor in it.
struct Context {
    ggml_context* ctx = nullptr;
    Context() {
        ggml_init_params init = {4 * 1024 * 1024, nullptr, true};
        ctx                   = ggml_init(init);
    }
    ~Context() { ggml_free(ctx); }
};

// Owns one back-end handle. Tests declare it ahead of the caches that use it, so reverse
// destruction order releases the cached buffers while the back-end is still alive.
struct Backend {
    ggml_backend_t backend;
    explicit Backend(cut_net::BackendKind kind = cut_net::BackendKind::Cpu) : backend(cut_net::make_backend(kind)) {}
    ~Backend() { ggml_backend_free(backend); }
    operator ggml_backend_t() const { return backend; }
};

// A graph computing y = factor * x and z = y + x over four elements, allocated
// by a graph allocator that lives as long as the record.
struct Small {
    // Members are destroyed after the destructor body has run, so the allocator goes first and the
    // tensor metadata last.
    Context c;
    ggml_tensor* x        = nullptr;
    ggml_tensor* y        = nullptr;
    ggml_tensor* z        = nullptr;
    ggml_cgraph* gf       = nullptr;
    // Stays null until compute runs; `ggml_gallocr_free` accepts null, so a graph that is only
    // measured can be destroyed as well.
    ggml_gallocr_t galloc = nullptr;

    explicit Small(float factor, int64_t n = 4) {
        x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, n);
        // The input flag makes the graph allocator place x before the nodes, so it has storage
        // when compute writes the values.
        ggml_set_input(x);
        y  = ggml_scale(c.ctx, x, factor);
        z  = ggml_add(c.ctx, y, x);
        gf = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(gf, z);
    }
    ~Small() { ggml_gallocr_free(galloc); }
    // Allocates, fills x and runs the graph, once per record because the allocator is created
    // here. Tensors to be cached must be staged before this call, since the allocator decides on
    // memory reuse from the flags it finds. A failed ASSERT leaves only this helper, not the
    // calling test.
    void compute(ggml_backend_t backend, const std::vector<float>& input) {
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
        write(x, input);
        ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
    }
};

// Rounds up to a multiple of `alignment`, which must not be zero: 160 bytes at 128 give (160 +
// 127) / 128 = 2 blocks, so 256. An exact multiple is unchanged.
uint64_t rounded(uint64_t bytes, uint64_t alignment) { return (bytes + alignment - 1) / alignment * alignment; }

// A back-end whose buffer type grants a fixed number of allocations (from CPU
// memory) and refuses the rest; or, with `no_buffer_type`, has none at all.
struct LimitedBackend {
    // Allocations still to be granted; it counts down, and from zero on each request returns null.
    int allowed         = 0;
    bool no_buffer_type = false;
    // These three records point at each other and back to this object through `context`, so the
    // object has to stay at its address while a cache uses it.
    ggml_backend_buffer_type buft{};
    ggml_backend_device device{};
    ggml_backend backend{};

    explicit LimitedBackend(int allowed_allocations) : allowed(allowed_allocations) {
        buft.iface.get_name      = [](ggml_backend_buffer_type_t) { return "limited"; };
        buft.iface.get_alignment = [](ggml_backend_buffer_type_t) -> size_t { return 32; };
        // The interface holds plain function pointers, so the lambdas cannot capture and reach
        // their instance through `context`. A granted buffer comes from the CPU buffer type, so
        // tensor reads, writes and freeing go through the CPU implementation.
        buft.iface.alloc_buffer  = [](ggml_backend_buffer_type_t t, size_t size) -> ggml_backend_buffer_t {
            auto* self = static_cast<LimitedBackend*>(t->context);
            if (self->allowed <= 0) {
                return nullptr;
            }
            --self->allowed;
            return ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
        };
        buft.device                   = &device;
        buft.context                  = this;
        // The default buffer type of a back-end is looked up through its device, so this callback
        // is where `no_buffer_type` takes effect. The flag is read on each call and can be
        // switched on after construction.
        device.iface.get_buffer_type = [](ggml_backend_dev_t d) -> ggml_backend_buffer_type_t {
            auto* self = static_cast<LimitedBackend*>(d->context);
            return self->no_buffer_type ? nullptr : &self->buft;
        };
        device.context  = this;
        backend.device  = &device;
    }
    operator ggml_backend_t() { return &backend; }
};

} // namespace

// ---- cached tensors ------------------------------------------------------------------------

TEST(CachedTensor, CopyKeepsLayoutAndReportsStatus) {
    Backend cpu;
    Context c;
    ggml_tensor* t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 3);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(c.ctx, cpu);
    const std::vector<float> values = cut_net::pattern(12, 1.0f, 0.3f);
    write(t, values);
    // The views are created after t has storage, because a view takes its data address from its
    // source at creation. `unplaced` is created after the allocation too, and for that reason
    // keeps a null `data`.
    ggml_tensor* transposed = ggml_transpose(c.ctx, t);                           // strides swapped
    ggml_tensor* offset     = ggml_view_2d(c.ctx, t, 2, 3, t->nb[1], sizeof(float)); // rows 1..2 of each column
    ggml_tensor* unplaced   = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);

    const struct {
        const char* what;
        ggml_tensor* source;
    } cases[] = {{"plain", t}, {"transposed view", transposed}, {"view with offset", offset}};
    for (const auto& k : cases) {
        // Starts at a value other than success (0), so the check below passes only if copy really
        // writes the status.
        int status = 1;
        auto record = vx::CachedTensor::copy(cpu, "kept", k.source, &status);
        ASSERT_TRUE(record) << k.what;
        EXPECT_EQ(status, GGML_STATUS_SUCCESS) << k.what;
        EXPECT_STREQ(record->tensor->name, "kept");
        // The copy must own separate memory; otherwise it would not outlive the source's buffer.
        EXPECT_NE(record->buffer, buffer);
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            EXPECT_EQ(record->tensor->ne[d], k.source->ne[d]) << k.what << " dim " << d;
            EXPECT_EQ(record->tensor->nb[d], k.source->nb[d]) << k.what << " dim " << d;
        }
        // The cached bytes are the source's storage span, whatever its strides.
        const size_t bytes = ggml_nbytes(k.source);
        // For the view with offset the span is 4 + 1*4 + 2*16 = 40 bytes starting at byte 4 of t,
        // so the floats lying between its columns are compared too. The transposed view spans 4 +
        // 2*16 + 3*4 = 48 bytes, the same as t.
        std::vector<uint8_t> cached(bytes), expected(bytes);
        ggml_backend_tensor_get(record->tensor, cached.data(), 0, bytes);
        std::memcpy(expected.data(), static_cast<const uint8_t*>(k.source->data), bytes);
        EXPECT_EQ(cached, expected) << k.what;
    }

    // Starts at success this time, so the first failure has to overwrite it.
    int status  = 0;
    EXPECT_FALSE(vx::CachedTensor::copy(cpu, "kept", unplaced, &status));
    EXPECT_EQ(status, GGML_STATUS_FAILED);
    EXPECT_FALSE(vx::CachedTensor::copy(cpu, "kept", nullptr, &status));
    EXPECT_EQ(status, GGML_STATUS_FAILED);

    // With no allocation granted, a valid source still fails, and the status tells this apart from
    // a source without storage.
    LimitedBackend refusing(0);
    EXPECT_FALSE(vx::CachedTensor::copy(refusing, "kept", t, &status));
    EXPECT_EQ(status, GGML_STATUS_ALLOC_FAILED);
    EXPECT_FALSE(vx::CachedTensor::allocate(refusing, "kept", t));

    ggml_backend_buffer_free(buffer);
}

// ---- runner cache --------------------------------------------------------------------------

TEST(RunnerCache, ValuesBecomeReadableOnlyAfterACommittedTask) {
    Backend cpu;
    vx::RunnerCache cache(cpu);
    // One whole task in the required order: stage, compute, capture, end. The graph and its
    // allocator die when the lambda returns, so later reads can only come from memory the cache
    // owns.
    auto task = [&](float factor, bool commit) {
        Small g(factor);
        cache.stage("state", g.y);
        // Staging must mark y as an output before allocation. Without the flag the allocator could
        // compute z = y + x in place over y, and for factor 2 the capture would then find 3x
        // instead of 2x.
        EXPECT_NE(g.y->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
        g.compute(cpu, {1, 2, 3, 4});
        EXPECT_EQ(cache.capture(g.gf), 0);
        // Ending the graph empties the staged list whether the task is committed or dropped, so
        // each task has to stage again.
        cache.graph_end(commit);
        EXPECT_TRUE(cache.staged().empty());
    };

    task(2.0f, true);
    ggml_tensor* first = cache.get("state");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "state");
    EXPECT_EQ(read(first), (std::vector<float>{2, 4, 6, 8})); // the graph's own buffers are gone

    // A failed task drops its captures; the resident value of the name stays.
    task(3.0f, false);
    EXPECT_EQ(cache.get("state"), first);
    EXPECT_EQ(read(first), (std::vector<float>{2, 4, 6, 8}));

    task(5.0f, true);
    ASSERT_NE(cache.get("state"), nullptr);
    // Fetched by name again, not through `first`, because a commit under the same name puts a new
    // value in its place.
    EXPECT_EQ(read(cache.get("state")), (std::vector<float>{5, 10, 15, 20}));

    // Captured but not committed: invisible to get.
    {
        Small g(7.0f);
        cache.stage("other", g.y);
        g.compute(cpu, {1, 1, 1, 1});
        ASSERT_EQ(cache.capture(g.gf), 0);
        EXPECT_EQ(cache.get("other"), nullptr);
        cache.graph_end(true);
        ASSERT_NE(cache.get("other"), nullptr);
    }
    cache.clear();
    EXPECT_EQ(cache.get("state"), nullptr);
    EXPECT_EQ(cache.get("other"), nullptr);
}

TEST(RunnerCache, RestagingReplacesAndCapturedNamesAreNotCopiedAgain) {
    Backend cpu;
    vx::RunnerCache cache(cpu);
    Small g(2.0f);
    cache.stage("zeta", g.y);
    cache.stage("alpha", g.y);
    cache.stage("alpha", g.z); // the second tensor wins
    // Staging null adds no entry, so "beta" is missing below. The names also come out sorted, not
    // in staging order.
    cache.stage("beta", nullptr);
    std::vector<std::string> names;
    for (const auto& entry : cache.staged()) {
        names.push_back(entry.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(cache.staged().at("alpha"), g.z);

    g.compute(cpu, {1, 2, 3, 4});
    ASSERT_EQ(cache.capture(g.gf), 0);
    EXPECT_EQ(cache.pending_bytes(g.gf), 0u);
    // A second capture of the same names (another segment, say) copies nothing.
    write(g.z, {-1, -1, -1, -1});
    // z now holds -1 in the graph while the cache has the earlier copy. A repeated copy would show
    // up as -1 in "alpha" below.
    ASSERT_EQ(cache.capture(g.gf), 0);
    cache.graph_end(true);
    ASSERT_NE(cache.get("alpha"), nullptr);
    // "alpha" was staged last with z = 2x + x, hence 3x, while "zeta" holds y = 2x.
    EXPECT_EQ(read(cache.get("alpha")), (std::vector<float>{3, 6, 9, 12}));
    EXPECT_EQ(read(cache.get("zeta")), (std::vector<float>{2, 4, 6, 8}));
}

TEST(RunnerCache, PendingBytesAndCaptureCoverOnlyTheGivenGraph) {
    Backend cpu;
    vx::RunnerCache cache(cpu);
    Small one(2.0f);       // 4 floats
    // Pending sizes come from shape and type, so this graph can be measured without storage.
    Small two(2.0f, 100); // 100 floats, never allocated

    EXPECT_EQ(cache.pending_bytes(one.gf), 0u); // nothing staged
    EXPECT_EQ(cache.capture(one.gf), 0);

    // Both names sit in one staged list, yet each query counts only tensors that belong to the
    // graph passed in: 16 bytes for `one` and 400 for `two`, before rounding.
    cache.stage("a", one.y);
    cache.stage("b", two.y);
    const uint64_t align = ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_EQ(cache.pending_bytes(one.gf), rounded(4 * sizeof(float), align));
    EXPECT_EQ(cache.pending_bytes(two.gf), rounded(100 * sizeof(float), align));

    one.compute(cpu, {1, 2, 3, 4});
    EXPECT_EQ(cache.capture(one.gf), 0); // "b" has no storage yet, but is not in this graph
    EXPECT_EQ(cache.pending_bytes(one.gf), 0u);
    EXPECT_EQ(cache.pending_bytes(two.gf), rounded(100 * sizeof(float), align));
    EXPECT_EQ(cache.capture(two.gf), GGML_STATUS_FAILED); // ... and copying it fails

    // Committing after the failed copy still publishes "a"; one failed name does not take back
    // what was captured before it.
    cache.graph_end(true);
    EXPECT_NE(cache.get("a"), nullptr);
    EXPECT_EQ(cache.get("b"), nullptr);
}

TEST(RunnerCache, FailedAllocationIsReportedByCapture) {
    Backend cpu;
    LimitedBackend limited(0);
    // The graph computes on the real CPU back-end and only the cache allocates from `limited`, so
    // the cache's own buffer is the one thing that can fail.
    vx::RunnerCache cache(limited);
    Small g(2.0f);
    cache.stage("a", g.y);
    g.compute(cpu, {1, 2, 3, 4});
    EXPECT_EQ(cache.capture(g.gf), GGML_STATUS_ALLOC_FAILED);
    cache.graph_end(true);
    EXPECT_EQ(cache.get("a"), nullptr);

    // Without a buffer type no aligned size can be worked out. The estimate then becomes the
    // largest value, not zero, so it cannot be mistaken for "nothing to store". The name is staged
    // again because ending the graph cleared it.
    limited.no_buffer_type = true;
    cache.stage("a", g.y);
    EXPECT_EQ(cache.pending_bytes(g.gf), std::numeric_limits<uint64_t>::max());
}

TEST(RunnerCache, ResidentBytesCountDeviceBuffersOnly) {
    Backend gpu(cut_net::BackendKind::SimulatedGpu);
    Backend cpu;
    ggml_backend_dev_t gpu_device = ggml_backend_get_device(gpu);
    ggml_backend_dev_t cpu_device = ggml_backend_get_device(cpu);

    vx::RunnerCache on_gpu(gpu);
    Small g(2.0f, 40);
    on_gpu.stage("a", g.y);
    g.compute(gpu, std::vector<float>(40, 1.0f));
    ASSERT_EQ(on_gpu.capture(g.gf), 0);
    const uint64_t gpu_align    = ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(gpu));
    // 40 floats are 160 bytes, which the simulated device's alignment of 128 rounds up to 256.
    const uint64_t buffer_bytes = rounded(40 * sizeof(float), gpu_align);
    EXPECT_EQ(on_gpu.resident_bytes(gpu_device), buffer_bytes); // captured, not yet committed
    on_gpu.graph_end(true);
    // The same total after the commit shows that the record moved from captured to resident
    // without being counted twice.
    EXPECT_EQ(on_gpu.resident_bytes(gpu_device), buffer_bytes);
    EXPECT_EQ(on_gpu.resident_bytes(cpu_device), 0u);

    // Host memory is not device memory.
    vx::RunnerCache on_cpu(cpu);
    // Same sizes as on the simulated device, but the buffer is host memory: the value is readable
    // and still adds nothing to the total.
    Small h(2.0f, 40);
    on_cpu.stage("a", h.y);
    h.compute(cpu, std::vector<float>(40, 1.0f));
    ASSERT_EQ(on_cpu.capture(h.gf), 0);
    on_cpu.graph_end(true);
    EXPECT_NE(on_cpu.get("a"), nullptr);
    EXPECT_EQ(on_cpu.resident_bytes(cpu_device), 0u);

    vx::GraphCutTensorCache cut(gpu);
    Context c;
    // The two operands never get storage. Binding allocates memory for the result alone, so no
    // graph has to run for this count; 10 floats are 40 bytes, rounded to 128.
    ggml_tensor* a = ggml_add(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 10), ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 10));
    ggml_set_name(a, "a");
    ASSERT_TRUE(cut.bind_outputs({a}));
    EXPECT_EQ(cut.resident_bytes(gpu_device), rounded(10 * sizeof(float), gpu_align));
    EXPECT_EQ(cut.resident_bytes(cpu_device), 0u);
    // The argument lists the names to keep, so an empty set releases everything.
    cut.prune({});
    EXPECT_EQ(cut.resident_bytes(gpu_device), 0u);
}

// ---- graph-cut tensor cache ----------------------------------------------------------------

TEST(GraphCutTensorCache, CanBindOnlyPlainComputedTensorsTheBackendRuns) {
    Backend cpu;
    Context c;
    ggml_tensor* a = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor* b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor* sum = ggml_add(c.ctx, a, b);
    // Remains an ADD node with no view source, so its altered layout is the only thing that can
    // get it rejected.
    ggml_tensor* strided = ggml_add(c.ctx, a, b);
    strided->ne[0] = 3; // same storage read as a transposed [3, 4]: not contiguous
    strided->ne[1] = 4;
    // nb[1] must take the old nb[0] (4 bytes) before the next line overwrites that with 16; in the
    // other order both strides would be 16.
    strided->nb[1] = strided->nb[0];
    strided->nb[0] = 4 * sizeof(float);
    ggml_tensor* half = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, 4, 5);
    // The result is itself a contiguous, computed F32 tensor of [3, 5], so only the check for
    // back-end support can turn it down.
    ggml_tensor* unsupported = ggml_mul_mat(c.ctx, a, half); // F32 x F16 has no CPU kernel

    const struct {
        const char* what;
        const ggml_tensor* tensor;
        bool bindable;
    } cases[] = {
        {"computed", sum, true},
        {"null", nullptr, false},
        {"leaf", a, false},
        {"view", ggml_transpose(c.ctx, sum), false},
        {"reshape", ggml_reshape_1d(c.ctx, sum, 12), false},
        {"non-contiguous", strided, false},
        {"unsupported operation", unsupported, false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(vx::GraphCutTensorCache::can_bind_output(cpu, k.tensor), k.bindable) << k.what;
    }
}

TEST(GraphCutTensorCache, BoundTensorsComputeIntoCacheMemoryUntilPruned) {
    Backend cpu;
    Context c;
    vx::GraphCutTensorCache cache(cpu);
    ggml_tensor* x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    std::vector<ggml_tensor*> nodes;
    // The tensor name is the cache key, so each node needs its own before it is bound.
    for (const char* name : {"a", "b", "c"}) {
        nodes.push_back(ggml_scale(c.ctx, x, 1.0f));
        ggml_set_name(nodes.back(), name);
    }
    ASSERT_TRUE(cache.bind_outputs(std::unordered_set<ggml_tensor*>(nodes.begin(), nodes.end())));
    for (ggml_tensor* node : nodes) {
        ggml_tensor* entry = cache.get(node->name);
        ASSERT_NE(entry, nullptr) << node->name;
        EXPECT_NE(node->data, nullptr);
        // Node and cache entry share one address and one buffer, so computing the node writes the
        // cached value directly and no capture copy is needed.
        EXPECT_EQ(node->data, entry->data);
        EXPECT_EQ(node->buffer, entry->buffer);
    }
    // Names to keep that are not in the cache are ignored, and "b" goes because it is not listed.
    cache.prune({"a", "c", "not cached"});
    EXPECT_NE(cache.get("a"), nullptr);
    EXPECT_EQ(cache.get("b"), nullptr);
    EXPECT_NE(cache.get("c"), nullptr);
    cache.prune({});
    EXPECT_EQ(cache.get("a"), nullptr);
    EXPECT_EQ(cache.get("c"), nullptr);

    // The first refused allocation stops the binding; what was bound stays.
    Context d;
    LimitedBackend one(1);
    vx::GraphCutTensorCache limited(one);
    ggml_tensor* p = ggml_scale(d.ctx, x, 1.0f);
    ggml_tensor* q = ggml_scale(d.ctx, x, 1.0f);
    ggml_set_name(p, "p");
    ggml_set_name(q, "q");
    // The set is unordered, so either p or q may get the single granted allocation. The checks
    // below therefore ask for exactly one bound tensor, and for a null `data` on the other.
    EXPECT_FALSE(limited.bind_outputs({p, q}));
    const bool p_bound = limited.get("p") != nullptr;
    const bool q_bound = limited.get("q") != nullptr;
    EXPECT_NE(p_bound, q_bound);
    EXPECT_EQ(p->data != nullptr, p_bound);
    EXPECT_EQ(q->data != nullptr, q_bound);
}

TEST(GraphCutTensorCache, EstimateAndCaptureCoverKeptCutOutputsOnly) {
    Backend cpu;
    Context c;
    vx::GraphCutTensorCache cache(cpu);
    ggml_tensor* x     = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 10);
    ggml_tensor* kept  = ggml_scale(c.ctx, x, 2.0f);
    ggml_tensor* plain = ggml_scale(c.ctx, kept, 2.0f);
    gc::mark_graph_cut(kept, "blk", "kept");
    ggml_set_name(plain, "plain");
    ggml_cgraph* gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, plain);
    // The cache looks tensors up by the name the cut mark has set, so it is read back from the
    // tensor here.
    const std::string kept_name = kept->name;

    gc::Segment segment;
    // Graph expansion adds sources before their users and keeps x apart as a leaf, so node 0 is
    // `kept` and node 1 is `plain`.
    segment.nodes   = {0, 1};
    segment.outputs = {0, 1};
    const uint64_t align = ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_EQ(cache.estimate_output_bytes(gf, segment), 0u); // nothing kept after the segment
    segment.keep_after = {kept_name, "plain"};               // "plain" is no cut name
    // Both tensors are outputs and both names are listed, but only the 40 bytes of `kept` count,
    // since an output also needs a cut name to be cached.
    EXPECT_EQ(cache.estimate_output_bytes(gf, segment), rounded(10 * sizeof(float), align));

    // A kept output without storage cannot be captured.
    vx_test::LogCapture log;
    // The graph was never allocated, so `kept` has no data to copy. The third argument only shows
    // up as the prefix of the logged message.
    EXPECT_EQ(cache.capture(gf, segment, "net"), GGML_STATUS_FAILED);
    EXPECT_EQ(log.count("net failed to capture graph cut tensor: " + kept_name), 1u);
    EXPECT_EQ(cache.get(kept_name), nullptr);

    // A name to keep has no effect unless the segment outputs that tensor: the estimate is zero
    // and capture succeeds, even though `kept` still has no storage.
    gc::Segment empty;
    empty.keep_after = {kept_name};
    EXPECT_EQ(cache.estimate_output_bytes(gf, empty), 0u);
    EXPECT_EQ(cache.capture(gf, empty, "net"), 0);

    LimitedBackend no_type(0);
    no_type.no_buffer_type = true;
    // `segment` still has a kept output to measure, so the missing buffer type matters and gives
    // the largest value, as in the runner cache.
    EXPECT_EQ(vx::GraphCutTensorCache(no_type).estimate_output_bytes(gf, segment),
              std::numeric_limits<uint64_t>::max());
}
