// The weight-residency interface: what a manager gets without overriding the
// operations that have defaults, the fit rule of a capacity record, and the
// test manager that later tests of graph execution stand on.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/execution/device_residency.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml.h"
#include "support/simulated_device.h"
#include "support/test_residency_manager.h"

using vx_test::TestResidencyManager;

namespace {

// Stands for "no limit" in the available fields of a capacity record.
constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

// Implements only the operations without a default; remembers prefetch calls.
class MinimalManager : public DeviceResidencyManager {
public:
    // The result prefetch_params returns; the test changes it between calls to see whether it
    // comes back unaltered.
    int status = 0;
    // Owner and number of tensors of each call, in call order.
    std::vector<std::pair<uint64_t, size_t>> prefetch_calls;

    bool segmented_compute_enabled() const override { return true; }
    bool prefetch_enabled() const override { return true; }
    void register_runtime_owner(uint64_t) override {}
    void remove_runtime_owner(uint64_t) override {}
    bool fits_compute_backend_capacity(const DeviceMemoryRequest&, const std::vector<ggml_tensor*>&) const override {
        return true;
    }
    bool assign_compute_backend(const std::vector<ggml_tensor*>&, ggml_backend_t) override { return true; }
    bool prepare_params(const std::vector<ggml_tensor*>&) override { return true; }
    void release_compute_backend_params(const std::vector<ggml_tensor*>&) override {}
    void evict_compute_backend_params(const std::vector<ggml_tensor*>&) override {}
    std::pair<bool, uint64_t> inspect_compute_backend_params(const std::vector<ggml_tensor*>&) const override {
        return {false, 0};
    }
    void update_runtime_residency(uint64_t, ggml_backend_t, uint64_t) override {}
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest&, const std::vector<ggml_tensor*>&,
                                         const std::vector<std::vector<ggml_tensor*>>&,
                                         const std::vector<ggml_tensor*>&) override {
        return false;
    }
    // The inherited prepare_prefetch_params ends up here, so recording the call makes that
    // forwarding visible to the test.
    int prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) override {
        prefetch_calls.emplace_back(owner, tensors.size());
        return status;
    }
    bool activate_prefetched_params(uint64_t, const std::vector<ggml_tensor*>&) override { return true; }
    void clear_prefetched_params(uint64_t) override {}
};

struct Weights {
    ggml_context* ctx;
    std::vector<ggml_tensor*> t;
    explicit Weights(int n) {
        // The four spare headers leave room for views that tests create in the same context. With
        // no_alloc set the weights have a size but no data, so nothing may read or write their
        // elements.
        ctx = ggml_init({ggml_tensor_overhead() * (n + 4), nullptr, true});
        for (int i = 0; i < n; ++i) {
            t.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 256)); // 1 KiB each
            // The log and block checks below compare tensors by these names, w0 upwards.
            ggml_format_name(t.back(), "w%d", i);
        }
    }
    ~Weights() { ggml_free(ctx); }
    // The destructor frees the context and every tensor header in it, so a copy would free the
    // same context twice.
    Weights(const Weights&)            = delete;
    Weights& operator=(const Weights&) = delete;
};

// Created on the first call and then shared by all tests here. The pointer stays the same, so
// weights, requests and limits that name it refer to one device.
ggml_backend_t gpu_backend() {
    static ggml_backend_t backend = [] {
        vx_test::SimulatedDeviceConfig config;
        config.name = "ResGPU0";
        return ggml_backend_dev_init(vx_test::make_simulated_device(config), nullptr);
    }();
    return backend;
}

} // namespace

TEST(ResidencyInterface, DefaultsOfAManagerThatOverridesOnlyThePureOperations) {
    MinimalManager m;
    Weights w(2);
    // A view is tried as well as the weight itself: the default resolver recognises neither and
    // returns null for both.
    ggml_tensor* view = ggml_view_1d(w.ctx, w.t[0], 8, 0);
    EXPECT_EQ(m.resolve_param_tensor(w.t[0]), nullptr);
    EXPECT_EQ(m.resolve_param_tensor(view), nullptr);

    DeviceMemoryRequest request;
    request.backend        = gpu_backend();
    // One byte is requested so that the default can be seen to ignore the request: the record
    // still reports 0 required bytes.
    request.required_bytes = 1;
    request.budget_bytes   = 0;
    const ComputeBackendCapacity record = m.inspect_compute_backend_capacity(request, w.t, true);
    EXPECT_EQ(record.required_device_bytes, 0u);
    EXPECT_EQ(record.required_budget_bytes, 0u);
    EXPECT_EQ(record.available_device_bytes, kLargest);
    EXPECT_EQ(record.available_budget_bytes, kLargest);
    EXPECT_FALSE(record.over_budget);
    // This flag alone keeps the default record from fitting, since 0 required bytes are within the
    // largest possible available amount.
    EXPECT_FALSE(record.valid);
    EXPECT_FALSE(record.estimated);
    EXPECT_FALSE(record.fits()) << "the default record is not valid";

    EXPECT_TRUE(m.evictable_compute_backend_blocks(gpu_backend(), {}).empty());
    // The block names a real back-end and real weights, so the refusal comes from the default
    // operation and not from an empty argument.
    WeightResidencyBlock block;
    block.backend = gpu_backend();
    block.tensors = w.t;
    EXPECT_FALSE(m.evict_compute_backend_block(block));

    // Each status must pass through the default prepare step unchanged, failures included. The
    // four rounds leave four recorded calls, each with owner 42 and two tensors.
    for (int status : {kPrefetchPrepared, kPrefetchNothing, kPrefetchNotPossible, kPrefetchFailed}) {
        m.status = status;
        EXPECT_EQ(m.prepare_prefetch_params(42, w.t), status);
    }
    ASSERT_EQ(m.prefetch_calls.size(), 4u);
    EXPECT_EQ(m.prefetch_calls.back(), std::make_pair(uint64_t(42), size_t(2)));
    m.submit_prefetched_params(42);
    EXPECT_EQ(m.prefetch_calls.size(), 4u) << "submitting does nothing by default";
}

TEST(ResidencyInterface, ACapacityRecordFitsOnlyWhenEveryConditionHolds) {
    // Required and available amounts are equal on both sides, which shows that the limits are
    // inclusive: 10 of 10 bytes fits, 11 of 10 does not.
    ComputeBackendCapacity fitting;
    fitting.valid                  = true;
    fitting.required_device_bytes  = 10;
    fitting.available_device_bytes = 10;
    fitting.required_budget_bytes  = 20;
    fitting.available_budget_bytes = 20;
    EXPECT_TRUE(fitting.fits());

    // Each change is applied to a fresh copy of the fitting record, so a failure can be traced to
    // that one field.
    auto with = [&](auto change) {
        ComputeBackendCapacity r = fitting;
        change(r);
        return r.fits();
    };
    EXPECT_FALSE(with([](ComputeBackendCapacity& r) { r.valid = false; }));
    // The flag rejects the record by itself, even though 20 of 20 budget bytes would pass the
    // comparison.
    EXPECT_FALSE(with([](ComputeBackendCapacity& r) { r.over_budget = true; }));
    EXPECT_FALSE(with([](ComputeBackendCapacity& r) { r.required_device_bytes = 11; }));
    EXPECT_FALSE(with([](ComputeBackendCapacity& r) { r.required_budget_bytes = 21; }));
    // An estimate is only information about the record and does not affect the fit.
    EXPECT_TRUE(with([](ComputeBackendCapacity& r) { r.estimated = true; }));
}

TEST(TestResidencyManager, CapacityCountsWeightsToPlaceOtherOwnersAndTheBudget) {
    TestResidencyManager m;
    Weights w(3);
    // Only w0 starts on the device. It counts as memory in use, while w1 and w2 count as 2048
    // bytes still to be placed.
    m.register_param(w.t[0], gpu_backend(), /*resident=*/true);
    m.register_param(w.t[1], gpu_backend());
    m.register_param(w.t[2], gpu_backend());
    m.set_device_capacity(gpu_backend(), 10000);
    m.safety_margin_bytes = 100;
    m.update_runtime_residency(7, gpu_backend(), 2000); // another owner
    m.update_runtime_residency(0, gpu_backend(), 5000); // owner 0 is ignored

    int self = 0;
    DeviceMemoryRequest request;
    request.backend        = gpu_backend();
    // The address of a local int serves as a distinct, non-zero owner id. The same address is
    // passed to update_runtime_residency below, which is how the manager can tell the requester's
    // own 300 bytes from those of owner 7.
    request.owner          = reinterpret_cast<const vx::ExecutionSession*>(&self);
    request.required_bytes = 500;
    request.resident_bytes = 300;
    m.update_runtime_residency(reinterpret_cast<uintptr_t>(&self), gpu_backend(), 300);

    ComputeBackendCapacity r = m.inspect_compute_backend_capacity(request, w.t, false);
    EXPECT_TRUE(r.valid);
    // The device side needs 2048 + 500 + 100 = 2648 bytes, margin included. The budget side leaves
    // the margin out and adds the requester's own 300 bytes, giving 2848.
    EXPECT_EQ(r.required_device_bytes, 2048u + 500u + 100u);
    EXPECT_EQ(r.required_budget_bytes, 2048u + 500u + 300u);
    // The resident w0 and owner 7 are subtracted, leaving 6976 bytes. The requester's own 300
    // bytes are not subtracted, and neither are the 5000 bytes reported for owner 0.
    EXPECT_EQ(r.available_device_bytes, 10000u - 1024u - 2000u);
    EXPECT_EQ(r.available_budget_bytes, kLargest) << "budget 0: unlimited";
    EXPECT_TRUE(m.fits_compute_backend_capacity(request, w.t));

    request.budget_bytes = 4000;
    r                    = m.inspect_compute_backend_capacity(request, w.t, false);
    // w0 and owner 7 already use 3024 bytes of the budget, so 976 remain and the 2848 required do
    // not fit.
    EXPECT_EQ(r.available_budget_bytes, 4000u - 3024u);
    EXPECT_FALSE(r.fits());
    // Now the 3024 bytes in use exceed the budget itself. The remainder must stop at 0, because an
    // unsigned subtraction would wrap to a huge available amount.
    request.budget_bytes = 3000;
    r                    = m.inspect_compute_backend_capacity(request, w.t, false);
    EXPECT_TRUE(r.over_budget);
    EXPECT_EQ(r.available_budget_bytes, 0u);

    // A single unregistered weight makes the whole record invalid, as does a request without a
    // back-end.
    Weights stranger(1);
    EXPECT_FALSE(m.inspect_compute_backend_capacity(request, stranger.t, false).valid);
    request.backend = nullptr;
    EXPECT_FALSE(m.inspect_compute_backend_capacity(request, w.t, false).valid);
}

TEST(TestResidencyManager, PinsProtectionAndEviction) {
    TestResidencyManager m;
    Weights w(4);
    for (ggml_tensor* t : w.t) {
        m.register_param(t, gpu_backend());
    }
    // w2 and w3 now form one unit that is listed and evicted together; w0 and w1 remain blocks of
    // their own.
    m.set_block({w.t[2], w.t[3]}, /*deferred=*/true);
    ggml_tensor* view = ggml_view_1d(w.ctx, w.t[1], 4, 0);
    EXPECT_EQ(m.resolve_param_tensor(view), w.t[1]);

    // A failed prepare must not leave pins behind, since the caller has nothing to release
    // afterwards.
    m.fail_prepare_params = true;
    EXPECT_FALSE(m.prepare_params(w.t));
    EXPECT_EQ(m.pins(w.t[0]), 0);
    m.fail_prepare_params = false;
    ASSERT_TRUE(m.prepare_params(w.t));
    EXPECT_EQ(m.residence(w.t[3]), TestResidencyManager::Residence::resident);
    EXPECT_TRUE(m.evictable_compute_backend_blocks(gpu_backend(), {}).empty()) << "all pinned";

    // Releasing drops the pins but leaves the weights on the device, which is what makes them
    // candidates for eviction.
    m.release_compute_backend_params(w.t);
    auto blocks = m.evictable_compute_backend_blocks(gpu_backend(), {view});
    ASSERT_EQ(blocks.size(), 2u) << "w1 is protected through its view";
    EXPECT_EQ(TestResidencyManager::names(blocks[0].tensors), "[w0]");
    EXPECT_EQ(TestResidencyManager::names(blocks[1].tensors), "[w2,w3]");
    EXPECT_TRUE(blocks[1].deferred);
    EXPECT_EQ(blocks[1].bytes, 2048u);

    // The list obtained above is a snapshot, so eviction has to look at the pins again. A pin on
    // w3 alone protects the whole block, w2 included.
    ASSERT_TRUE(m.prepare_params({w.t[3]}));
    EXPECT_FALSE(m.evict_compute_backend_block(blocks[1])) << "pinned since listed";
    m.release_compute_backend_params({w.t[3]});
    EXPECT_TRUE(m.evict_compute_backend_block(blocks[1]));
    EXPECT_EQ(m.residence(w.t[2]), TestResidencyManager::Residence::host);

    // Without a handler, ensuring capacity evicts unprotected blocks until it fits.
    m.set_device_capacity(gpu_backend(), 2048);
    // w0 and w1 fill the 2048 bytes, and w2 needs 1024. w1 is protected, so evicting w0 is the
    // only way to make room.
    DeviceMemoryRequest request;
    request.backend = gpu_backend();
    EXPECT_TRUE(m.ensure_compute_backend_capacity(request, {w.t[2]}, {{w.t[2]}}, {w.t[1]}));
    EXPECT_EQ(m.residence(w.t[0]), TestResidencyManager::Residence::host);
    EXPECT_EQ(m.residence(w.t[1]), TestResidencyManager::Residence::resident);
    // The two logged calls are the test's own, the refused one and the successful one. The
    // eviction of w0 happened inside the capacity call and adds no entry.
    EXPECT_EQ(m.call_count("evict_compute_backend_block"), 2u) << "inner calls are not logged";
    EXPECT_EQ(m.calls().back().args,
              "backend=ResGPU0 required=0 resident=0 budget=0 tensors=[w2] segments=[[w2]] protected=[w1]");
}

TEST(TestResidencyManager, PrefetchPreparesSubmitsAndActivates) {
    TestResidencyManager m;
    Weights w(3);
    for (ggml_tensor* t : w.t) {
        m.register_param(t, gpu_backend());
    }
    // w0 is now resident and pinned, so the 2048 bytes reported next are those of w1 and w2.
    m.prepare_params({w.t[0]});
    EXPECT_EQ(m.inspect_compute_backend_params(w.t), std::make_pair(true, uint64_t(2048)));

    // Weights already on the device are left out of the prepared block. prefetch_params also
    // submits the block, while prepare_prefetch_params alone leaves it unsubmitted, as checked
    // further down.
    EXPECT_EQ(m.prefetch_params(9, w.t), kPrefetchPrepared);
    EXPECT_EQ(TestResidencyManager::names(m.prefetched(9)), "[w1,w2]");
    EXPECT_TRUE(m.prefetch_submitted(9));
    EXPECT_EQ(m.residence(w.t[1]), TestResidencyManager::Residence::prefetched);
    // Activation makes the block resident and empties the owner's prefetch entry, so preparing the
    // same three weights again finds nothing to do.
    EXPECT_TRUE(m.activate_prefetched_params(9, {w.t[1], w.t[2]}));
    EXPECT_EQ(m.residence(w.t[2]), TestResidencyManager::Residence::resident);
    EXPECT_TRUE(m.prefetched(9).empty());
    EXPECT_EQ(m.prepare_prefetch_params(9, w.t), kPrefetchNothing);

    // Prepared weights are pinned and activated ones are not: w0 survives this eviction while w1
    // goes back to the host.
    m.evict_compute_backend_params(w.t);
    EXPECT_EQ(m.residence(w.t[0]), TestResidencyManager::Residence::resident) << "still pinned";
    EXPECT_EQ(m.residence(w.t[1]), TestResidencyManager::Residence::host);
    ASSERT_EQ(m.prepare_prefetch_params(9, {w.t[1]}), kPrefetchPrepared);
    EXPECT_FALSE(m.prefetch_submitted(9));
    // A mismatch fails the activation and also discards the prepared block, so the owner has to
    // prepare again before it can activate w1.
    EXPECT_FALSE(m.activate_prefetched_params(9, {w.t[2]})) << "w2 is not in the prepared block";
    EXPECT_EQ(m.residence(w.t[1]), TestResidencyManager::Residence::host) << "the block was dropped";

    // The forced status stops the prefetch at its prepare step, which is why that step is the last
    // log entry and no second submit is counted.
    m.prefetch_status = kPrefetchNotPossible;
    EXPECT_EQ(m.prefetch_params(9, {w.t[1]}), kPrefetchNotPossible);
    EXPECT_EQ(m.call_count("submit_prefetched_params"), 1u) << "only the first prefetch was submitted";
    EXPECT_EQ(m.calls().back().op, "prepare_prefetch_params");
    EXPECT_EQ(m.calls().back().owner, 9u);
}

TEST(TestResidencyManager, OwnersAndTheirBytes) {
    TestResidencyManager m;
    m.register_runtime_owner(5);
    m.update_runtime_residency(5, gpu_backend(), 123);
    EXPECT_TRUE(m.has_owner(5));
    EXPECT_EQ(m.owner_bytes(5, gpu_backend()), 123u);
    // Removing an owner also discards its byte counts, so a later query reads 0 and its memory no
    // longer weighs on other requests.
    m.remove_runtime_owner(5);
    EXPECT_FALSE(m.has_owner(5));
    EXPECT_EQ(m.owner_bytes(5, gpu_backend()), 0u);
    // The log keeps call order, and the test's own queries has_owner and owner_bytes leave no
    // entry in it.
    EXPECT_EQ(m.call_names(), (std::vector<std::string>{"register_runtime_owner", "update_runtime_residency",
                                                         "remove_runtime_owner"}));
}
