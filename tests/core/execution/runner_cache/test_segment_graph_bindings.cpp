// Segment graph bindings: a cut graph run segment by segment through the two
// caches gives what the whole graph gives, and the full graph's wiring comes
// back exactly.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/execution/runner_cache.h"
#include "core/execution/runner_cache/cut_network.h"
#include "core/execution/segment_graph_bindings.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/capture.h"

namespace gc = vx::ggml_graph_cut;
using cut_net::BackendKind;
using cut_net::cut_name;
using cut_net::Net;
using cut_net::Storage;

namespace {

const std::string kH0Name   = cut_name("blk.0", "h");
const std::string kHalfName = cut_name("blk.1", "half");

void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-5f * (1.0f + std::fabs(expected[i]))) << what << " [" << i << "]";
    }
}

// Fills every tensor of the segment graph that lives in the segment's
// compute buffer with NaN, so that a later segment reading it fails loudly.
void scribble_compute_memory(ggml_cgraph* sg) {
    for (const ggml_tensor* t : vx::cache_graph_tensors(sg)) {
        ggml_tensor* owner = const_cast<ggml_tensor*>(t);
        if (owner->view_src != nullptr || owner->buffer == nullptr ||
            ggml_backend_buffer_get_usage(owner->buffer) != GGML_BACKEND_BUFFER_USAGE_COMPUTE) {
            continue;
        }
        ggml_backend_tensor_memset(owner, 0xFF, 0, ggml_nbytes(owner));
    }
}

struct SegmentFacts {
    uint64_t estimate_before_binding = 0;
    uint64_t estimate_after_binding  = 0;
    uint64_t pending_bytes           = 0;
    std::vector<std::string> bound;
};

// Drives one segmented run the way graph execution does: prune, reset, bind
// cut inputs, build the segment graph, bind kept outputs, allocate, copy the
// queued input, compute, capture, prune, restore.
struct SegmentedRun {
    ggml_backend_t backend;
    Storage storage;
    Net net;
    vx::RunnerCache runner_cache;
    vx::GraphCutTensorCache cut_cache;
    gc::Plan plan;
    std::vector<SegmentFacts> facts;
    std::vector<float> out;

    explicit SegmentedRun(ggml_backend_t b)
        : backend(b), storage(b), net(storage, true), runner_cache(b), cut_cache(b) {
        runner_cache.stage("state", net.keep); // staged while the graph is built
        plan = gc::build_plan(backend, net.gf, storage.params(), "net");
    }

    // Runs the segments; `after_binding` sees the graph after each segment's
    // cut inputs were bound. False when a segment's inputs could not be bound.
    bool run(vx::SegmentGraphBindings& bindings, const std::function<void(size_t)>& after_binding = {}) {
        const std::vector<float> input = cut_net::input_values();
        for (size_t i = 0; i < plan.segments.size(); ++i) {
            const gc::Segment& segment = plan.segments[i];
            SegmentFacts f;
            cut_cache.prune(segment.keep_at_start);
            bindings.reset(segment);
            if (!bindings.bind_cached_inputs(segment, "net")) {
                bindings.restore();
                return false;
            }
            if (after_binding) {
                after_binding(i);
            }
            ggml_context* segment_ctx = nullptr;
            ggml_cgraph* sg           = gc::build_segment_graph(net.gf, segment, &segment_ctx);
            std::unordered_set<ggml_tensor*> keep;
            for (size_t k = 0; k < segment.outputs.size(); ++k) {
                ggml_tensor* node = gc::output_tensor(net.gf, segment, k);
                if (gc::is_graph_cut_tensor(node) && segment.keep_after.count(node->name) != 0 &&
                    vx::GraphCutTensorCache::can_bind_output(backend, node)) {
                    keep.insert(node);
                    f.bound.push_back(node->name);
                }
            }
            f.estimate_before_binding = cut_cache.estimate_output_bytes(net.gf, segment);
            f.pending_bytes           = runner_cache.pending_bytes(sg);
            EXPECT_TRUE(cut_cache.bind_outputs(keep));
            f.estimate_after_binding = cut_cache.estimate_output_bytes(net.gf, segment);

            ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
            EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, sg));
            if (vx::cache_graph_tensors(sg).count(net.x) != 0) {
                cut_net::write(net.x, input);
            }
            EXPECT_EQ(ggml_backend_graph_compute(backend, sg), GGML_STATUS_SUCCESS) << segment.name;
            EXPECT_EQ(runner_cache.capture(sg), 0) << segment.name;
            EXPECT_EQ(cut_cache.capture(net.gf, segment, "net"), 0) << segment.name;
            if (segment.name == gc::kFinalSegmentName) {
                out = cut_net::read(net.out);
            }
            scribble_compute_memory(sg);
            cut_cache.prune(segment.keep_after);
            bindings.restore();
            ggml_gallocr_free(galloc);
            ggml_free(segment_ctx);
            facts.push_back(f);
        }
        return true;
    }

    const gc::Segment::InputRef* input_named(const gc::Segment& segment, const std::string& name) const {
        for (const auto& input : segment.inputs) {
            if (input.name == name) {
                return &input;
            }
        }
        return nullptr;
    }
};

// Operation, sources, view source and flags of one node.
using Wiring = std::tuple<ggml_op, std::array<ggml_tensor*, GGML_MAX_SRC>, ggml_tensor*, int32_t>;

std::vector<Wiring> wiring(ggml_cgraph* gf) {
    std::vector<Wiring> result;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        std::array<ggml_tensor*, GGML_MAX_SRC> src{};
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            src[s] = node->src[s];
        }
        result.emplace_back(node->op, src, node->view_src, node->flags);
    }
    return result;
}

class SegmentGraphBindingsRun : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override { backend_ = cut_net::make_backend(GetParam()); }
    void TearDown() override { ggml_backend_free(backend_); }
    ggml_backend_t backend_ = nullptr;
};


TEST_P(SegmentGraphBindingsRun, SegmentedRunMatchesWholeGraphAndRestoresWiring) {
    SegmentedRun r(backend_);
    ASSERT_TRUE(r.plan.valid);
    ASSERT_EQ(r.plan.segments.size(), 3u);
    const cut_net::Reference expected = cut_net::compute_whole(backend_, r.storage);
    const std::vector<Wiring> before  = wiring(r.net.gf);

    vx_test::LogCapture log;
    {
        vx::SegmentGraphBindings bindings(r.cut_cache, r.plan, r.net.gf);
        ASSERT_TRUE(r.run(bindings));
        ASSERT_EQ(r.facts.size(), 3u);
        expect_close(r.out, expected.out, "out");
    }
    EXPECT_EQ(wiring(r.net.gf), before);

    // The value staged while building is resident once the task is committed.
    r.runner_cache.graph_end(true);
    ASSERT_NE(r.runner_cache.get("state"), nullptr);
    expect_close(cut_net::read(r.runner_cache.get("state")), expected.keep, "state");

    // blk.0 computes its cut output straight into cache memory; blk.1's cut
    // output is a view of a larger tensor and is copied whole after the run.
    const ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    const uint64_t align                  = ggml_backend_buft_get_alignment(buft);
    auto rounded = [align](uint64_t bytes) { return (bytes + align - 1) / align * align; };
    EXPECT_EQ(r.facts[0].bound, (std::vector<std::string>{kH0Name}));
    EXPECT_EQ(r.facts[0].estimate_before_binding, rounded(ggml_nbytes(r.net.h0)));
    EXPECT_EQ(r.facts[0].estimate_after_binding, 0u);
    EXPECT_TRUE(r.facts[1].bound.empty());
    EXPECT_EQ(r.facts[1].estimate_before_binding, rounded(ggml_nbytes(r.net.p)));
    EXPECT_EQ(r.facts[1].estimate_after_binding, r.facts[1].estimate_before_binding);
    EXPECT_EQ(r.facts[2].estimate_before_binding, 0u);
    EXPECT_EQ(log.count("graph cut cache added"), 1u);
    EXPECT_EQ(log.count("net graph cut cache added   0.00 MB (1 tensors)"), 1u);
    // The staged tensor is counted by the segment that computes it only.
    EXPECT_EQ(r.facts[0].pending_bytes, 0u);
    EXPECT_EQ(r.facts[1].pending_bytes, 0u);
    EXPECT_EQ(r.facts[2].pending_bytes, rounded(ggml_nbytes(r.net.keep)));
}

TEST_P(SegmentGraphBindingsRun, CutInputsBecomeLeavesOverTheCachedValues) {
    SegmentedRun r(backend_);
    ASSERT_EQ(r.plan.segments.size(), 3u);
    const gc::Segment& final_segment = r.plan.segments[2];
    ASSERT_NE(r.input_named(final_segment, kH0Name), nullptr);
    ASSERT_NE(r.input_named(final_segment, kHalfName), nullptr);
    ggml_tensor* const p      = r.net.p;
    ggml_tensor* const m      = r.storage.m;
    void* const m_data        = m->data;
    ggml_backend_buffer_t m_b = m->buffer;

    vx::SegmentGraphBindings bindings(r.cut_cache, r.plan, r.net.gf);
    bool checked = false;
    ASSERT_TRUE(r.run(bindings, [&](size_t i) {
        // The runner-placed input keeps its storage in every segment.
        EXPECT_EQ(m->data, m_data);
        EXPECT_EQ(m->buffer, m_b);
        if (i != 2) {
            return;
        }
        checked = true;
        // x had no storage when the bindings were made: the previous
        // segment's allocation of it is cleared.
        EXPECT_EQ(r.net.x->buffer, nullptr);
        EXPECT_EQ(r.net.x->data, nullptr);

        ggml_tensor* cached_h0   = r.cut_cache.get(kH0Name);
        ggml_tensor* cached_half = r.cut_cache.get(kHalfName);
        ASSERT_NE(cached_h0, nullptr);
        ASSERT_NE(cached_half, nullptr);
        ggml_tensor* h0   = r.net.h0;
        ggml_tensor* half = r.net.half;
        EXPECT_EQ(h0->op, GGML_OP_NONE);
        EXPECT_EQ(h0->data, cached_h0->data);
        EXPECT_EQ(h0->buffer, cached_h0->buffer);
        // A view cut input reads the cached copy of its storage at its own offset.
        EXPECT_EQ(half->op, GGML_OP_NONE);
        EXPECT_EQ(half->view_src, cached_half);
        EXPECT_EQ(half->buffer, nullptr);
        EXPECT_EQ(half->data, static_cast<char*>(cached_half->data) + half->view_offs);
        EXPECT_NE(half->view_offs, 0u);
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            EXPECT_EQ(h0->src[s], nullptr);
            EXPECT_EQ(half->src[s], nullptr);
        }
        // Other views of the same storage read the cached copy too.
        EXPECT_EQ(r.net.low->view_src, cached_half);
        EXPECT_EQ(r.net.low->src[0], p);
        // Nodes computed by this segment were cleared for its allocator.
        EXPECT_EQ(r.net.out->data, nullptr);
        EXPECT_EQ(p->data, nullptr);
    }));
    EXPECT_TRUE(checked);
}

TEST_P(SegmentGraphBindingsRun, DestructorRestoresAndMissingCutInputBindsNothingAfterIt) {
    SegmentedRun r(backend_);
    ASSERT_EQ(r.plan.segments.size(), 3u);
    const std::vector<Wiring> before = wiring(r.net.gf);
    const gc::Segment& final_segment = r.plan.segments[2];

    // Run the first two segments; both cut outputs stay cached for the last.
    auto bindings = std::make_unique<vx::SegmentGraphBindings>(r.cut_cache, r.plan, r.net.gf);
    gc::Plan first_two = r.plan;
    first_two.segments.pop_back();
    std::swap(r.plan, first_two);
    ASSERT_TRUE(r.run(*bindings));
    std::swap(r.plan, first_two);
    ASSERT_NE(r.cut_cache.get(kH0Name), nullptr);
    ASSERT_NE(r.cut_cache.get(kHalfName), nullptr);

    bindings->reset(final_segment);
    ASSERT_TRUE(bindings->bind_cached_inputs(final_segment, "net"));
    EXPECT_NE(wiring(r.net.gf), before);
    bindings.reset(); // destroyed while bound
    EXPECT_EQ(wiring(r.net.gf), before);

    // Without blk.0's output: the final segment's cut inputs are sorted by
    // name, so the missing one comes first and nothing after it is bound.
    r.cut_cache.prune({kHalfName});
    bindings = std::make_unique<vx::SegmentGraphBindings>(r.cut_cache, r.plan, r.net.gf);
    vx_test::LogCapture log;
    bindings->reset(final_segment);
    EXPECT_FALSE(bindings->bind_cached_inputs(final_segment, "net"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
    EXPECT_EQ(log.count("net missing graph cut cache tensor: " + kH0Name), 1u);
    EXPECT_EQ(r.net.half->op, GGML_OP_VIEW);
    EXPECT_EQ(r.net.half->view_src, r.net.p);
    EXPECT_EQ(r.net.half->src[0], r.net.p);
    EXPECT_EQ(r.net.half->data, nullptr);
    EXPECT_EQ(r.net.low->view_src, r.net.p);
    bindings->restore();
    EXPECT_EQ(wiring(r.net.gf), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, SegmentGraphBindingsRun,
                         ::testing::Values(BackendKind::Cpu, BackendKind::SimulatedGpu),
                         [](const ::testing::TestParamInfo<BackendKind>& info) {
                             return std::string(cut_net::backend_kind_name(info.param));
                         });

} // namespace
