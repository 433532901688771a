// The IP-Adapter runner: the variant and its sizes chosen from the stored
// tensors, and both projections against torch re-implementations.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/controlnet/controlnet_fixture.h"
#include "model/diffusion/ip_adapter.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/resident_runner.h"

namespace {

using vx_test::controlnet_ref;
using vx_test::fixture_tensor;
using vx_test::near;
using Catalogue = OrderedMap<std::string, TensorStorage>;

// Builds small catalogues of tensor names and shapes, without data, and checks what the IP-Adapter
// runner makes of them. The runner chooses between the plain projection and the resampler when it
// is constructed, and takes its sizes from the stored extents. The first test inspects that choice
// alone. The later ones put the runner into a resident wrapper, fill its weights by name and
// compare the computed tokens with stored references, so prefix and shapes must stay as the
// references expect.
void put(Catalogue& c, const std::string& name, std::vector<int64_t> ne, int32_t w4 = 0) {
    // Packed 4-bit weights are stored as I8 bytes.
    TensorStorage t(name, w4 != 0 ? GGML_TYPE_I8 : GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
    t.w4_convrot_kind = w4;
    c[name]           = t;
}

// A resampler file: width dim, layers of the given indices.
Catalogue resampler_file(const std::string& p, int64_t dim, int64_t queries, int64_t in, int64_t out, int64_t ff,
                         const std::vector<int>& layers) {
    // Weights are {inputs, outputs}. The latents carry the width and the number of image tokens,
    // and proj_in and proj_out carry the input and token widths. Each layer lists only two of its
    // weights, which is enough to size it; the indices may have gaps so that the depth count can
    // be tested.
    Catalogue c;
    put(c, p + ".image_proj.latents", {dim, queries, 1});
    put(c, p + ".image_proj.proj_in.weight", {in, dim});
    put(c, p + ".image_proj.proj_out.weight", {dim, out});
    for (int i : layers) {
        const std::string l = p + ".image_proj.layers." + std::to_string(i);
        put(c, l + ".0.to_q.weight", {dim, dim});
        put(c, l + ".1.1.weight", {dim, ff});
    }
    return c;
}

// The token count is not stored and follows from the two tensors: the projection's output divided
// by the norm's width, as in 3072 / 768 = 4. For a packed weight, in is the stored width, half of
// the real one.
Catalogue plain_file(const std::string& p, int64_t in, int64_t out, int64_t width, int32_t w4 = 0) {
    Catalogue c;
    put(c, p + ".image_proj.proj.weight", {in, out}, w4);
    put(c, p + ".image_proj.norm.weight", {width});
    return c;
}

TEST(IPAdapterRunner, VariantAndSizesFromTheStoredTensors) {
    struct Want {
        bool    resampler;
        int64_t tokens, width, in; // image tokens, token width, input width
        int64_t depth, heads;      // resampler only
    };
    struct Case {
        const char* what;
        Catalogue   file;
        Want        want;
    };
    // The defaults for an empty catalogue equal the sizes of the plain ViT-H file. The packed
    // projection stores 640 and must be read as 1280 inputs. A resampler of width 1280 gets 20
    // heads, which is 64 values a head. Its depth counts layers from 0 up to the first gap, so 0,
    // 1 and 3 give 2.
    const Case cases[] = {
        {"plain ViT-H file: 4 tokens of 768", plain_file("ip_adapter", 1024, 3072, 768), {false, 4, 768, 1024, 0, 0}},
        {"plain SDXL file: 4 tokens of 2048", plain_file("ip_adapter", 1280, 8192, 2048), {false, 4, 2048, 1280, 0, 0}},
        {"packed 4-bit projection: twice the stored input width", plain_file("ip_adapter", 640, 8192, 2048, 2),
         {false, 4, 2048, 1280, 0, 0}},
        {"nothing stored: the defaults", Catalogue{}, {false, 4, 768, 1024, 0, 0}},
        {"resampler: 16 tokens of 2048, 20 heads",
         resampler_file("ip_adapter", 1280, 16, 1280, 2048, 5120, {0, 1, 2, 3}), {true, 16, 2048, 1280, 4, 20}},
        {"layers 0, 1 and 3: depth 2", resampler_file("ip_adapter", 1280, 16, 1280, 2048, 5120, {0, 1, 3}),
         {true, 16, 2048, 1280, 2, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IPAdapter::IPAdapterRunner r(vx_test::helper_backend(), c.file, "ip_adapter", nullptr);
        EXPECT_EQ(r.use_resampler, c.want.resampler);
        EXPECT_EQ(r.num_image_tokens, c.want.tokens);
        std::map<std::string, ggml_tensor*> params;
        // The prefix passed here has no effect: the names looked up below start with the prefix
        // given to the constructor.
        r.get_param_tensors(params, "ignored");
        if (c.want.resampler) {
            // Exactly one of the two modules exists. The assertion guards the member reads below
            // and ends the whole test when it fails, not just this case.
            ASSERT_NE(r.resampler, nullptr);
            EXPECT_EQ(r.image_proj, nullptr);
            EXPECT_EQ(r.resampler->output_dim, c.want.width);
            EXPECT_EQ(r.resampler->embedding_dim, c.want.in);
            EXPECT_EQ(r.resampler->depth, c.want.depth);
            EXPECT_EQ(r.resampler->heads, c.want.heads);
            EXPECT_EQ(params.count("ip_adapter.image_proj.latents"), 1u);
            // The first index past the depth must have no parameters: for the file with layers 0,
            // 1 and 3 this looks for layer 2.
            EXPECT_EQ(params.count("ip_adapter.image_proj.layers." + std::to_string(c.want.depth) + ".0.to_q.weight"),
                      0u);
        } else {
            ASSERT_NE(r.image_proj, nullptr);
            EXPECT_EQ(r.resampler, nullptr);
            EXPECT_EQ(r.image_proj->cross_attention_dim, c.want.width);
            EXPECT_EQ(r.image_proj->clip_embeddings_dim, c.want.in);
            // The catalogue lists no norm bias, yet the parameter is there: the module registers
            // its full set of tensors, not just those that the file names.
            EXPECT_EQ(params.count("ip_adapter.image_proj.norm.bias"), 1u);
            EXPECT_EQ(params.count("ip_adapter.image_proj.latents"), 0u);
            EXPECT_EQ(params.count("ip_adapter.image_proj.proj.weight"), 1u);
        }
    }
}

// The wrapper for the compute tests. The catalogue only gives the runner its shapes; the values
// are generated from the tensor names once adopt has taken the runner over.
struct IpAdapterRunner : vx_test::ResidentRunner<IPAdapter::IPAdapterRunner> {
    IpAdapterRunner(const Catalogue& file, const std::string& prefix) {
        adopt(std::make_unique<IPAdapter::IPAdapterRunner>(vx_test::helper_backend(), file, prefix, manager),
              vx_test::helper_backend());
        vx_test::fill_controlnet_params(tensors);
    }
};

TEST(IPAdapterRunner, PlainProjectionMatchesTorch) {
    // 48 outputs at a token width of 16 make 3 tokens for each image. The width 40 is the input
    // size that compute then insists on.
    IpAdapterRunner r(plain_file("ipa", 40, 48, 16), "ipa");
    // Two images: each column projected on its own.
    auto tokens = r.runner->compute(vx_test::kComputeThreads, fixture_tensor("ipa.x", {40, 2}, -1, 1));
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->shape(), (vx::TensorShape{16, 3, 2}));
    EXPECT_TRUE(near(tokens->values(), controlnet_ref("ipa.tokens"), 1e-4, 1e-4));
    // The unconditional pass: the normalised projection bias, same shape as a conditional pass.
    auto zero = r.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>({40}));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->shape(), (vx::TensorShape{16, 3}));
    EXPECT_TRUE(near(zero->values(), controlnet_ref("ipa.zero"), 1e-4, 1e-4));
}

// The resampler has 4 queries, so it returns 4 tokens of width 24 for each of the 2 images,
// whatever the number of input tokens, here 5. The stored layers 0, 1 and 3 give a depth of 2;
// this is asserted first because a deeper model could not match the references.
TEST(IPAdapterRunner, ResamplerMatchesTorch) {
    IpAdapterRunner r(resampler_file("ipr", 128, 4, 48, 24, 96, {0, 1, 3}), "ipr");
    ASSERT_EQ(r.runner->resampler->depth, 2);
    auto tokens = r.runner->compute(vx_test::kComputeThreads, fixture_tensor("ipr.x", {48, 5, 2}, -1, 1));
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->shape(), (vx::TensorShape{24, 4, 2}));
    EXPECT_TRUE(near(tokens->values(), controlnet_ref("ipr.tokens"), 2e-3, 2e-3));
}

// A vector of 32 values and an empty tensor are refused with the same message, hence the count of
// 2. Neither may reach the projection, which takes 40 inputs.
TEST(IPAdapterRunner, RefusesAClipOutputOfAnotherWidth) {
    IpAdapterRunner r(plain_file("ipa", 40, 48, 16), "ipa");
    vx_test::LogCapture log;
    EXPECT_FALSE(r.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>({32, 1})).has_value());
    EXPECT_FALSE(r.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>()).has_value());
    EXPECT_EQ(log.count("ip_adapter: the CLIP vision output must be 40 wide"), 2u);
}

} // namespace
