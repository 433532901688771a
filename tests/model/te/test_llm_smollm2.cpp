// The released HuggingFaceTB/SmolLM2-135M-Instruct (a plain Llama decoder:
// RMS norms, rotary embedding, 9 query heads over 3 key/value heads, SwiGLU,
// 30 layers of width 576) through our LLM text layers, against transformers'
// LlamaModel in float32 (tests/fixtures/llm_smollm2/generate.py). No
// architecture preset has these heads; the test builds the text stack from a
// record of the file's sizes, as the callers that build the stack directly
// do. The record names the LLaDA2 architecture for its rotary embedding (the
// one-axis neox rotation over the rotated share of the head, with the record's
// base) and keeps its feed-forward layers dense and its projections separate,
// which is the Llama layout. The file's bfloat16 weights run widened to F32
// at load, so that every product runs in float32 as the reference's do, and
// as stored.
//
// Tolerances, relative RMS per stored hidden state (the largest absolute
// difference and the cosine are printed beside it; measured in brackets):
//   weights widened to F32 at load: 2e-5 (4e-8 to 9e-7), float32 summation
//     order and the rotary angles, which the tensor library computes from the
//     base in its own float steps;
//   the bfloat16 weights as stored: 1e-2 (1.9e-3 to 4.2e-3) against the same
//     reference: the library's own BF16 product (the one a 19-token prompt's
//     products take) rounds its input to bfloat16 as well, 8 bits of
//     mantissa.
// Layer 19's output holds values of 2.7e4 on the first token, which the
// relative figure takes in its stride; the normed last state does not.
// Faults move the F32 figures far past their tolerance: an RMS epsilon of
// 1e-6 for 1e-5 (6.6e-4 on the first state), a rotary base of 10000 (1.9e-2
// to 6.8e-2), gate and up swapped (0.46 to 1.2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/te/llm.h"
#include "model/te/llm_runner.h"
#include "model_io/model_loader.h"
#include "support/reference_agreement.h"
#include "support/hub_files.h"

namespace {

using LLM::LLMConfig;

const std::vector<float>& smollm2_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm_smollm2/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The sizes of the file's config.json.
LLMConfig smollm2_config() {
    LLMConfig c;
    c.arch                    = LLM::LLMArch::LLADA2_MOE;
    c.num_layers              = 30;
    c.hidden_size             = 576;
    c.intermediate_size       = 1536;
    c.num_heads               = 9;
    c.num_kv_heads            = 3;
    c.head_dim                = 64;
    c.qkv_bias                = false;
    c.vocab_size              = 49152;
    c.max_position_embeddings = 8192;
    c.rms_norm_eps            = 1e-5f;
    c.rope_theta              = {100000.0f};
    c.first_k_dense_replace   = c.num_layers; // every feed-forward layer dense
    return c;
}

} // namespace

TEST(LLMSmolLM2, HiddenStatesMatchTransformers) {
    VX_REQUIRE_HUB_FILE(path, vx_test::hub::kSmolLm2Weights);

    const LLMConfig config = smollm2_config();
    std::vector<int32_t> ids;
    for (float v : smollm2_ref("ids")) {
        ids.push_back(static_cast<int32_t>(v));
    }
    const auto n = static_cast<int64_t>(ids.size());
    std::vector<float> mask;
    LLM::LLMRunner::build_attention_mask(config, n, mask);
    const std::vector<int32_t> positions = LLM::LLMRunner::build_position_ids(config, n, {});
    // Layer number k selects the output of layer k - 1; 31 the normed last state.
    const std::vector<std::pair<int, int>> states = {{1, 1}, {10, 10}, {20, 20}, {31, 30}};
    std::set<int> layers;
    for (const auto& s : states) {
        layers.insert(s.first);
    }

    struct Weights {
        const char* name;
        ggml_type type; // GGML_TYPE_COUNT: as stored
        ggml_type expected;
        double tolerance; // relative RMS
    };
    const Weights forms[] = {{"f32", GGML_TYPE_F32, GGML_TYPE_F32, 2e-5}, {"bf16", GGML_TYPE_COUNT, GGML_TYPE_BF16, 1e-2}};
    for (const Weights& w : forms) {
        SCOPED_TRACE(w.name);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path, ""));
        if (w.type != GGML_TYPE_COUNT) {
            loader.set_wtype_override(w.type);
        }
        LLM::TextModel model(config, "llm.text");
        vx_test::BlockParams p;
        p.catalogue = loader.tensor_storage_map;
        p.init(model, "model");
        ASSERT_EQ(p.tensors.size(), 272u);
        EXPECT_EQ(p.tensors.at("model.layers.7.mlp.up_proj.weight")->type, w.expected);
        EXPECT_EQ(p.tensors.at("model.norm.weight")->type, GGML_TYPE_F32);
        ASSERT_TRUE(loader.load_tensors(p.tensors));

        vx_test::HelperGraph g(nullptr, 16384);
        ggml_tensor* y = model.forward(&g.rc, g.typed(GGML_TYPE_I32, ids, n), g.typed(GGML_TYPE_I32, positions, n),
                                       g.f32(mask, n, n), nullptr, {}, {}, layers, false);
        const int64_t width = config.hidden_size;
        const int64_t row   = width * static_cast<int64_t>(states.size());
        ASSERT_EQ(y->ne[0], row);
        ASSERT_EQ(y->ne[1], n);
        const std::vector<float> all = g.run(y);

        for (size_t s = 0; s < states.size(); ++s) {
            const std::string name = "state" + std::to_string(states[s].second);
            SCOPED_TRACE(name);
            std::vector<float> ours;
            for (int64_t t = 0; t < n; ++t) {
                const auto from = all.begin() + t * row + static_cast<int64_t>(s) * width;
                ours.insert(ours.end(), from, from + width);
            }
            const std::vector<float>& want = smollm2_ref(name);
            ASSERT_EQ(ours.size(), want.size());
            const vx_test::Agreement f = vx_test::agreement(ours, want);
            std::printf("SmolLM2-135M %-4s weights, %-8s %s\n", w.name, name.c_str(), f.text().c_str());
            EXPECT_LT(f.rel_rms, w.tolerance);
            EXPECT_GT(f.cosine, 1.0 - w.tolerance * w.tolerance);
        }
    }
}
