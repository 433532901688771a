// The segment weight pipeline against the bookkeeping residency manager: the
// weights each segment pins, the prefetch of the next segment with weights,
// prefetching switched off by any refusal, the eviction order and protected
// lists handed to the manager, and a manager that has gone away.
//
// The cut network (weights 1-D, elementwise):
//   blk.0:  a = x * w0                     weights [w0]
//   blk.1:  b = relu(a)                    no weights
//   blk.2:  c = b * w2 + ws                weights [w2, ws]
//   blk.3:  d = c * w3 + ws                weights [w3, ws]   (ws shared with blk.2)
//   final:  out = d * (w4 + alias)         weights [w4]       (alias: a leaf viewing w4)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/segment_weight_pipeline.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/simulated_device.h"
#include "support/test_residency_manager.h"

namespace gc = vx::ggml_graph_cut;
using testing::ElementsAre;
using testing::IsEmpty;
using vx::SegmentWeightPipeline;
using vx_test::TestResidencyManager;
using Residence = TestResidencyManager::Residence;
using TensorList = std::vector<ggml_tensor*>;

namespace {

constexpr int64_t kWidth   = 64;
constexpr uint64_t kOwner  = 0x5000;
constexpr size_t kSegments = 5;

ggml_backend_dev_t simulated_gpu() {
    static ggml_backend_dev_t device = [] {
        vx_test::SimulatedDeviceConfig config;
        config.name = "PipelineGpu0";
        return vx_test::make_simulated_device(config);
    }();
    return device;
}

const vx::ExecutionSession* owner_pointer(uint64_t owner) {
    return reinterpret_cast<const vx::ExecutionSession*>(static_cast<uintptr_t>(owner));
}

struct Network {
    ggml_context* ctx   = nullptr;
    ggml_backend_t cpu  = nullptr;
    ggml_backend_t gpu  = nullptr;
    ggml_cgraph* gf     = nullptr;
    ggml_tensor* w0     = nullptr;
    ggml_tensor* w2     = nullptr;
    ggml_tensor* ws     = nullptr;
    ggml_tensor* w3     = nullptr;
    ggml_tensor* w4     = nullptr;
    ggml_tensor* alias  = nullptr;
    gc::ParamTensorSet params;
    gc::Plan plan;
    std::shared_ptr<TestResidencyManager> manager = std::make_shared<TestResidencyManager>();
    DeviceMemoryRequest request;
    int checks = 0; // capacity-check calls

    Network() {
        ggml_init_params init = {16 * 1024 * 1024, nullptr, true};
        ctx                   = ggml_init(init);
        cpu                   = vx_backend_cpu_init();
        gpu                   = ggml_backend_dev_init(simulated_gpu(), nullptr);

        ggml_tensor* x = leaf("x");
        ggml_set_input(x);
        w0 = leaf("w0");
        w2 = leaf("w2");
        ws = leaf("ws");
        w3 = leaf("w3");
        w4 = leaf("w4");
        // A leaf sharing w4's storage: it reaches the used weight through its view source.
        alias         = ggml_view_1d(ctx, w4, kWidth, 0);
        alias->op     = GGML_OP_NONE;
        alias->src[0] = nullptr;
        ggml_set_name(alias, "alias");
        params = {w0, w2, ws, w3, w4};

        ggml_tensor* a = ggml_mul(ctx, x, w0);
        gc::mark_graph_cut(a, "blk.0", "a");
        ggml_tensor* b = ggml_relu(ctx, a);
        gc::mark_graph_cut(b, "blk.1", "b");
        ggml_tensor* c = ggml_add(ctx, ggml_mul(ctx, b, w2), ws);
        gc::mark_graph_cut(c, "blk.2", "c");
        ggml_tensor* d = ggml_add(ctx, ggml_mul(ctx, c, w3), ws);
        gc::mark_graph_cut(d, "blk.3", "d");
        ggml_tensor* out = ggml_mul(ctx, d, ggml_add(ctx, w4, alias));
        ggml_set_name(out, gc::kFinalResultTensorName);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        plan = gc::build_plan(cpu, gf, params, nullptr);

        for (ggml_tensor* w : {w0, w2, ws, w3, w4}) {
            manager->register_param(w, gpu);
        }
        request = {cpu, nullptr, 4096, 100, 0};
    }
    ~Network() {
        ggml_backend_free(gpu);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    Network(const Network&)            = delete;
    Network& operator=(const Network&) = delete;

    ggml_tensor* leaf(const char* name) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kWidth);
        ggml_set_name(t, name);
        return t;
    }

    std::unique_ptr<SegmentWeightPipeline> pipeline(bool prefetch = true) {
        return pipeline_with(manager, params, prefetch);
    }
    std::unique_ptr<SegmentWeightPipeline> pipeline_with(std::weak_ptr<DeviceResidencyManager> m,
                                                         const gc::ParamTensorSet& used, bool prefetch) {
        return std::make_unique<SegmentWeightPipeline>(std::move(m), gpu, kOwner, gf, plan, used, prefetch);
    }

    std::function<bool()> check(bool answer = true) {
        return [this, answer] {
            ++checks;
            return answer;
        };
    }

    // One segment the way graph execution drives it.
    bool run_segment(SegmentWeightPipeline& p, size_t i) {
        const bool started = p.segment_start(i, check());
        if (started) {
            p.enqueue_next(i, request);
            p.submit_next();
        }
        p.segment_end();
        return started;
    }

    // "op args" of every logged call.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& call : manager->calls()) {
            out.push_back(call.op + (call.args.empty() ? "" : " " + call.args));
        }
        return out;
    }
};

// Graph execution's whole-graph plan: one segment, every leaf an input, kind 2
// when its view-source chain reaches a used weight.
gc::Plan whole_graph_plan(ggml_cgraph* gf, const gc::ParamTensorSet& params) {
    gc::Plan plan;
    plan.valid = true;
    gc::Segment segment;
    segment.name = "graph";
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        segment.nodes.push_back(i);
    }
    for (int i = 0; i < gc::leaf_count(gf); ++i) {
        bool weight = false;
        for (const ggml_tensor* t = gc::leaf_tensor(gf, i); t != nullptr; t = t->view_src) {
            weight = weight || params.count(t) != 0;
        }
        segment.inputs.push_back({weight ? 2 : 0, "", i, -1});
    }
    plan.segments.push_back(segment);
    return plan;
}

TEST(SegmentWeightPipeline, SegmentWeightsResolveToUsedWeights) {
    Network net;
    ASSERT_TRUE(net.plan.valid);
    ASSERT_EQ(net.plan.segments.size(), kSegments);
    auto p = net.pipeline();

    // The alias resolves to w4 and is listed once; ws belongs to both blk.2 and blk.3.
    const std::vector<TensorList> expected = {{net.w0}, {}, {net.w2, net.ws}, {net.w3, net.ws}, {net.w4}};
    for (size_t i = 0; i < kSegments; ++i) {
        EXPECT_EQ(p->segment_params(i), expected[i]) << i;
    }
    EXPECT_THAT(p->segment_params(kSegments), IsEmpty());
    EXPECT_EQ(p->preferred_eviction_order(), std::vector<TensorList>(expected.rbegin(), expected.rend()));

    const size_t next[] = {2, 2, 3, 4, SegmentWeightPipeline::npos};
    for (size_t i = 0; i < kSegments; ++i) {
        EXPECT_EQ(p->next_parameter_segment(i), next[i]) << i;
    }
    EXPECT_EQ(p->next_parameter_segment(SegmentWeightPipeline::npos), SegmentWeightPipeline::npos);

    // A weight leaf that reaches no used weight is left out.
    auto without_ws = net.pipeline_with(net.manager, {net.w0, net.w2, net.w3, net.w4}, true);
    EXPECT_EQ(without_ws->segment_params(2), TensorList{net.w2});
    EXPECT_EQ(without_ws->segment_params(3), TensorList{net.w3});

    // The whole-graph plan of an unsegmented run: every weight in one segment.
    const gc::Plan whole = whole_graph_plan(net.gf, net.params);
    SegmentWeightPipeline single(net.manager, net.gpu, kOwner, net.gf, whole, net.params, false);
    EXPECT_EQ(single.segment_params(0), (TensorList{net.w0, net.w2, net.ws, net.w3, net.w4}));
}

TEST(SegmentWeightPipeline, PrefetchTargetsNextSegmentWithWeights) {
    Network net;
    const std::string gpu = ggml_backend_name(net.gpu);
    const std::string ensure_prefix =
        "ensure_compute_backend_capacity backend=" + gpu + " required=4096 resident=100 budget=0 tensors=";
    const std::string order = " segments=[[w4],[w3,ws],[w2,ws],[],[w0]]";
    {
        auto p = net.pipeline();
        for (size_t i = 0; i < kSegments; ++i) {
            EXPECT_TRUE(net.run_segment(*p, i)) << i;
            if (i == 0) {
                // Prepared for blk.2 (blk.1 has no weights) and submitted while blk.0 computes.
                EXPECT_EQ(net.manager->prefetched(kOwner), (TensorList{net.w2, net.ws}));
                EXPECT_TRUE(net.manager->prefetch_submitted(kOwner));
                EXPECT_EQ(net.manager->residence(net.w2), Residence::prefetched);
            }
        }
        EXPECT_EQ(net.checks, 5);
        for (ggml_tensor* w : {net.w0, net.w2, net.ws, net.w3, net.w4}) {
            EXPECT_EQ(net.manager->pins(w), 0);
            EXPECT_EQ(net.manager->residence(w), Residence::resident);
        }
    }
    EXPECT_THAT(net.log(),
                ElementsAre(
                    // blk.0
                    "prepare_params [w0]", "inspect_compute_backend_params [w2,ws]",
                    ensure_prefix + "[w2,ws]" + order + " protected=[w0,w2,ws]", "prepare_prefetch_params [w2,ws]",
                    "submit_prefetched_params", "release_compute_backend_params [w0]",
                    // blk.1: the prefetch waits for blk.2; the scheduler's start hook submits again
                    "prepare_params []", "submit_prefetched_params", "release_compute_backend_params []",
                    // blk.2: activated, then only w3 is prefetched (ws is pinned already)
                    "activate_prefetched_params [w2,ws]", "prepare_params [w2,ws]",
                    "inspect_compute_backend_params [w3]",
                    ensure_prefix + "[w3]" + order + " protected=[w2,ws,w3]", "prepare_prefetch_params [w3]",
                    "submit_prefetched_params", "release_compute_backend_params [w2,ws]",
                    // blk.3
                    "activate_prefetched_params [w3]", "prepare_params [w3,ws]", "inspect_compute_backend_params [w4]",
                    ensure_prefix + "[w4]" + order + " protected=[w3,ws,w4]", "prepare_prefetch_params [w4]",
                    "submit_prefetched_params", "release_compute_backend_params [w3,ws]",
                    // final: nothing left to prefetch
                    "activate_prefetched_params [w4]", "prepare_params [w4]", "release_compute_backend_params [w4]",
                    // destruction
                    "release_compute_backend_params []", "clear_prefetched_params"));
    for (const auto& call : net.manager->calls()) {
        if (call.op.find("prefetch") != std::string::npos || call.op == "ensure_compute_backend_capacity") {
            EXPECT_EQ(call.owner, kOwner) << call.op;
        }
    }
}

TEST(SegmentWeightPipeline, AnyRefusalKeepsPrefetchOffForTheRun) {
    struct Case {
        const char* name;
        std::function<void(Network&)> setup;
        size_t inspects, ensures, prepares, submits, activates, clears; // calls before destruction
    };
    const std::vector<Case> cases = {
        {"activation fails", [](Network& n) { n.manager->fail_activate = true; }, 1, 1, 1, 2, 1, 1},
        {"not possible", [](Network& n) { n.manager->prefetch_status = kPrefetchNotPossible; }, 1, 1, 1, 0, 0, 1},
        {"failed", [](Network& n) { n.manager->prefetch_status = kPrefetchFailed; }, 1, 1, 1, 0, 0, 1},
        {"capacity refused",
         [](Network& n) { n.manager->ensure_capacity_handler = [](auto&&...) { return false; }; }, 1, 1, 0, 0, 0, 1},
        {"no asynchronous copy", [](Network& n) { n.manager->async_prefetch = false; }, 1, 0, 0, 0, 0, 1},
        // Neither of these is a failure: prefetching stays on and is tried again for
        // every segment that has a later segment with weights.
        {"nothing to prefetch", [](Network& n) { n.manager->prefetch_status = kPrefetchNothing; }, 4, 4, 4, 0, 0, 0},
        {"weights already resident",
         [](Network& n) {
             for (ggml_tensor* w : {n.w0, n.w2, n.ws, n.w3, n.w4}) {
                 n.manager->register_param(w, n.gpu, true);
             }
         },
         4, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        c.setup(net);
        auto p = net.pipeline();
        for (size_t i = 0; i < kSegments; ++i) {
            EXPECT_TRUE(net.run_segment(*p, i)) << i;
        }
        EXPECT_EQ(net.manager->call_count("inspect_compute_backend_params"), c.inspects);
        EXPECT_EQ(net.manager->call_count("ensure_compute_backend_capacity"), c.ensures);
        EXPECT_EQ(net.manager->call_count("prepare_prefetch_params"), c.prepares);
        EXPECT_EQ(net.manager->call_count("activate_prefetched_params"), c.activates);
        EXPECT_EQ(net.manager->call_count("clear_prefetched_params"), c.clears);
        EXPECT_EQ(net.manager->call_count("submit_prefetched_params"), c.submits);
        // Every segment still prepares its own weights.
        std::vector<std::string> prepared;
        for (const auto& call : net.manager->calls()) {
            if (call.op == "prepare_params") {
                prepared.push_back(call.args);
            }
        }
        EXPECT_THAT(prepared, ElementsAre("[w0]", "[]", "[w2,ws]", "[w3,ws]", "[w4]"));
        EXPECT_THAT(net.manager->prefetched(kOwner), IsEmpty());
    }
}

TEST(SegmentWeightPipeline, CapacityRequestsCarryEvictionOrderAndProtectedWeights) {
    Network net;
    struct Seen {
        DeviceMemoryRequest request;
        TensorList tensors;
        std::vector<TensorList> segments;
        TensorList protected_tensors;
    };
    std::vector<Seen> seen;
    bool grant = true;
    net.manager->ensure_capacity_handler = [&](const DeviceMemoryRequest& r, const TensorList& t,
                                               const std::vector<TensorList>& s, const TensorList& prot) {
        seen.push_back({r, t, s, prot});
        return grant;
    };
    const std::vector<TensorList> order = {{net.w4}, {net.w3, net.ws}, {net.w2, net.ws}, {}, {net.w0}};
    auto p = net.pipeline();

    // The prefetch's request is moved to the run's back-end and owner.
    net.request.budget_bytes = 7;
    ASSERT_TRUE(p->segment_start(0, net.check()));
    p->enqueue_next(0, net.request);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request.backend, net.gpu);
    EXPECT_EQ(seen[0].request.owner, owner_pointer(kOwner));
    EXPECT_EQ(seen[0].request.required_bytes, 4096u);
    EXPECT_EQ(seen[0].request.resident_bytes, 100u);
    EXPECT_EQ(seen[0].request.budget_bytes, 7u);
    EXPECT_EQ(seen[0].tensors, (TensorList{net.w2, net.ws}));
    EXPECT_EQ(seen[0].segments, order);
    EXPECT_EQ(seen[0].protected_tensors, (TensorList{net.w0, net.w2, net.ws}));

    // The segment's own requests go as they are, each one; the prepared
    // prefetch is protected with the segment's weights.
    seen.clear();
    DeviceMemoryRequest second = net.request;
    second.required_bytes      = 1;
    EXPECT_TRUE(p->ensure_segment_capacity(0, {net.request, second}));
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.request.backend, net.cpu);
        EXPECT_EQ(s.request.owner, nullptr);
        EXPECT_EQ(s.tensors, TensorList{net.w0});
        EXPECT_EQ(s.segments, order);
        EXPECT_EQ(s.protected_tensors, (TensorList{net.w0, net.w2, net.ws}));
    }
    EXPECT_EQ(seen[1].request.required_bytes, 1u);

    // The first refusal ends the answer.
    seen.clear();
    grant = false;
    EXPECT_FALSE(p->ensure_segment_capacity(1, {net.request, second}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].tensors, IsEmpty());
    EXPECT_EQ(seen[0].protected_tensors, (TensorList{net.w2, net.ws}));

    // Beyond the plan: false; no requests: true; the manager is not asked.
    seen.clear();
    EXPECT_FALSE(p->ensure_segment_capacity(kSegments, {net.request}));
    EXPECT_TRUE(p->ensure_segment_capacity(0, {}));
    EXPECT_TRUE(seen.empty());
    p->segment_end();
}

TEST(SegmentWeightPipeline, SegmentStartFailures) {
    Network net;
    auto p = net.pipeline();

    // A refused capacity check fails before any weight is prepared.
    EXPECT_FALSE(p->segment_start(0, net.check(false)));
    EXPECT_EQ(net.manager->call_count("prepare_params"), 0u);
    p->segment_end();

    // A failed preparation pins nothing, so the next start is allowed.
    net.manager->fail_prepare_params = true;
    EXPECT_FALSE(p->segment_start(0, net.check()));
    p->segment_end();
    net.manager->fail_prepare_params = false;
    EXPECT_TRUE(p->segment_start(0, net.check()));
    EXPECT_EQ(net.manager->pins(net.w0), 1);
    p->segment_end();
    EXPECT_EQ(net.manager->pins(net.w0), 0);

    // An index beyond the plan fails the segment.
    EXPECT_FALSE(p->segment_start(kSegments, net.check()));
}

TEST(SegmentWeightPipeline, SegmentsWithoutWeights) {
    Network net;
    // Nothing of the graph is a used weight: every segment prepares an empty list.
    auto p = net.pipeline_with(net.manager, {}, true);
    for (size_t i = 0; i < kSegments; ++i) {
        EXPECT_TRUE(net.run_segment(*p, i)) << i;
    }
    p.reset();
    EXPECT_EQ(net.manager->call_count("prepare_params"), kSegments);
    EXPECT_EQ(net.manager->call_count("inspect_compute_backend_params"), 0u);
    EXPECT_EQ(net.manager->call_count("prepare_prefetch_params"), 0u);
    EXPECT_EQ(net.manager->call_count("submit_prefetched_params"), 0u);

    // Without a manager, exactly the segments without weights can run.
    auto alone = net.pipeline_with({}, net.params, true);
    for (size_t i = 0; i < kSegments; ++i) {
        EXPECT_EQ(net.run_segment(*alone, i), i == 1) << i;
        EXPECT_EQ(alone->ensure_segment_capacity(i, {net.request}), i == 1) << i;
    }
}

TEST(SegmentWeightPipeline, PrefetchFlagOffPreparesOnlyAtSegmentStart) {
    Network net;
    auto p = net.pipeline(false);
    for (size_t i = 0; i < kSegments; ++i) {
        EXPECT_TRUE(net.run_segment(*p, i)) << i;
    }
    EXPECT_EQ(net.manager->call_count("prepare_params"), kSegments);
    EXPECT_EQ(net.manager->call_count("inspect_compute_backend_params"), 0u);
    EXPECT_EQ(net.manager->call_count("activate_prefetched_params"), 0u);
}

TEST(SegmentWeightPipeline, VanishedManager) {
    Network net;
    // The manager object outlives the reference the pipeline holds, so the
    // test can see that nothing reaches it once the reference has expired.
    auto keeper = std::make_shared<int>(0);
    std::shared_ptr<DeviceResidencyManager> handle(keeper, net.manager.get());
    auto p = net.pipeline_with(handle, net.params, true);
    ASSERT_TRUE(p->segment_start(0, net.check()));
    p->enqueue_next(0, net.request);
    ASSERT_EQ(net.manager->prefetched(kOwner), (TensorList{net.w2, net.ws}));
    handle.reset();
    keeper.reset();
    net.manager->clear_calls();

    p->segment_end();
    EXPECT_EQ(net.manager->pins(net.w0), 1); // the release cannot reach the manager
    EXPECT_TRUE(p->segment_start(1, net.check()));
    p->enqueue_next(1, net.request);
    p->submit_next();
    p->segment_end();
    EXPECT_FALSE(p->segment_start(2, net.check())); // the prefetch cannot be activated
    p->segment_end();
    EXPECT_TRUE(p->ensure_segment_capacity(1, {net.request}));
    EXPECT_FALSE(p->ensure_segment_capacity(2, {net.request}));
    p->enqueue_next(2, net.request);
    p.reset();
    EXPECT_THAT(net.manager->calls(), IsEmpty());
    EXPECT_EQ(net.checks, 3);
}

TEST(SegmentWeightPipeline, DestructionReleasesPinsAndDropsPrefetch) {
    Network net;
    {
        auto p = net.pipeline();
        ASSERT_TRUE(p->segment_start(0, net.check()));
        p->enqueue_next(0, net.request);
        EXPECT_EQ(net.manager->pins(net.w0), 1);
        EXPECT_EQ(net.manager->residence(net.ws), Residence::prefetched);
    }
    EXPECT_EQ(net.manager->pins(net.w0), 0);
    EXPECT_EQ(net.manager->residence(net.ws), Residence::host);
    EXPECT_THAT(net.manager->prefetched(kOwner), IsEmpty());
}

TEST(SegmentWeightPipelineDeathTest, StartWhileWeightsArePinned) {
    Network net;
    auto p = net.pipeline();
    ASSERT_TRUE(p->segment_start(0, net.check()));
    EXPECT_DEATH(p->segment_start(2, net.check()), testing::HasSubstr("pinned_params_.empty()"));
    p->segment_end();
}

} // namespace
