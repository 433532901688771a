// Execution engine and sessions: session start and end towards the residency
// manager, the session setters, residency reports, and how the engine makes
// device memory available (other sessions' compute buffers first, then weight
// blocks in segment-rank order, a short wait on Vulkan devices only).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/execution_engine.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/capture.h"
#include "support/simulated_device.h"
#include "support/test_residency_manager.h"

using vx::ExecutionEngine;
using vx::ExecutionSession;
using vx_test::TestResidencyManager;

namespace {

ggml_backend_t cpu_backend() {
    // One instance for the process, so sessions and parameters made by different tests name the
    // same back-end pointer.
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

// A simulated GPU back-end per device name, made once for the process.
ggml_backend_t gpu_backend(const std::string& name) {
    // Never destroyed: the back-ends live as long as the process, like their devices.
    static auto& backends = *new std::map<std::string, ggml_backend_t>();
    auto it               = backends.find(name);
    if (it == backends.end()) {
        vx_test::SimulatedDeviceConfig config;
        // The name matters beyond the lookup: the waiting test further down picks its behaviour by
        // a device name that starts with Vulkan.
        config.name          = name;
        config.registry_name = name + "Reg";
        it = backends.emplace(name, ggml_backend_dev_init(vx_test::make_simulated_device(config), nullptr)).first;
    }
    return it->second;
}

// Weight tensors (metadata only) that the bookkeeping manager treats as weights.
struct Weights {
    ggml_context* ctx = nullptr;
    // The last field turns data allocation off: tensors get a shape and a size but no memory.
    // There is room for the metadata of 64 tensors, views included.
    Weights() { ctx = ggml_init({64 * ggml_tensor_overhead(), nullptr, true}); }
    ~Weights() { ggml_free(ctx); }
    Weights(const Weights&)            = delete;
    Weights& operator=(const Weights&) = delete;

    // The default of 256 floats is 1024 bytes; tests that calculate with capacities pass 1024
    // elements for 4096 bytes.
    ggml_tensor* add(const char* name, int64_t elements = 256) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, elements);
        ggml_set_name(t, name);
        return t;
    }
};

// Gives the session's workspace a scheduler holding a compute buffer; the
// graph stays allocated (the workspace active) unless `end` is set.
struct Allocation {
    // Owns the tensors of the graph. If the graph was left allocated, the caller has to end the
    // segment before this object goes out of scope, or the workspace would refer to freed tensors.
    ggml_context* ctx = nullptr;

    Allocation(ExecutionSession& session, bool end) {
        ctx            = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
        // An input of 4096 floats, 16384 bytes, gives the workspace a buffer well above the 100
        // bytes that the capacity tests ask for.
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4096);
        ggml_set_input(x);
        ggml_tensor* y  = ggml_scale(ctx, ggml_add(ctx, x, x), 0.5f);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        // Reports no tensor as a weight, so the whole graph counts as compute memory.
        auto none        = [](ggml_tensor*) -> ggml_backend_t { return nullptr; };
        // Not cacheable, so no cache entry is left for a graph whose context is freed with this
        // object.
        auto measurement = session.workspace_.measure(gf, none, {}, false);
        EXPECT_FALSE(measurement.buffers.empty());
        EXPECT_TRUE(session.workspace_.allocate(gf, measurement, {}));
        if (end) {
            EXPECT_TRUE(session.workspace_.segment_end());
        }
    }
    ~Allocation() { ggml_free(ctx); }
};

// Filters the manager's call record for evictions and keeps their order. Each entry is the block's
// tensor list as text, such as `[pair_a,pair_b]`.
std::vector<std::string> evicted_blocks(const TestResidencyManager& manager) {
    std::vector<std::string> out;
    for (const auto& call : manager.calls()) {
        if (call.op == "evict_compute_backend_block") {
            out.push_back(call.args);
        }
    }
    return out;
}

DeviceMemoryRequest request_for(const ExecutionSession& session, ggml_backend_t backend, uint64_t required) {
    DeviceMemoryRequest request;
    request.backend        = backend;
    // Names the requester, so the engine can spare its compute buffers when it releases those of
    // other sessions.
    request.owner          = &session;
    request.required_bytes = required;
    return request;
}


// ---- sessions ------------------------------------------------------------------------------

TEST(ExecutionSession, StartAndEndTalkToTheManagerOnceEach) {
    auto manager = std::make_shared<TestResidencyManager>();
    auto engine  = manager->execution_engine();
    // The manager hands out the same engine each time, so sessions made through it can see and
    // release each other's buffers.
    EXPECT_EQ(engine, manager->execution_engine());
    EXPECT_EQ(engine->manager(), manager.get());

    Weights weights;
    ggml_tensor* w = weights.add("w");
    // The last argument makes the parameter resident from the start, which gives `end` something
    // to evict.
    manager->register_param(w, cpu_backend(), true);

    ExecutionSession& session = engine->create_session(cpu_backend(), manager);
    const uint64_t owner      = session.owner_id();
    // The owner id is the session's address, so it is unique among the sessions alive at the same
    // time.
    EXPECT_EQ(owner, reinterpret_cast<uintptr_t>(&session));

    engine->end(session); // never started: nothing happens
    EXPECT_TRUE(manager->calls().empty());

    EXPECT_TRUE(engine->start(session));
    // The second start succeeds without registering the owner again; the record below holds a
    // single call.
    EXPECT_TRUE(engine->start(session));
    EXPECT_EQ(manager->call_names(), std::vector<std::string>{"register_runtime_owner"});
    EXPECT_TRUE(manager->has_owner(owner));
    EXPECT_TRUE(session.started_);

    // Sets by hand what a run would leave in the session, so that `end` has a parameter to evict
    // and a counter to reset.
    session.assigned_params_.insert(w);
    session.segment_count_ = 3;
    manager->clear_calls();
    engine->end(session);
    // The order is part of the check: prefetched parameters are dropped first, then the assigned
    // ones are evicted, and the owner is removed last, while it is still known during both earlier
    // steps.
    EXPECT_EQ(manager->call_names(), (std::vector<std::string>{"clear_prefetched_params",
                                                               "evict_compute_backend_params",
                                                               "remove_runtime_owner"}));
    EXPECT_EQ(manager->calls()[1].args, "[w]");
    EXPECT_EQ(manager->calls()[2].owner, owner);
    // The weight went back to host memory and is still registered, so a later session could load
    // it again.
    EXPECT_EQ(manager->residence(w), TestResidencyManager::Residence::host);
    EXPECT_FALSE(manager->has_owner(owner));
    EXPECT_TRUE(session.assigned_params_.empty());
    EXPECT_EQ(session.segment_count_, 0u);
    EXPECT_FALSE(session.started_);

    manager->clear_calls();
    engine->end(session); // the second end does nothing
    EXPECT_TRUE(manager->calls().empty());

    // Ending leaves the session in the engine's list; releasing takes it out, and the reference
    // must not be used afterwards.
    engine->release_session(session);
    EXPECT_TRUE(engine->sessions().empty());
}

TEST(ExecutionSession, EndReleasesTheWorkspaceAndTheCaches) {
    // An engine without a manager accepts sessions without one, and starting and ending must work
    // with nobody to report to.
    auto engine = std::make_shared<ExecutionEngine>(nullptr);
    ExecutionSession& session = engine->create_session(cpu_backend(), nullptr);
    EXPECT_TRUE(engine->start(session));
    {
        Allocation allocation(session, true);
        EXPECT_NE(session.workspace_.scheduler(), nullptr);
        // The value is arbitrary: the entry just makes the map non-empty, so that its clearing can
        // be seen.
        session.peak_compute_bytes_[cpu_backend()] = 1;
        // Called inside the scope because the allocation's context must outlive the workspace's
        // use of its tensors.
        engine->end(session);
        EXPECT_EQ(session.workspace_.scheduler(), nullptr);
        EXPECT_TRUE(session.peak_compute_bytes_.empty());
    }
}

TEST(ExecutionSession, RuntimeBackendsKeepOnlyOtherDistinctBackends) {
    ggml_backend_t primary = gpu_backend("EngGpuA0");
    ggml_backend_t b       = gpu_backend("EngGpuB0");
    ggml_backend_t c       = gpu_backend("EngGpuC0");
    // Built directly, without engine or manager: the setters change just the session's own state.
    ExecutionSession session(primary, nullptr);
    Weights weights;
    ggml_tensor* w = weights.add("w");

    // Plants stale placement results before each setter call, so an empty state afterwards is due
    // to that setter and not to the one before.
    auto fill_placement = [&] {
        session.layer_split_placement_[w] = b;
        session.node_backends_[w]         = b;
        session.layer_split_warned_       = true;
    };
    auto placement_cleared = [&] {
        return session.layer_split_placement_.empty() && session.node_backends_.empty() &&
               !session.layer_split_warned_;
    };

    fill_placement();
    // Nulls, the primary and repeats are dropped and the first occurrence sets the order, so these
    // seven entries become `b, c`.
    session.set_runtime_backends({primary, nullptr, b, c, b, nullptr, primary});
    EXPECT_EQ(session.runtime_backends_, (std::vector<ggml_backend_t>{b, c}));
    EXPECT_TRUE(placement_cleared());

    fill_placement();
    // New limits can change which layers fit on which back-end, so results worked out under the
    // old ones may not be kept.
    session.set_backend_limits({8, 4});
    EXPECT_EQ(session.backend_limits_, (std::vector<uint64_t>{8, 4}));
    EXPECT_TRUE(placement_cleared());

    fill_placement();
    session.set_layer_split_enabled(true); // enabling places nothing anew
    EXPECT_TRUE(session.layer_split_enabled_);
    EXPECT_FALSE(placement_cleared());
    // Unlike enabling, disabling has to clear the placement, or nodes would stay assigned by a
    // split that is switched off.
    session.set_layer_split_enabled(false);
    EXPECT_FALSE(session.layer_split_enabled_);
    EXPECT_TRUE(placement_cleared());
}

TEST(ExecutionSession, ResidencyReportsCountWorkspaceAndCachedValues) {
    ggml_backend_t primary = gpu_backend("EngGpuR0");
    ggml_backend_t extra   = gpu_backend("EngGpuR1");
    auto manager           = std::make_shared<TestResidencyManager>();
    auto engine            = manager->execution_engine();
    ExecutionSession& session = engine->create_session(primary, manager);
    session.set_runtime_backends({extra});
    EXPECT_TRUE(engine->start(session));
    EXPECT_EQ(session.resident_bytes(primary), 0u);

    // A value kept across runs, in device memory of the primary back-end.
    ggml_context* ctx        = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    // 1000 floats are 4000 bytes. The check below uses that as a lower bound, since a device
    // buffer may be rounded up.
    ggml_tensor* value       = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1000);
    ggml_backend_buffer_t bf = ggml_backend_alloc_ctx_tensors(ctx, primary);
    ggml_cgraph* gf          = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, value);
    // Stage, capture and the end of the graph have to run in this order; after that the value
    // counts as resident for the session.
    session.runner_cache_.stage("kept", value);
    ASSERT_EQ(session.runner_cache_.capture(gf), 0);
    session.runner_cache_.graph_end(true);
    const uint64_t cached = session.resident_bytes(primary);
    EXPECT_GE(cached, 4000u);
    EXPECT_EQ(session.resident_bytes(extra), 0u);

    manager->clear_calls();
    engine->sync_residency(session);
    // One update for each back-end of the session, the primary and the extra one, even though the
    // extra one holds nothing. A report of 0 is what clears an older figure in the manager.
    ASSERT_EQ(manager->call_count("update_runtime_residency"), 2u);
    EXPECT_EQ(manager->owner_bytes(session.owner_id(), primary), cached);
    EXPECT_EQ(manager->owner_bytes(session.owner_id(), extra), 0u);

    // Discarding a graph keeps resident values; clearing the cache drops them.
    engine->discard_graph(session);
    EXPECT_EQ(manager->owner_bytes(session.owner_id(), primary), cached);
    // The engine passes the new figure on by itself: the manager shows 0 without another
    // `sync_residency`.
    engine->clear_cache(session);
    EXPECT_EQ(session.resident_bytes(primary), 0u);
    EXPECT_EQ(manager->owner_bytes(session.owner_id(), primary), 0u);

    engine->release_session(session);
    ggml_backend_buffer_free(bf);
    ggml_free(ctx);
}

TEST(ExecutionEngine, DestructionEndsEveryStartedSession) {
    auto manager = std::make_shared<TestResidencyManager>();
    // Made directly instead of through the manager, so that resetting this pointer below destroys
    // the engine.
    auto engine  = std::make_shared<ExecutionEngine>(manager.get());
    ExecutionSession& a = engine->create_session(cpu_backend(), manager);
    // This second session is never started and so has no owner to remove, which is why the count
    // below is 1 and not 2.
    engine->create_session(cpu_backend(), manager);
    EXPECT_TRUE(engine->start(a));
    manager->clear_calls();
    engine.reset();
    EXPECT_EQ(manager->call_count("remove_runtime_owner"), 1u);
}

TEST(ExecutionEngineDeathTest, SessionMustUseTheEngineOfItsManager) {
    auto manager = std::make_shared<TestResidencyManager>();
    auto other   = std::make_shared<TestResidencyManager>();
    auto engine  = manager->execution_engine();
    EXPECT_DEATH(engine->create_session(cpu_backend(), other), testing::HasSubstr("manager.get() == manager_"));
    // A null manager is a mismatch too when the engine has one. The two managers must be
    // identical, which includes both being null as in the test without a manager.
    EXPECT_DEATH(engine->create_session(cpu_backend(), nullptr), testing::HasSubstr("manager.get() == manager_"));
}

// ---- making memory available ---------------------------------------------------------------

class EnsureCapacity : public ::testing::Test {
protected:
    // A new manager and engine for each test, so capacities, use stamps and the call record start
    // out empty.
    void SetUp() override {
        manager_ = std::make_shared<TestResidencyManager>();
        engine_  = manager_->execution_engine();
    }
    void TearDown() override {
        // Each session in the list must still exist here. A test that releases one itself has to
        // take it out of the list first.
        for (ExecutionSession* s : sessions_) {
            engine_->release_session(*s);
        }
    }
    // Creates a started session and remembers it for `TearDown`. Starting registers it as an
    // owner, so the manager can account for its bytes.
    ExecutionSession& session(ggml_backend_t backend) {
        ExecutionSession& s = engine_->create_session(backend, manager_);
        EXPECT_TRUE(engine_->start(s));
        sessions_.push_back(&s);
        return s;
    }
    // `tensors` are the weights that must become resident and are protected from eviction;
    // `segments` lists the weights of each segment in run order and ranks the blocks.
    bool ensure(const DeviceMemoryRequest& request, const std::vector<ggml_tensor*>& tensors,
                const std::vector<std::vector<ggml_tensor*>>& segments = {}) {
        return engine_->ensure_capacity(*manager_, request, tensors, segments, {});
    }

    std::shared_ptr<TestResidencyManager> manager_;
    std::shared_ptr<ExecutionEngine> engine_;
    std::vector<ExecutionSession*> sessions_;
    Weights weights_;
};

TEST_F(EnsureCapacity, InvalidRecordFailsAtOnceWithoutReleasingAnything) {
    ggml_backend_t backend = cpu_backend();
    ExecutionSession& mine  = session(backend);
    ExecutionSession& other = session(backend);
    // Idle buffers that could be released at once. With a capacity of 0 an ordinary request would
    // take them, so their survival shows that the failure came first.
    Allocation allocation(other, true);
    // Never registered with the manager, which is what makes the request's record invalid.
    ggml_tensor* unknown = weights_.add("unknown");
    manager_->set_device_capacity(backend, 0);

    vx_test::LogCapture log;
    manager_->clear_calls();
    EXPECT_FALSE(ensure(request_for(mine, backend, 1), {unknown}));
    EXPECT_NE(other.workspace_.scheduler(), nullptr);
    // A single look at the capacity and nothing after it: no eviction, no second look and no
    // message about missing memory.
    EXPECT_EQ(manager_->call_names(), std::vector<std::string>{"inspect_compute_backend_capacity"});
    EXPECT_EQ(log.count("cannot make enough memory"), 0u);
}

TEST_F(EnsureCapacity, OtherSessionsComputeBuffersGoBeforeAnyWeight) {
    ggml_backend_t backend  = cpu_backend();
    ExecutionSession& mine  = session(backend);
    ExecutionSession& other = session(backend);
    ggml_tensor* w          = weights_.add("w", 1024);
    manager_->register_param(w, backend, true);

    Allocation own(mine, true);
    {
        Allocation allocation(other, true);
        // The allocation went straight to the workspace, so the manager learns about these bytes
        // just through this call. Without it the device would appear to have room.
        engine_->sync_residency(other);
        const uint64_t other_bytes = other.workspace_.bytes(backend);
        ASSERT_GT(other_bytes, 100u);
        // Fits only once the other session's buffers are gone.
        manager_->set_device_capacity(backend, ggml_nbytes(w) + other_bytes + 50);

        manager_->clear_calls();
        EXPECT_TRUE(ensure(request_for(mine, backend, 100), {}));
        EXPECT_EQ(other.workspace_.scheduler(), nullptr);
        EXPECT_NE(mine.workspace_.scheduler(), nullptr); // the requester's own buffers stay
        // Releasing the buffers also updates the manager's figure; otherwise the next look at the
        // capacity would still count them.
        EXPECT_EQ(manager_->owner_bytes(other.owner_id(), backend), 0u);
        EXPECT_TRUE(evicted_blocks(*manager_).empty());
        EXPECT_EQ(manager_->residence(w), TestResidencyManager::Residence::resident);
    }
    {
        // A workspace in use cannot be released: the weight goes instead.
        Allocation allocation(other, false);
        engine_->sync_residency(other);
        const uint64_t other_bytes = other.workspace_.bytes(backend);
        manager_->set_device_capacity(backend, ggml_nbytes(w) + other_bytes + 50);
        manager_->clear_calls();
        // Again 50 bytes are free. With the other session's graph allocated, evicting the weight
        // is what adds the missing memory: 50 + 4096 covers the 100.
        EXPECT_TRUE(ensure(request_for(mine, backend, 100), {}));
        EXPECT_NE(other.workspace_.scheduler(), nullptr);
        EXPECT_EQ(evicted_blocks(*manager_), std::vector<std::string>{"[w]"});
        // Must come before the scope ends, because the allocation's context holds the tensors that
        // the workspace still refers to.
        EXPECT_TRUE(other.workspace_.segment_end());
    }
}

TEST_F(EnsureCapacity, BlocksGoBySegmentRankThenUnrankedThenDeferredByLastUse) {
    ggml_backend_t backend = cpu_backend();
    ExecutionSession& mine = session(backend);
    // Registration order (the manager's listing order) is deliberately not the eviction order.
    ggml_tensor* unranked = weights_.add("unranked");
    ggml_tensor* late     = weights_.add("late");
    ggml_tensor* early    = weights_.add("early");
    ggml_tensor* pair_a   = weights_.add("pair_a");
    ggml_tensor* pair_b   = weights_.add("pair_b");
    ggml_tensor* deferred_recent = weights_.add("deferred_recent");
    ggml_tensor* deferred_old    = weights_.add("deferred_old");
    for (ggml_tensor* t : {unranked, late, early, pair_a, pair_b, deferred_recent, deferred_old}) {
        manager_->register_param(t, backend, true);
    }
    // The two tensors form one block and are evicted together, so a single rank has to be found
    // for both.
    manager_->set_block({pair_a, pair_b});
    // The second argument marks the block as deferred: it goes after the ordinary ones, including
    // those that no segment uses.
    manager_->set_block({deferred_recent}, true);
    manager_->set_block({deferred_old}, true);
    // Use stamps: the old deferred block was used before the recent one.
    manager_->prepare_params({deferred_old});
    manager_->prepare_params({deferred_recent});
    // Both blocks are released after their use, so what sets them apart is the order of the two
    // prepare calls. Registration order would put the recent one first.
    manager_->release_compute_backend_params({deferred_old, deferred_recent});

    // Segment lists: early in list 1 (through a view), pair in lists 0 and 2 (rank 2), late in list 3.
    ggml_tensor* early_view = ggml_view_tensor(weights_.ctx, early);
    // A block takes the rank of its last listed segment: early 1, pair 2, late 3. Using the first
    // one would give the pair rank 0 and evict it before `early`.
    std::vector<std::vector<ggml_tensor*>> segments = {{pair_a}, {early_view}, {pair_b}, {late}};
    manager_->set_device_capacity(backend, 0); // never fits

    vx_test::LogCapture log;
    manager_->clear_calls();
    EXPECT_FALSE(ensure(request_for(mine, backend, 1), {}, segments));
    // Since nothing ever fits, the engine works through all the blocks, and the record shows the
    // complete order.
    EXPECT_EQ(evicted_blocks(*manager_), (std::vector<std::string>{"[early]", "[pair_a,pair_b]", "[late]",
                                                                    "[unranked]", "[deferred_old]",
                                                                    "[deferred_recent]"}));
    // The single byte asked for is rounded to 0.00 MB, and a request without a budget is printed
    // as unlimited. The message appears once per failed request, not once per eviction.
    EXPECT_EQ(log.count("execution engine cannot make enough memory available on CPU: need 0.00 MB device / "
                        "0.00 MB budget, available 0.00 MB device / unlimited budget"),
              1u);
}

TEST_F(EnsureCapacity, EvictionStopsAsSoonAsTheRequestFits) {
    ggml_backend_t backend = cpu_backend();
    ExecutionSession& mine = session(backend);
    ggml_tensor* a         = weights_.add("a", 1024);
    ggml_tensor* b         = weights_.add("b", 1024);
    ggml_tensor* needed    = weights_.add("needed", 1024);
    manager_->register_param(a, backend, true);
    manager_->register_param(b, backend, true);
    // Registered but not resident, so its 4096 bytes are what has to be found.
    manager_->register_param(needed, backend, false);
    // Room for two of the three weights: one eviction makes `needed` fit.
    manager_->set_device_capacity(backend, 2 * 4096);

    manager_->clear_calls();
    // The request itself asks for 0 bytes; the need comes from the tensor list alone. `b` is in
    // the earlier segment and goes first, although `a` was registered before it.
    EXPECT_TRUE(ensure(request_for(mine, backend, 0), {needed}, {{b}, {a}}));
    EXPECT_EQ(evicted_blocks(*manager_), std::vector<std::string>{"[b]"});
    EXPECT_EQ(manager_->residence(a), TestResidencyManager::Residence::resident);
    // The needed tensor is protected from eviction.
    for (const auto& call : manager_->calls()) {
        if (call.op == "evictable_compute_backend_blocks") {
            // The engine hands the needed tensors to the manager each time it asks for candidates,
            // so a block that contains one is not offered.
            EXPECT_NE(call.args.find("protected=[needed]"), std::string::npos) << call.args;
        }
    }
}

// Only a Vulkan device is polled after the last eviction, and only while the budget holds.
TEST_F(EnsureCapacity, FailureWaitsOnlyOnVulkanWithinBudget) {
    struct Case {
        const char* device;
        // 0 means no budget, as the second case shows: the request for 100 bytes is still treated
        // as within it.
        uint64_t budget;
        bool polls;
    };
    const Case cases[] = {
        {"EngSim0", 0, false},
        {"Vulkan9", 0, true},
        {"Vulkan9", 1, false}, // the budget itself is exceeded: waiting cannot help
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " budget " + std::to_string(c.budget));
        ggml_backend_t backend = gpu_backend(c.device);
        ExecutionSession& mine = session(backend);
        // 10 bytes for a request of 100, with no weights and no other session to release, so the
        // request fails in each of the cases.
        manager_->set_device_capacity(backend, 10);
        DeviceMemoryRequest request = request_for(mine, backend, 100);
        request.budget_bytes        = c.budget;

        vx_test::LogCapture log;
        manager_->clear_calls();
        EXPECT_FALSE(ensure(request, {}));
        const size_t inspections = manager_->call_count("inspect_compute_backend_capacity");
        if (c.polls) {
            // The three looks of the other cases plus at least two polls. It is a lower bound
            // because the number of polls depends on timing.
            EXPECT_GE(inspections, 5u);
        } else {
            // The first look, the look after the blocks, and the verbose one.
            EXPECT_EQ(inspections, 3u);
        }
        // The verbose look comes last, after any waiting, so it describes the state in which the
        // request finally failed.
        EXPECT_EQ(manager_->calls().back().op, "inspect_compute_backend_capacity");
        EXPECT_NE(manager_->calls().back().args.find("verbose"), std::string::npos);
        EXPECT_EQ(log.count(std::string("cannot make enough memory available on ") + c.device), 1u);
        // Released here so that the next case starts without it; two cases share one back-end. It
        // was the last session added, so `pop_back` removes the right entry and `TearDown` does
        // not release it a second time.
        engine_->release_session(mine);
        sessions_.pop_back();
    }
}

// Wrapping host memory: the CPU device can; a device without the capability
// answers null instead of calling an entry point it does not have.
TEST(HostPointerBuffers, OnlyDevicesWithTheCapabilityWrapHostMemory) {
    // The CPU back-end insists on an aligned pointer when it wraps memory, hence the explicit
    // 64-byte alignment.
    alignas(64) static float host[256];
    ggml_backend_dev_t cpu        = ggml_backend_get_device(cpu_backend());
    ggml_backend_buffer_t wrapped = vx::vx_backend_dev_buffer_from_host_ptr(cpu, host, sizeof(host), 64);
    ASSERT_NE(wrapped, nullptr);
    // The buffer starts at the array itself, so the memory was wrapped and not copied.
    EXPECT_EQ(ggml_backend_buffer_get_base(wrapped), static_cast<void*>(host));
    // Frees just the wrapper; the static array stays valid and is used again below.
    ggml_backend_buffer_free(wrapped);

    vx_test::SimulatedDeviceConfig config;
    config.name                = "HostPtrless0";
    ggml_backend_dev_t device  = vx_test::make_simulated_device(config);
    // The default configuration of a simulated device does not offer host pointers, so the answer
    // is null for the same arguments that worked on the CPU.
    EXPECT_EQ(vx::vx_backend_dev_buffer_from_host_ptr(device, host, sizeof(host), 64), nullptr);
    // A null device is answered with null as well, so callers need no check of their own before
    // asking.
    EXPECT_EQ(vx::vx_backend_dev_buffer_from_host_ptr(nullptr, host, 16, 16), nullptr);
}

} // namespace
