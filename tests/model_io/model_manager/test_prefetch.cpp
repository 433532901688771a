// Prefetch of the next segment's weights: what each placement of the
// parameters answers, the copies switched in on activation, and how the
// copies are grouped into device buffers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager_fixtures.h"

using namespace manager_test;

namespace {

constexpr uint64_t kOwner = 7;

// Asynchronous devices; buffers of `fast_small` hold at most 4 KiB.
const Gpu& fast() {
    static Gpu g = make_gpu("SimPrefetch0", 0, GGML_BACKEND_DEVICE_TYPE_GPU, true);
    return g;
}
const Gpu& fast_other() {
    static Gpu g = make_gpu("SimPrefetch1", 0, GGML_BACKEND_DEVICE_TYPE_GPU, true);
    return g;
}
const Gpu& fast_small() {
    static Gpu g = make_gpu("SimPrefetch2", 4096, GGML_BACKEND_DEVICE_TYPE_GPU, true);
    return g;
}
const Gpu& blocking() {
    static Gpu g = make_gpu("SimPrefetchSync0");
    return g;
}

// A model of two 256-float weights "a" and "b".
struct PrefetchFixture {
    Params params;
    Model model{vx_test::temp_dir(), {{"a", {256}, 1.0f}, {"b", {256}, 1000.0f}}};
    ModelManager& m = model.manager;
    ggml_tensor* a = params.make({256});
    ggml_tensor* b = params.make({256});

    bool place(ggml_backend_t compute_a, ggml_backend_t compute_b, ggml_backend_t params_backend) {
        return register_map(m, {{"a", a}}, compute_a, params_backend) &&
               register_map(m, {{"b", b}}, compute_b, params_backend);
    }
};

} // namespace

TEST(ModelManagerPrefetch, StatusFollowsThePlacement) {
    struct Case {
        const char* what;
        std::function<bool(PrefetchFixture&)> setup; // registers and readies the parameters
        std::vector<int> tensors;            // 0: a, 1: b
        int status;
    };
    const Case cases[] = {
        {"empty list", [](PrefetchFixture& f) { return f.place(fast().backend, fast().backend, cpu_backend()); }, {}, 1},
        {"both to an async device",
         [](PrefetchFixture& f) { return f.place(fast().backend, fast().backend, cpu_backend()); }, {0, 1}, 0},
        {"computed where stored, not loaded",
         [](PrefetchFixture& f) { return f.place(cpu_backend(), cpu_backend(), cpu_backend()); }, {0, 1}, 2},
        {"computed where stored, loaded",
         [](PrefetchFixture& f) {
             return f.place(cpu_backend(), cpu_backend(), cpu_backend()) && f.m.load_all_params_eagerly();
         },
         {0, 1}, 1},
        {"computed on the CPU",
         [](PrefetchFixture& f) { return f.place(cpu_backend(), cpu_backend(), fast().backend); }, {0}, 2},
        {"device without asynchronous copies",
         [](PrefetchFixture& f) { return f.place(blocking().backend, blocking().backend, cpu_backend()); }, {0, 1}, 2},
        {"two compute devices",
         [](PrefetchFixture& f) { return f.place(fast().backend, fast_other().backend, cpu_backend()); }, {0, 1}, 3},
        {"already staged",
         [](PrefetchFixture& f) {
             if (!f.place(fast().backend, fast().backend, cpu_backend()) || !f.m.prepare_params({f.a, f.b})) {
                 return false;
             }
             f.m.release_compute_backend_params({f.a, f.b});
             return true;
         },
         {0, 1}, 1},
        {"in use", [](PrefetchFixture& f) {
             return f.place(fast().backend, fast().backend, cpu_backend()) && f.m.prepare_params({f.a});
         },
         {0}, 1},
        {"copy back-end could not be made",
         [](PrefetchFixture& f) {
             f.m.prefetch_backends[fast().backend] = nullptr;
             return f.place(fast().backend, fast().backend, cpu_backend());
         },
         {0, 1}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrefetchFixture f;
        ASSERT_TRUE(c.setup(f));
        std::vector<ggml_tensor*> tensors;
        for (int i : c.tensors) {
            tensors.push_back(i == 0 ? f.a : f.b);
        }
        EXPECT_EQ(f.m.prepare_prefetch_params(kOwner, tensors), c.status);
        EXPECT_EQ(f.m.prefetch_blocks.count(kOwner), c.status == 0 ? 1u : 0u);
        if (c.tensors.empty()) {
            EXPECT_TRUE(f.m.prefetch_backends.empty());
        }
        f.m.release_all();
        EXPECT_EQ(vx_test::simulated_allocated_bytes(fast().device), 0u);
    }
}

// queued -> submitted -> activated: the parameters point at compute copies
// holding their stored values, and release as if staged synchronously.
TEST(ModelManagerPrefetch, ActivationSwitchesTheCopiesIn) {
    PrefetchFixture f;
    ASSERT_TRUE(f.place(fast().backend, fast().backend, cpu_backend()));
    EXPECT_FALSE(f.m.activate_prefetched_params(kOwner, {f.a})) << "nothing queued";

    ASSERT_EQ(f.m.prefetch_params(kOwner, {f.a, f.b}), 0);
    EXPECT_TRUE(f.m.prefetch_blocks.at(kOwner)->submitted);
    f.m.submit_prefetched_params(kOwner); // issued once
    EXPECT_FALSE(state_of(f.m, f.a).compute_staged);

    const uint64_t epoch = f.m.usage_epoch;
    ASSERT_TRUE(f.m.activate_prefetched_params(kOwner, {f.b}));
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    for (ggml_tensor* t : {f.a, f.b}) {
        EXPECT_TRUE(state_of(f.m, t).compute_staged);
        EXPECT_EQ(state_of(f.m, t).last_use_epoch, epoch + 1);
        EXPECT_FALSE(ggml_backend_buffer_is_host(t->buffer));
    }
    EXPECT_EQ(read_f32(f.a), counting(256, 1.0f));
    EXPECT_EQ(read_f32(f.b), counting(256, 1000.0f));
    ASSERT_EQ(f.m.compute_staging_blocks.size(), 1u);

    // The segment's own preparation finds them staged and stages nothing more.
    ASSERT_TRUE(f.m.prepare_params({f.a, f.b}));
    EXPECT_EQ(f.m.compute_staging_blocks.size(), 1u);
    f.m.release_compute_backend_params({f.a, f.b});

    // A prefetch of staged parameters is dropped by activation, which answers true.
    f.m.prefetch_blocks[kOwner] = std::make_unique<ModelManager::PrefetchBlock>();
    EXPECT_TRUE(f.m.activate_prefetched_params(kOwner, {f.a, f.b}));
    EXPECT_TRUE(f.m.prefetch_blocks.empty());

    f.m.release_compute_staging_blocks(true);
    EXPECT_TRUE(ggml_backend_buffer_is_host(f.a->buffer));
    EXPECT_EQ(read_f32(f.a), counting(256, 1.0f));
}

// A parameter staged since the prefetch was queued makes activation fail and
// free the prefetched buffers; clearing frees them too.
TEST(ModelManagerPrefetch, ChangedParametersAndClearingFreeTheBuffers) {
    PrefetchFixture f;
    ASSERT_TRUE(f.place(fast().backend, fast().backend, cpu_backend()));
    ASSERT_EQ(f.m.prepare_prefetch_params(kOwner, {f.a, f.b}), 0);
    ASSERT_TRUE(f.m.prepare_params({f.a}));
    const size_t staged = vx_test::simulated_allocated_bytes(fast().device);
    f.m.release_compute_backend_params({f.a});
    EXPECT_FALSE(f.m.activate_prefetched_params(kOwner, {f.b}));
    EXPECT_FALSE(state_of(f.m, f.b).compute_staged);
    EXPECT_LT(vx_test::simulated_allocated_bytes(fast().device), staged);

    ASSERT_EQ(f.m.prefetch_params(kOwner, {f.b}), 0);
    f.m.clear_prefetched_params(kOwner);
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    f.m.release_all();
    EXPECT_EQ(vx_test::simulated_allocated_bytes(fast().device), 0u);
}

// Chunks hold at most the buffer type's maximum (4 KiB here): three 3 KiB
// parameters take three buffers, two 2 KiB ones share one.
TEST(ModelManagerPrefetch, CopiesAreGroupedIntoBuffersWithinTheLimit) {
    struct Case {
        int64_t floats;
        size_t chunks;
    };
    for (const Case c : {Case{768, 3}, Case{512, 1}}) {
        SCOPED_TRACE(c.floats);
        const int n = c.chunks == 3 ? 3 : 2;
        std::vector<Stored> stored;
        for (int i = 0; i < n; i++) {
            stored.push_back({"w" + std::to_string(i), {c.floats}, 10.0f * (float)i});
        }
        Params params;
        Model model(vx_test::temp_dir(), stored);
        std::map<std::string, ggml_tensor*> map;
        std::vector<ggml_tensor*> tensors;
        for (int i = 0; i < n; i++) {
            tensors.push_back(params.make({c.floats}));
            map["w" + std::to_string(i)] = tensors.back();
        }
        ASSERT_TRUE(register_map(model.manager, map, fast_small().backend, cpu_backend()));
        ASSERT_EQ(model.manager.prefetch_params(kOwner, tensors), 0);
        EXPECT_EQ(model.manager.prefetch_blocks.at(kOwner)->chunks.size(), c.chunks);
        ASSERT_TRUE(model.manager.activate_prefetched_params(kOwner, tensors));
        EXPECT_EQ(read_f32(tensors.back()), counting(c.floats, 10.0f * (float)(n - 1)));
    }
}

// A queued prefetch's buffers are weights on the device from the moment they
// are allocated.
TEST(ModelManagerPrefetch, QueuedPrefetchCountsAsResident) {
    PrefetchFixture f;
    ASSERT_TRUE(register_map(f.m, {{"a", f.a}}, fast().backend, fast_other().backend));
    ASSERT_EQ(f.m.prepare_prefetch_params(kOwner, {f.a}), 0);
    const uint64_t chunk = ggml_backend_buffer_get_size(f.m.prefetch_blocks.at(kOwner)->chunks[0]->buffer);
    EXPECT_EQ(f.m.compute_backend_resident_bytes(fast().backend), chunk);
    f.m.clear_prefetched_params(kOwner);
    EXPECT_EQ(f.m.compute_backend_resident_bytes(fast().backend), 0u);
}

// Unregistering weights drops the prefetches that copy them and leaves the
// other owners' queued copies alone (an adapter that registers and drops its
// own weights while the network's next segment is being prefetched).
TEST(ModelManagerPrefetch, UnregisteringDropsOnlyThePrefetchOfTheWeightsThatGo) {
    PrefetchFixture f;
    ASSERT_TRUE(register_map(f.m, {{"a", f.a}}, fast().backend, cpu_backend()));
    ASSERT_TRUE(f.m.register_param_tensors(ModelComponent::Lora, {{"b", f.b}}, ModelManager::ResidencyMode::Resident,
                                           fast().backend, cpu_backend()));
    ASSERT_EQ(f.m.prefetch_params(kOwner, {f.a}), 0);
    ASSERT_EQ(f.m.prefetch_params(kOwner + 1, {f.b}), 0);

    ASSERT_TRUE(f.m.unregister_param_tensors(ModelComponent::Lora));
    EXPECT_EQ(f.m.prefetch_blocks.count(kOwner + 1), 0u);
    ASSERT_EQ(f.m.prefetch_blocks.count(kOwner), 1u);
    ASSERT_TRUE(f.m.activate_prefetched_params(kOwner, {f.a}));
    EXPECT_TRUE(state_of(f.m, f.a).compute_staged);
    EXPECT_EQ(read_f32(f.a), counting(256, 1.0f));

    f.m.release_all();
    EXPECT_EQ(vx_test::simulated_allocated_bytes(fast().device), 0u);
}
