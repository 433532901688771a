// The released google/flan-t5-small encoder (the gated T5 layout of the T5-XXL
// text encoders, 8 blocks of width 512) loaded from its model.safetensors and
// run by our T5 runner, against transformers' T5EncoderModel in float32
// (tests/fixtures/t5_flan_small/generate.py): unpadded prompts of 6 and 136
// tokens, and a 14-token prompt padded to 20 with and without the padding mask
// the conditioners pass; with the file's F32 weights and converted to F16 and
// Q8_0 at load. The ids are the publisher's tokenizer's, stored in the fixture.
//
// Tolerances, in relative RMS over a case (the largest absolute difference
// and the cosine are printed beside it; measured here in brackets):
//   F32 weights, against the reference that reads the gated GELU from the
//     tensor library's F16 table as ours does: 5e-4 (0.9e-4 to 1.8e-4). One
//     block agrees to 1e-6; each further block adds a little, because a
//     float32 difference of one unit in the last place now and then moves a
//     GELU input across an F16 rounding step, which the table turns into an
//     F16 step of the output.
//   F32 weights, against the unchanged transformers run: 1e-3 (2.3e-4 to
//     3.1e-4), the table's own effect added.
//   F16 weights, against a reference with the loader's F16 weights whose
//     matrix products round their input to F16 as the CPU kernel does:
//     1.5e-3 (4.8e-4 to 5.7e-4). One block agrees to 5e-5; the products'
//     rounding steps, crossed now and then as above, compound over the
//     blocks.
//   Q8_0 weights, against a reference with the loader's Q8_0 weights: 3e-2
//     (1.4e-4 for 136 tokens, whose products all take the OpenBLAS-backed
//     kernel that widens the weights to F32; 1.8e-2 for the 20-token case,
//     whose products are the library's own, which quantises the products'
//     inputs to Q8_0 blocks as well). A reference that quantises those
//     inputs too agrees with one block to 1e-5, but a quantisation step
//     crossed is 1/127 of a block's largest value, and by the eighth block
//     such steps have moved the result as far as the weights' own
//     quantisation does (the Q8_0 reference is 1.8e-2 from the F32 one).
// Faults in the network move the F32 figures far past these: the two input
// projections of the feed-forward layer swapped (relative RMS 1.0), 16
// position buckets (0.9), a maximum distance of 64 (3e-2 to 0.12 where
// distances reach it), no final norm (1e4). The norms' epsilon cannot show:
// the residual stream's mean square is orders of magnitude above it (1e-2 for
// 1e-6 moves the figures from 1.8e-4 to 3.5e-4 at most).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/encoder_conditioner.h"
#include "core/graph/ggml_extend_backend.h"
#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/t5.h"
#include "model_io/model_loader.h"
#include "support/compute_threads.h"
#include "support/reference_agreement.h"
#include "support/hub_files.h"
#include "support/resident_runner.h"

namespace {

ggml_backend_t flan_cpu() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

const std::vector<float>& flan_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/t5_flan_small/refs.bin");
    return vx_test::reference_array(arrays, name);
}

std::vector<int> flan_ids(const std::string& name) {
    std::vector<int> ids;
    for (float v : flan_ref(name)) {
        ids.push_back(static_cast<int>(v));
    }
    return ids;
}

// The released file's encoder under the prefix the T5 conditioners use,
// converted to `wtype` at load (GGML_TYPE_COUNT: as stored).
struct FlanT5 : vx_test::ResidentRunner<T5Runner> {
    ModelLoader loader;

    FlanT5(const std::string& path, ggml_type wtype) {
        const std::string prefix = std::string(kT5EncoderPrefix) + ".";
        if (!loader.init_from_file_and_convert_name(path, prefix, VERSION_FLUX)) {
            ADD_FAILURE() << "cannot read " << path;
            return;
        }
        if (wtype != GGML_TYPE_COUNT) {
            loader.set_wtype_override(wtype);
        }
        adopt(std::make_unique<T5Runner>(flan_cpu(), loader.tensor_storage_map, kT5EncoderPrefix, false, manager), flan_cpu());
        // The decoder half of the checkpoint is not ours to load.
        EXPECT_TRUE(loader.load_tensors(tensors, {prefix + "decoder.", prefix + "lm_head.", prefix + "encoder.embed_tokens."}));
    }

    ggml_type type_of(const std::string& name) const {
        return tensors.at(std::string(kT5EncoderPrefix) + "." + name)->type;
    }
};

vx::Tensor<float> padding_mask(size_t n, size_t real) {
    std::vector<float> mask(n, 0.0f);
    for (size_t i = real; i < n; ++i) {
        mask[i] = -std::numeric_limits<float>::infinity();
    }
    return vx::Tensor<float>({static_cast<int64_t>(n)}, mask);
}

// The stored rows of [512, n] hidden states.
std::vector<float> stored_rows_of(const vx::Tensor<float>& y, const std::vector<float>& which) {
    const int64_t width = y.shape()[0];
    std::vector<float> out;
    for (float r : which) {
        const auto from = y.values().begin() + static_cast<int64_t>(r) * width;
        out.insert(out.end(), from, from + width);
    }
    return out;
}

} // namespace

TEST(T5FlanSmall, MatchesTransformersPerWeightType) {
    VX_REQUIRE_HUB_FILE(path, vx_test::hub::kFlanT5SmallWeights);

    const std::vector<int> masked_ids = flan_ids("masked.ids");
    const size_t real                 = static_cast<size_t>(flan_ref("masked.real_tokens")[0]);
    struct Case {
        std::string name;
        std::vector<int> ids;
        vx::Tensor<float> mask;
        bool stored_rows;
    };
    const std::vector<Case> cases = {
        {"short", flan_ids("short.ids"), {}, false},
        {"masked", masked_ids, padding_mask(masked_ids.size(), real), false},
        {"unmasked", masked_ids, {}, false},
        {"long", flan_ids("long.ids"), {}, true},
    };
    struct Reference {
        const char* name;
        double tolerance; // relative RMS
        std::set<std::string> cases;
    };
    struct WeightType {
        const char* name;
        ggml_type type;
        ggml_type matrices;   // the projections' and the embedding's type after loading
        ggml_type bias_table; // the relative-position table's
        std::vector<Reference> references;
    };
    const WeightType weight_types[] = {
        {"f32", GGML_TYPE_COUNT, GGML_TYPE_F32, GGML_TYPE_F32,
         {{"f32", 5e-4, {"short", "masked", "unmasked", "long"}}, {"plain", 1e-3, {"short", "masked"}}}},
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, {{"f16", 1.5e-3, {"masked", "long"}}}},
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F32, {{"q8_0", 3e-2, {"masked", "long"}}}},
    };

    for (const WeightType& w : weight_types) {
        SCOPED_TRACE(w.name);
        FlanT5 t5(path, w.type);
        ASSERT_EQ(t5.runner->config_.num_layers, 8);
        ASSERT_EQ(t5.runner->config_.model_dim, 512);
        ASSERT_EQ(t5.runner->config_.num_heads, 6);
        ASSERT_EQ(t5.runner->config_.ff_dim, 1024);
        // The conversions the references reproduce.
        EXPECT_EQ(t5.type_of("shared.weight"), w.matrices);
        EXPECT_EQ(t5.type_of("encoder.block.3.layer.1.DenseReluDense.wi_1.weight"), w.matrices);
        EXPECT_EQ(t5.type_of("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"), w.bias_table);
        EXPECT_EQ(t5.type_of("encoder.final_layer_norm.weight"), GGML_TYPE_F32);

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto n              = static_cast<int64_t>(c.ids.size());
            const vx::Tensor<float> y =
                t5.runner->compute(vx_test::kComputeThreads, vx::Tensor<int>({n}, c.ids), c.mask, false);
            ASSERT_EQ(y.shape(), (vx::TensorShape{512, n, 1}));
            const std::vector<float> ours = c.stored_rows ? stored_rows_of(y, flan_ref("long.rows")) : y.values();
            for (const Reference& r : w.references) {
                if (r.cases.count(c.name) == 0) {
                    continue;
                }
                SCOPED_TRACE(r.name);
                const std::vector<float>& want = flan_ref(c.name + "." + r.name);
                ASSERT_EQ(ours.size(), want.size());
                const vx_test::Agreement a = vx_test::agreement(ours, want);
                std::printf("flan-t5-small %-4s weights, %-8s against %-5s %s\n", w.name, c.name.c_str(), r.name,
                            a.text().c_str());
                EXPECT_LT(a.rel_rms, r.tolerance);
                EXPECT_GT(a.cosine, 1.0 - r.tolerance);
            }
        }
    }
}
