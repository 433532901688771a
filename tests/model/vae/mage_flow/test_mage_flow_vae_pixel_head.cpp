// The Mage diffusion decoder's per-pixel head on its CPU kernel and in graph
// form, against tests/fixtures/mage_vae/generate.py: the kernel (and its
// portable loops, bit for bit), the graph head with the first pixel layer on
// the whole concatenated input (what a layer with a scale or an adapter
// takes), and that concatenation against the first layer's per-place basis
// term.
#include <gtest/gtest.h>

#include <vector>

#include "core/cpu/isa.h"
#include "core/cpu/kernel_fixture.h"
#include "ggml-ext-impl.h"
#include "mage_flow_vae_fixture.h"
#include "model/vae/mage_flow/mage_flow_vae_denoiser.h"
#include "model/vae/mage_flow/mage_flow_vae_pixel_head.h"

namespace {

using mage_vae_test::Shape;

struct PixelHeadDecoder {
    MageFlowVAE::DConvDenoiser denoiser{mage_vae_test::small_config()};
    vx_test::BlockParams   params;
    const Shape            latent_ne{3, 2, 8, 2};
    const Shape            basis_ne{64, 256, 1, 1};

    PixelHeadDecoder() { mage_vae_test::init_fan_in(params, denoiser, "denoiser"); }

    // The image, and whether the head ran as the kernel's node. `build`
    // changes the build context first.
    template <typename Build>
    std::vector<float> decode(Build build, bool* on_kernel) {
        mage_vae_test::Graph g;
        build(g.rc);
        ggml_tensor* out =
            denoiser.forward(&g.rc, g.f32(mage_vae_test::input_values("mage.denoiser.z", latent_ne), latent_ne),
                             g.f32(mage_vae_test::input_values("mage.basis", basis_ne), basis_ne));
        EXPECT_EQ(mage_vae_test::shape_of(out), (Shape{48, 32, 3, 2}));
        *on_kernel = ggml_ext_op_get(out) == MageFlowVAE::pixel_head_op();
        return g.run(out);
    }
};

} // namespace

TEST(MageVaePixelHead, KernelAndGraphHeadsMatchTorch) {
    PixelHeadDecoder d;
    bool             on_kernel = false;
    const auto       kernel    = d.decode([](GGMLRunnerContext&) {}, &on_kernel);
    EXPECT_TRUE(on_kernel);
    EXPECT_TRUE(vx_test::near(kernel, mage_vae_test::ref("denoiser.image"), 1e-3));

    // A linear-scale override of 1 changes no value but sends the head, first
    // layer included, through the graph.
    const auto graph = d.decode([](GGMLRunnerContext& rc) { rc.linear_scale = 1.0f; }, &on_kernel);
    EXPECT_FALSE(on_kernel);
    EXPECT_TRUE(vx_test::near(graph, mage_vae_test::ref("denoiser.image"), 1e-3));
}

TEST(MageVaePixelHead, ConcatenatedFirstLayerEqualsThePerPlaceBasisTerm) {
    // Without a back-end the head is built as a graph and its first layer
    // adds the per-place basis term; the scale override concatenates instead.
    PixelHeadDecoder d;
    bool             on_kernel = true;
    const auto       per_place = d.decode([](GGMLRunnerContext& rc) { rc.backend = nullptr; }, &on_kernel);
    EXPECT_FALSE(on_kernel);
    const auto concatenated = d.decode(
        [](GGMLRunnerContext& rc) {
            rc.backend      = nullptr;
            rc.linear_scale = 1.0f;
        },
        &on_kernel);
    EXPECT_TRUE(vx_test::near(per_place, concatenated, 1e-5));
}

TEST(MageVaePixelHead, PortableLoopsGiveTheVectorLoopsBits) {
    PixelHeadDecoder d;
    bool             on_kernel = false;
    // The trunk's convolutions take the tensor library's direct kernels, whose
    // sums do not depend on the instruction set the CPU kernels are capped to,
    // so any difference is the head's.
    const auto direct = [](GGMLRunnerContext& rc) { rc.conv2d_direct_enabled = true; };
    const auto vector = d.decode(direct, &on_kernel);
    vx_cpu::cap_isa(vx_cpu::Isa::scalar);
    const auto portable = d.decode(direct, &on_kernel);
    vx_cpu::cap_isa(vx_cpu::Isa::avx512);
    EXPECT_TRUE(on_kernel);
    EXPECT_TRUE(vx_test::same_bits(vector, portable));
}

TEST(MageVaePixelHead, KernelComesOnceWithTheProgramsKernels) {
    // Registering the program's kernels registers the head's, before any head
    // is built; building one and registering again adds no second copy.
    const auto head_kernels = [](ggml_backend_dev_t dev) {
        int n = 0;
        for (const ggml_ext_kernel* k : ggml_ext_kernels(dev, GGML_OP_CUSTOM, false)) {
            n += k->name == "vx.mage_pixel_head.cpu.v1";
        }
        return n;
    };
    ggml_backend_t           backend = vx_test::extension_backend(1);
    const ggml_backend_dev_t dev     = ggml_backend_get_device(backend);
    EXPECT_EQ(head_kernels(dev), 1);
    PixelHeadDecoder d;
    bool             on_kernel = false;
    d.decode([&](GGMLRunnerContext& rc) { rc.backend = backend; }, &on_kernel);
    EXPECT_TRUE(on_kernel);
    vx_ggml_register_extensions(backend);
    EXPECT_EQ(head_kernels(dev), 1);
    ggml_backend_free(backend);
}
