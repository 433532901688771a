// Layer split of cut graphs over simulated GPU devices: budgets from free
// memory and limits, the balancing scale, the persistent placement map, node
// placement, failures, the assignment log and the block index of weight names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/execution/layer_split_partition.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend-impl.h"
#include "ggml-graph.h"
#include "ggml.h"
#include "support/capture.h"
#include "support/simulated_device.h"

namespace gc = vx::ggml_graph_cut;
using ::testing::HasSubstr;

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kMiB = uint64_t(1) << 20;

using Placement = std::unordered_map<ggml_tensor*, ggml_backend_t>;

// Back-ends on three simulated GPUs, shared by the tests; each test sets the
// free memory it needs.
struct Devices {
    ggml_backend_dev_t dev[3];
    ggml_backend_t be[3];
};

const Devices& devices() {
    static const Devices d = [] {
        Devices out{};
        for (int i = 0; i < 3; ++i) {
            vx_test::SimulatedDeviceConfig cfg;
            cfg.name          = "CUDA" + std::to_string(i);
            cfg.registry_name = "CUDA";
            out.dev[i]        = vx_test::make_simulated_device(cfg);
            out.be[i]         = ggml_backend_dev_init(out.dev[i], nullptr);
        }
        return out;
    }();
    return d;
}

void set_free(int device, uint64_t free_bytes) {
    vx_test::set_simulated_memory(devices().dev[device], free_bytes, 64 * kGiB);
}

std::vector<ggml_backend_t> backends(int count) {
    return std::vector<ggml_backend_t>(devices().be, devices().be + count);
}

// A chain graph cut into segments by hand. Segment s reads the weights listed
// for it (ids into `weight_bytes`, earlier ids may repeat): per weight an add
// of the weight and the running scalar, then a sum; a segment without weights
// scales the scalar. Weights are leaves that are never allocated.
struct CutGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    gc::Plan plan;
    std::vector<ggml_tensor*> weights;
    std::vector<std::vector<ggml_tensor*>> segment_nodes;

    CutGraph(const std::vector<uint64_t>& weight_bytes, const std::vector<std::vector<int>>& segment_weights) {
        ggml_init_params params = {16 * 1024 * 1024, nullptr, true};
        ctx                     = ggml_init(params);
        ggml_tensor* cur        = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ggml_set_name(cur, "x");
        for (size_t i = 0; i < weight_bytes.size(); ++i) {
            weights.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t(weight_bytes[i] / 4)));
            ggml_set_name(weights.back(), ("w" + std::to_string(i)).c_str());
        }
        for (const std::vector<int>& ids : segment_weights) {
            segment_nodes.emplace_back();
            if (ids.empty()) {
                cur = ggml_scale(ctx, cur, 2.0f);
                segment_nodes.back().push_back(cur);
            }
            for (int id : ids) {
                ggml_tensor* big = ggml_add(ctx, weights[id], cur);
                cur              = ggml_sum(ctx, big);
                segment_nodes.back().push_back(big);
                segment_nodes.back().push_back(cur);
            }
        }
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, cur);

        plan.built = plan.has_cuts = plan.valid = true;
        for (size_t s = 0; s < segment_weights.size(); ++s) {
            gc::Segment seg;
            seg.name = "blk." + std::to_string(s);
            for (ggml_tensor* node : segment_nodes[s]) {
                seg.nodes.push_back(node_index(node));
            }
            seg.outputs = {node_index(segment_nodes[s].back())};
            if (s == 0) {
                seg.inputs.push_back({0, "x", leaf_index(ggml_get_tensor(ctx, "x")), -1});
            } else {
                seg.inputs.push_back({1, "prev", -1, node_index(segment_nodes[s - 1].back())});
            }
            for (int id : segment_weights[s]) {
                seg.inputs.push_back({2, ggml_get_name(weights[id]), leaf_index(weights[id]), -1});
            }
            plan.segments.push_back(std::move(seg));
        }
    }
    CutGraph(const CutGraph&)            = delete;
    CutGraph& operator=(const CutGraph&) = delete;
    ~CutGraph() { ggml_free(ctx); }

    int32_t node_index(ggml_tensor* t) const {
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
            if (ggml_graph_node(gf, i) == t) {
                return i;
            }
        }
        ADD_FAILURE() << "not a node";
        return -1;
    }
    int32_t leaf_index(ggml_tensor* t) const {
        for (int i = 0; i < ggml_graph_n_leafs(gf); ++i) {
            if (ggml_graph_leaf(gf, i) == t) {
                return i;
            }
        }
        ADD_FAILURE() << "not a leaf";
        return -1;
    }
};

// Ten segments, each with a weight of its own.
CutGraph ten_segments(uint64_t bytes) {
    std::vector<std::vector<int>> segs;
    for (int i = 0; i < 10; ++i) {
        segs.push_back({i});
    }
    return CutGraph(std::vector<uint64_t>(10, bytes), segs);
}

ggml_tensor* identity(ggml_tensor* t) { return t; }

bool partition(CutGraph& g, const std::vector<ggml_backend_t>& split, const std::vector<uint64_t>& limits,
               uint64_t primary, Placement& placement, vx::GraphCutLayerSplitAssignment* out) {
    return vx::partition_graph_cut_layer_split("unet", g.gf, g.plan, split, limits, primary, placement, identity, out);
}

// Index into `split` of the back-end of every segment's nodes, or -1.
std::vector<int> segment_devices(const CutGraph& g, const std::vector<ggml_backend_t>& split,
                                 const vx::GraphCutLayerSplitAssignment& a) {
    std::vector<int> out;
    for (const auto& nodes : g.segment_nodes) {
        auto it = a.node_backends.find(nodes.back());
        int index = -1;
        if (it != a.node_backends.end()) {
            index = int(std::find(split.begin(), split.end(), it->second) - split.begin());
        }
        for (ggml_tensor* node : nodes) {
            auto n = a.node_backends.find(node);
            EXPECT_TRUE(n != a.node_backends.end() && n->second == it->second) << "segment nodes split";
        }
        out.push_back(index);
    }
    return out;
}

} // namespace

// Budgets (free memory minus 2 GiB, limits, unlimited devices), the balancing
// scale and the fill order, over segments of 1 GiB of weights each.
TEST(LayerSplitPartition, PlacesSegmentsWithinBudgets) {
    const struct {
        const char* what;
        std::vector<uint64_t> free_gib; // per device; 0: the device reports nothing
        std::vector<uint64_t> limits;
        uint64_t primary;
        std::vector<int> expected;     // device per segment
        const char* error;             // expected error line instead
    } cases[] = {
        {"one device, room for all", {12}, {}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"one device over budget", {12}, {}, 7 * kGiB, {}, "unet graph-cut layer split: segment 7 needs 8192.0 MB on "
                                                          "CUDA0, but only 7168.0 MB is available under current VRAM "
                                                          "limits"},
        {"two devices at 10 GiB balance", {12, 12}, {}, 0, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, nullptr},
        {"unlimited device fills in order", {5, 0}, {}, 0, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1}, nullptr},
        {"unlimited first device takes all", {0, 12}, {}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"free memory at the reserve leaves nothing", {2, 20}, {}, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
        {"budgets 18 and 10 balance 7 to 3", {20, 12}, {}, 0, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, nullptr},
        {"limits 8 and 0 GiB", {20, 12}, {8 * kGiB, 0}, 0, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, nullptr},
        {"primary limit without a limits vector", {20, 12}, {}, 8 * kGiB, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, nullptr},
        {"primary limit ignored beside a limits vector", {20, 12}, {0}, 8 * kGiB, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1},
         nullptr},
        {"limit above the budget changes nothing", {20, 12}, {0, 64 * kGiB}, 0, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1},
         nullptr},
        {"too little in total", {6, 6}, {}, 0, {}, "unet graph-cut layer split: segment 8 needs 5120.0 MB on CUDA1, "
                                                  "but only 4096.0 MB is available"},
        // The middle device cannot hold a 1 GiB segment: the fill skips it.
        {"small middle device is skipped", {4, 2, 0}, {}, 0, {0, 0, 2, 2, 2, 2, 2, 2, 2, 2}, nullptr},
        {"middle device takes what fits", {4, 3, 0}, {}, 0, {0, 0, 1, 2, 2, 2, 2, 2, 2, 2}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t d = 0; d < c.free_gib.size(); ++d) {
            set_free(int(d), c.free_gib[d] * kGiB);
        }
        const std::vector<ggml_backend_t> split = backends(int(c.free_gib.size()));
        CutGraph g = ten_segments(kGiB);
        Placement placement;
        vx::GraphCutLayerSplitAssignment out;
        out.segment_count = 99;
        vx_test::LogCapture log;
        const bool ok = partition(g, split, c.limits, c.primary, placement, &out);
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
            EXPECT_THAT(log.lines()[0].text, HasSubstr(c.error));
            EXPECT_EQ(out.segment_count, 99u);
            EXPECT_TRUE(out.tensors.empty());
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(segment_devices(g, split, out), c.expected);
        EXPECT_TRUE(out.changed);
        EXPECT_EQ(out.segment_count, 10u);
        ASSERT_EQ(out.tensors.size(), split.size());
        for (size_t d = 0; d < split.size(); ++d) {
            std::vector<ggml_tensor*> expected_tensors;
            uint64_t first = 10, end = 0;
            for (size_t s = 0; s < 10; ++s) {
                if (c.expected[s] == int(d)) {
                    expected_tensors.push_back(g.weights[s]);
                    first = std::min<uint64_t>(first, s);
                    end   = s + 1;
                }
            }
            EXPECT_EQ(out.tensors[d], expected_tensors) << "device " << d;
            EXPECT_EQ(out.bytes[d], expected_tensors.size() * kGiB);
            EXPECT_EQ(out.first_segment[d], first);
            EXPECT_EQ(out.end_segment[d], end);
        }
        ASSERT_EQ(placement.size(), 10u);
        for (size_t s = 0; s < 10; ++s) {
            EXPECT_EQ(placement[g.weights[s]], split[c.expected[s]]);
        }
    }
}

// The second run of a graph repeats the first placement even though the
// budgets changed in between, adds nothing to the map and logs quietly.
TEST(LayerSplitPartition, SecondCallIsPinnedToThePlacementMap) {
    set_free(0, 12 * kGiB);
    set_free(1, 12 * kGiB);
    const std::vector<ggml_backend_t> split = backends(2);
    CutGraph g = ten_segments(kGiB);
    Placement placement;
    vx::GraphCutLayerSplitAssignment first;
    {
        vx_test::LogCapture log;
        ASSERT_TRUE(partition(g, split, {}, 0, placement, &first));
        vx::log_graph_cut_layer_split_assignment("unet", split, first);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0].level, VX_LOG_INFO);
        EXPECT_THAT(log.lines()[0].text,
                    HasSubstr("unet graph-cut layer split: CUDA0 <- segments [0, 5), 5 tensors, 5120.0 MB --- "));
        EXPECT_THAT(log.lines()[1].text,
                    HasSubstr("unet graph-cut layer split: CUDA1 <- segments [5, 10), 5 tensors, 5120.0 MB --- "));
    }

    // Now a fresh placement would put everything on device 1.
    set_free(0, 3 * kGiB);
    set_free(1, 20 * kGiB);
    const Placement before = placement;
    vx::GraphCutLayerSplitAssignment second;
    vx_test::LogCapture log;
    ASSERT_TRUE(partition(g, split, {}, 0, placement, &second));
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(placement, before);
    EXPECT_EQ(second.tensors, first.tensors);
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(second.first_segment, first.first_segment);
    EXPECT_EQ(second.end_segment, first.end_segment);
    EXPECT_EQ(second.node_backends, first.node_backends);
    vx::log_graph_cut_layer_split_assignment("unet", split, second);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].level, VX_LOG_VERBOSE);
    EXPECT_EQ(log.lines()[1].level, VX_LOG_VERBOSE);
}

// Weights already in the map keep their device while new ones follow the
// fill, which goes on from the device it was on.
TEST(LayerSplitPartition, EarlierPlacementWinsOverTheFill) {
    set_free(0, 12 * kGiB);
    set_free(1, 12 * kGiB);
    const std::vector<ggml_backend_t> split = backends(2);
    CutGraph g = ten_segments(kGiB);
    Placement placement = {{g.weights[1], split[1]}};
    vx::GraphCutLayerSplitAssignment out;
    ASSERT_TRUE(partition(g, split, {}, 0, placement, &out));
    EXPECT_EQ(placement[g.weights[1]], split[1]);
    EXPECT_EQ(out.tensors[0].size(), 4u);
    EXPECT_EQ(out.tensors[1].size(), 6u);
    EXPECT_EQ(out.first_segment[1], 1u);
    EXPECT_EQ(out.end_segment[1], 10u);
    EXPECT_TRUE(out.changed);
}

// A weight placed on a device that is no longer in the split list fails the
// call; entries added before the failure stay, the output record does not change.
TEST(LayerSplitPartition, WeightOnUnavailableBackendFails) {
    set_free(0, 12 * kGiB);
    set_free(1, 12 * kGiB);
    set_free(2, 12 * kGiB);
    const std::vector<ggml_backend_t> split = backends(2);
    CutGraph g = ten_segments(kGiB);
    Placement placement = {{g.weights[3], devices().be[2]}};
    vx::GraphCutLayerSplitAssignment out;
    out.segment_count = 99;
    vx_test::LogCapture log;
    EXPECT_FALSE(partition(g, split, {}, 0, placement, &out));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
    EXPECT_THAT(log.lines()[0].text,
                HasSubstr("unet graph-cut layer split tensor 'w3' is assigned to an unavailable backend"));
    EXPECT_EQ(out.segment_count, 99u);
    EXPECT_TRUE(out.tensors.empty());
    EXPECT_TRUE(out.node_backends.empty());
    EXPECT_EQ(placement.size(), 4u); // w0..w2 were placed before w3 failed
    EXPECT_EQ(placement[g.weights[3]], devices().be[2]);
}

// Segments without new weights (none at all, or only weights of earlier
// segments) stay on the device before them; a node listed by two segments
// belongs to the first.
TEST(LayerSplitPartition, SegmentsWithoutNewWeightsStayOnTheirDevice) {
    set_free(0, 12 * kGiB);
    set_free(1, 12 * kGiB);
    const std::vector<ggml_backend_t> split = backends(2);
    CutGraph g({kGiB, kGiB, 4 * kMiB}, {{0}, {}, {0}, {1}, {}, {1, 2}});
    g.plan.segments[3].nodes.push_back(g.node_index(g.segment_nodes[0][0]));
    Placement placement;
    vx::GraphCutLayerSplitAssignment out;
    ASSERT_TRUE(partition(g, split, {}, 0, placement, &out));
    EXPECT_EQ(segment_devices(g, split, out), (std::vector<int>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(out.tensors[0], (std::vector<ggml_tensor*>{g.weights[0]}));
    EXPECT_EQ(out.tensors[1], (std::vector<ggml_tensor*>{g.weights[1], g.weights[2]}));
    EXPECT_EQ(out.bytes[1], kGiB + 4 * kMiB);
    EXPECT_EQ(out.first_segment, (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(out.end_segment, (std::vector<uint64_t>{1, 6}));
}

// Without any managed weight there is nothing to place.
TEST(LayerSplitPartition, NoWeightsIsAnError) {
    set_free(0, 12 * kGiB);
    set_free(1, 12 * kGiB);
    const std::vector<ggml_backend_t> split = backends(2);
    CutGraph empty({}, {});
    CutGraph weights_only_unmanaged = ten_segments(kGiB);
    const struct {
        CutGraph* g;
        ggml_tensor* (*canonical)(ggml_tensor*);
    } cases[] = {
        {&empty, identity},
        {&weights_only_unmanaged, [](ggml_tensor*) -> ggml_tensor* { return nullptr; }},
    };
    for (const auto& c : cases) {
        Placement placement;
        vx::GraphCutLayerSplitAssignment out;
        out.segment_count = 99;
        vx_test::LogCapture log;
        EXPECT_FALSE(vx::partition_graph_cut_layer_split("unet", c.g->gf, c.g->plan, split, {}, 0, placement,
                                                         c.canonical, &out));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
        EXPECT_THAT(log.lines()[0].text, HasSubstr("unet graph-cut layer split found no graph params to assign"));
        EXPECT_EQ(out.segment_count, 99u);
        EXPECT_TRUE(placement.empty());
    }
}

// Views of a weight count as the weight the canonical function names.
TEST(LayerSplitPartition, CanonicalWeightsAreCountedOnce) {
    set_free(0, 12 * kGiB);
    set_free(1, 0);
    const std::vector<ggml_backend_t> split = backends(2);
    CutGraph g({kGiB, kGiB, kGiB}, {{0}, {1}, {2}});
    // w1 and w2 stand for parts of w0, which segment 0 placed already.
    auto canonical = [&](ggml_tensor*) { return g.weights[0]; };
    Placement placement;
    vx::GraphCutLayerSplitAssignment out;
    ASSERT_TRUE(vx::partition_graph_cut_layer_split("unet", g.gf, g.plan, split, {}, 0, placement, canonical, &out));
    EXPECT_EQ(out.tensors[0], (std::vector<ggml_tensor*>{g.weights[0]}));
    EXPECT_EQ(out.bytes[0], kGiB);
    EXPECT_TRUE(out.tensors[1].empty());
    EXPECT_EQ(out.first_segment[1], 3u);
    EXPECT_EQ(out.end_segment[1], 0u);
    EXPECT_EQ(placement.size(), 1u);
}

TEST(LayerSplitPartition, DisplayNames) {
    EXPECT_EQ(vx::layer_split_backend_device_display_name(devices().be[1]), "CUDA1");

    ggml_backend deviceless{};
    deviceless.iface.get_name = [](ggml_backend_t) -> const char* { return "loose"; };
    EXPECT_EQ(vx::layer_split_backend_device_display_name(&deviceless), "loose");
    deviceless.iface.get_name = [](ggml_backend_t) -> const char* { return nullptr; };
    EXPECT_EQ(vx::layer_split_backend_device_display_name(&deviceless), "unknown");
}

TEST(LayerSplitPartition, BlockIndexOfWeightNames) {
    const struct {
        const char* name;
        int index;
    } cases[] = {
        {"model.diffusion_model.transformer_blocks.12.attn.qkv.weight", 12},
        {"double_blocks.3.img_mod.lin.weight", 3},
        {"layers.7", 7},
        {"model.layers.0.mlp.weight", 0},
        {"encoder.block.5.layer.0.weight", 5},
        {"single_blocks.37.linear1.weight", 37},
        {"joint_blocks.2.x_block.attn.qkv.weight", 2},
        {"input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight", -1},
        {"model.up_blocks.0.resnets.1.conv1.weight", -1},
        {"decoder.mid_block.attentions.0.to_q.weight", -1},
        {"transformer_blocks.x.weight", -1},
        {"transformer_blocks.12x.weight", -1},
        {"transformer_blocks.", -1},
        // Only inside other words: no component starts with "blocks.".
        {"myblocks.4.weight", -1},
        {"noblocks.4.weight.sub_blocks.5", -1},
        // The first keyword without a number gives way to the next keyword.
        {"transformer_blocks.a.layers.9.weight", 9},
        // A later occurrence at a component start is found.
        {"subblocks.1.blocks.2.weight", 2},
        {"transformer_blocks.99999999999.weight", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::layer_split_tensor_block_index(c.name), c.index) << c.name;
    }
}
