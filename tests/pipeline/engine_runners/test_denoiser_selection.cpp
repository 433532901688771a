// Denoiser selection of the generation context: the prediction type forced,
// from the registry record, or from the SD 2.x test run; the alpha table of the
// discrete-time denoisers; the flow shift in force.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "families/flux/denoiser.h"
#include "families/flux2/denoiser.h"
#include "families/flux3/denoiser.h"
#include "families/ming_image/denoiser.h"
#include "families/minimax_h3/denoiser.h"
#include "families/minit2i/denoiser.h"
#include "families/sensenova_u1/denoiser.h"
#include "ggml-cpu.h"
#include "model_io/loading_fixtures.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_runners/fake_runners.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using Flux::FluxFlowDenoiser;
using Flux3::Flux3FlowDenoiser;
using MingImage::MingImageFlowDenoiser;
using MiniMaxH3::MiniMaxH3AVFlowDenoiser;
using MiniMaxH3::MiniMaxH3ImageDenoiser;
using MiniT2I::MiniT2IFlowDenoiser;
using SefiImage::SefiFlowDenoiser;
using SenseNovaU1::SenseNovaU1FlowDenoiser;

using vx_test::FakeDiffusion;
using vx_test::LogCapture;

namespace {

// Stands for "no shift set": default_flow_shift and flow_shift hold it until something gives them
// a value. Infinity equals itself, so EXPECT_EQ can check for it, which would not work with NAN.
const float kInf = std::numeric_limits<float>::infinity();

// The first call makes the back-end in a static local and later calls return that same one, so no
// test has to free it or order its teardown after a runner's.
ggml_backend_t cpu() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

// A context of the version with an empty catalogue (or the given file) and
// the prediction option.
struct DenoiserContext {
    VeltrixGGML engine;
    // Fills the engine by hand in place of init: config, manager, version and thread count are
    // written straight into its groups, and no runner is built. A test that needs a diffusion
    // model must put one in itself before it calls build_denoiser.
    DenoiserContext(VXVersion version, vx_prediction_t prediction, const std::string& file = "") {
        vx::ContextConfig config;
        config.prediction    = prediction;
        EngineInternals::runners(engine).model_config  = std::make_unique<VeltrixGGML::ModelConfig>(config);
        EngineInternals::runners(engine).model_manager = std::make_shared<ModelManager>();
        EngineInternals::runners(engine).version       = version;
        EngineInternals::compute(engine).n_threads     = 1;
        if (!file.empty()) {
            // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns from its
            // function and cannot be used in a constructor. A file that does not load marks the
            // test failed, but the test goes on.
            EXPECT_TRUE(EngineInternals::runners(engine).model_manager->loader.add_file(file, ""));
        }
    }
    // Writes a one-value entry straight into the catalogue map, with no file or data behind it,
    // which is enough for a record that looks for a tensor by name. Call it before build_denoiser,
    // or the choice has already been made.
    void add_tensor(const char* name) {
        const int64_t ne[1]                                  = {1};
        EngineInternals::runners(engine).model_manager->loader.tensor_storage_map[name] =
            TensorStorage(name, GGML_TYPE_F32, ne, 1, 99);
    }
    // Gives NAN when there is no denoiser or when it is not a DiscreteFlowDenoiser. NAN equals
    // nothing, so comparing the result with an expected shift then fails instead of passing by
    // chance.
    float shift() const {
        auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(EngineInternals::denoising(engine).denoiser.get());
        return flow != nullptr ? flow->shift : NAN;
    }
};

} // namespace

TEST(DenoiserSelection, ForcedPredictionTypes) {
    // A named string, since the table keeps only the pointer from c_str(); it has to live until
    // the loop over the rows is done.
    const std::string mode_fail = "MiniMax H3 AV FLOW mode: the model gives no flow shift or video channel count";
    const struct {
        vx_prediction_t prediction;
        VXVersion version;
        // Held by reference because type_info cannot be copied; the objects typeid refers to last
        // until the program ends.
        const std::type_info& type; // typeid(void): the build fails
        const char* log;
        bool flow;
        float shift; // of a flow denoiser
    } cases[] = {
        {VX_PRED_EPS, VERSION_SD1, typeid(CompVisDenoiser), "running in eps-prediction mode", false, NAN},
        {VX_PRED_V, VERSION_SD1, typeid(CompVisVDenoiser), "running in v-prediction mode", false, NAN},
        {VX_PRED_EDM_V, VERSION_SDXL, typeid(EDMVDenoiser), "running in v-prediction EDM mode", false, NAN},
        {VX_PRED_SD3_FLOW, VERSION_SD1, typeid(DiscreteFlowDenoiser), "running in FLOW mode", true, 3.0f},
        {VX_PRED_FLUX_FLOW, VERSION_SD1, typeid(FluxFlowDenoiser), "running in Flux FLOW mode", true, 3.0f},
        {VX_PRED_SEFI_FLOW, VERSION_SD1, typeid(SefiFlowDenoiser), "running in SeFi-Image dual-time FLOW mode", true,
         3.0f},
        {VX_PRED_MINIT2I_FLOW, VERSION_SD1, typeid(MiniT2IFlowDenoiser), "running in MiniT2I FLOW mode", false, NAN},
        // A forced prediction takes the record's shift, never an infinite one.
        {VX_PRED_SENSENOVA_U1_FLOW, VERSION_FLUX, typeid(SenseNovaU1FlowDenoiser), "running in SenseNova U1.5 FLOW mode",
         true, 1.0f},
        {VX_PRED_SENSENOVA_U1_FLOW, VERSION_SD1, typeid(SenseNovaU1FlowDenoiser), "running in SenseNova U1.5 FLOW mode",
         true, 3.0f},
        {VX_PRED_FLUX3_FLOW, VERSION_SD1, typeid(Flux3FlowDenoiser), "running in Flux.3 FLOW mode", true, 3.0f},
        {VX_PRED_MINIMAX_H3_AV_FLOW, VERSION_RORORUV_A3_VEDID, typeid(MiniMaxH3ImageDenoiser),
         "running in MiniMax H3 Image FLOW mode", true, 1.0f},
        {VX_PRED_MINIMAX_H3_AV_FLOW, VERSION_ZODURUV_U3, typeid(MiniMaxH3AVFlowDenoiser), "running in MiniMax H3 AV FLOW mode", true,
         12.0f},
        {VX_PRED_MINIMAX_H3_AV_FLOW, VERSION_SD1, typeid(void), mode_fail.c_str(), false, NAN},
        {VX_PRED_MING_IMAGE_FLOW, VERSION_SD1, typeid(MingImageFlowDenoiser), "running in Ming-Image FLOW mode", true,
         kInf},
        {(vx_prediction_t)12, VERSION_SD1, typeid(void), "Unknown predition type 12", false, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.log) + " / " + vx_version_name(c.version));
        DenoiserContext context(c.version, c.prediction);
        // Starts after the context is made, so the counts below cover build_denoiser and the
        // checks after it, not the set-up.
        LogCapture log;
        const bool ok = context.engine.build_denoiser();
        EXPECT_EQ(log.count(c.log), 1u);
        // A forced prediction leaves the default at infinity in each row, even in the VERSION_FLUX
        // row, where the denoiser itself takes the record's shift of 1.0.
        EXPECT_EQ(EngineInternals::denoising(context.engine).default_flow_shift, kInf);
        // Rows marked with void stop here, because the checks below dereference the denoiser and a
        // failed build need not have made one.
        if (c.type == typeid(void)) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        // Dereferencing a polymorphic object gives its exact dynamic type, so a class derived from
        // the expected one does not pass, as it would with dynamic_cast.
        EXPECT_EQ(typeid(*EngineInternals::denoising(context.engine).denoiser), c.type);
        EXPECT_EQ(context.engine.is_flow_denoiser(), c.flow);
        // The NAN of the other rows must stay out of the comparison: NAN == NAN is false, so the
        // check would fail for a correct denoiser.
        if (c.flow) {
            EXPECT_EQ(context.shift(), c.shift);
        }
    }

    // The construction values of the denoisers with more than a shift.
    DenoiserContext edm(VERSION_SDXL, VX_PRED_EDM_V);
    ASSERT_TRUE(edm.engine.build_denoiser());
    EXPECT_FLOAT_EQ(EngineInternals::denoising(edm.engine).denoiser->sigma_min(), 0.002f);
    EXPECT_FLOAT_EQ(EngineInternals::denoising(edm.engine).denoiser->sigma_max(), 120.0f);
    for (const VXVersion version : {VERSION_ZODURUV_U3, VERSION_R_E3_RAVAV}) {
        DenoiserContext av(version, VX_PRED_MINIMAX_H3_AV_FLOW);
        ASSERT_TRUE(av.engine.build_denoiser());
        // The channel count and the audio shift are read through the derived class. Both versions
        // get 24 video channels, but VERSION_R_E3_RAVAV uses shift 1 for picture and sound, where
        // the other uses 12 and 3.
        auto* denoiser = dynamic_cast<MiniMaxH3AVFlowDenoiser*>(EngineInternals::denoising(av.engine).denoiser.get());
        ASSERT_NE(denoiser, nullptr);
        EXPECT_EQ(denoiser->video_channels, 24);
        EXPECT_EQ(denoiser->audio_shift, version == VERSION_R_E3_RAVAV ? 1.0f : 3.0f);
        EXPECT_EQ(denoiser->shift, version == VERSION_R_E3_RAVAV ? 1.0f : 12.0f);
    }
    DenoiserContext sefi(VERSION_SD1, VX_PRED_SEFI_FLOW);
    ASSERT_TRUE(sefi.engine.build_denoiser());
    auto* dual = dynamic_cast<SefiFlowDenoiser*>(EngineInternals::denoising(sefi.engine).denoiser.get());
    ASSERT_NE(dual, nullptr);
    EXPECT_FLOAT_EQ(dual->delta_t, 0.1f);
    EXPECT_FLOAT_EQ(dual->alpha, 1.0f);
}

TEST(DenoiserSelection, PredictionFromTheRecord) {
    const struct {
        VXVersion version;
        const char* tensor; // in the catalogue; null: none
        const std::type_info& type;
        float default_shift;
    } cases[] = {
        {VERSION_SD1, nullptr, typeid(CompVisDenoiser), kInf},
        {VERSION_SDXL, nullptr, typeid(CompVisDenoiser), kInf},
        {VERSION_SDXL, "v_pred", typeid(CompVisVDenoiser), kInf},
        {VERSION_SDXL, "edm_vpred.sigma_max", typeid(EDMVDenoiser), kInf},
        {VERSION_FLUX, nullptr, typeid(FluxFlowDenoiser), 1.0f},
        {VERSION_SD3, nullptr, typeid(DiscreteFlowDenoiser), 3.0f},
        {VERSION_ZODURUV_U3, nullptr, typeid(MiniMaxH3AVFlowDenoiser), 12.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vx_version_name(c.version)) + " " + (c.tensor ? c.tensor : ""));
        // VX_PREDICTION_COUNT forces nothing, so the choice falls to the registry record and, for
        // the SDXL rows, to the marker tensor in the catalogue.
        DenoiserContext context(c.version, VX_PREDICTION_COUNT);
        if (c.tensor != nullptr) {
            context.add_tensor(c.tensor);
        }
        ASSERT_TRUE(context.engine.build_denoiser());
        EXPECT_EQ(typeid(*EngineInternals::denoising(context.engine).denoiser), c.type);
        // Unlike a forced prediction, this path stores the record's shift as the default: 1.0 for
        // VERSION_FLUX, 3.0 for VERSION_SD3. Rows without a flow denoiser stay at infinity.
        EXPECT_EQ(EngineInternals::denoising(context.engine).default_flow_shift, c.default_shift);
    }

    // The record's flow-shift function wins over its default.
    ModelDefinitionOverride record(*find_model_definition(VERSION_FLUX));
    // The plain VERSION_FLUX row above ends with 1.0, so a result of 4.5 can come only from this
    // function.
    record.definition().detect_flow_shift = [](const TensorStorageMap&) { return 4.5f; };
    DenoiserContext flux(VERSION_FLUX, VX_PREDICTION_COUNT);
    ASSERT_TRUE(flux.engine.build_denoiser());
    EXPECT_EQ(EngineInternals::denoising(flux.engine).default_flow_shift, 4.5f);

    // No record: no denoiser.
    DenoiserContext unknown(VERSION_COUNT, VX_PREDICTION_COUNT);
    LogCapture log;
    EXPECT_FALSE(unknown.engine.build_denoiser());
    // The 61 is the value of VERSION_COUNT, so a version added to the enum changes this text.
    EXPECT_EQ(log.count("cannot choose a denoiser: no registry record for model version 61"), 1u);
}

TEST(DenoiserSelection, SD2TestRun) {
    const struct {
        VXVersion version;
        // The engine compares the mean of output minus latent with -1. An offset of -2 lies below
        // it and selects v-prediction; 0 lies above it and keeps eps-prediction.
        float offset;   // output = latent + offset; NAN: no output
        bool v;
    } cases[] = {
        {VERSION_SD2, -2.0f, true},
        {VERSION_SD2, 0.0f, false},
        {VERSION_SD2, -1.0f, false}, // a mean of exactly -1 is not below it
        {VERSION_SD2_INPAINT, -1.5f, true},
        {VERSION_SD2, NAN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vx_version_name(c.version)) + " " + std::to_string(c.offset));
        DenoiserContext context(c.version, VX_PREDICTION_COUNT);
        auto runner = std::make_shared<FakeDiffusion>(cpu(), nullptr, std::vector<std::string>{});
        if (!std::isnan(c.offset)) {
            // The test run's latent is 0.5 throughout. For the offset -1 the output is -0.5; both
            // values are exact in binary, so the mean difference is exactly -1 and the boundary
            // row does not hang on rounding.
            runner->output = vx::Tensor<float>::full({8, 8, 4, 1}, 0.5f + c.offset);
        }
        // Must be in place before build_denoiser, which runs this model's compute once to decide.
        // The NAN row leaves `output` empty, and the build then fails.
        EngineInternals::runners(context.engine).diffusion_model = runner;
        LogCapture log;
        const bool ok = context.engine.build_denoiser();
        // The fake's compute stores these shapes, so they show that the run took place. They are
        // checked before the failure branch and so hold for the row without output too.
        EXPECT_EQ(runner->seen_context, (std::vector<int64_t>{1024, 2, 1, 1}));
        EXPECT_EQ(runner->seen_extra, 1); // the UNet's record
        // The inpainting version needs extra input channels, here 5 at the latent's 8 x 8 size.
        // The plain version passes no c_concat, which the fake records as an empty shape.
        const std::vector<int64_t> concat = c.version == VERSION_SD2_INPAINT ? std::vector<int64_t>{8, 8, 5, 1}
                                                                             : std::vector<int64_t>{};
        EXPECT_EQ(runner->seen_concat, concat);
        if (std::isnan(c.offset)) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(log.count("the SD 2.x prediction test gave no output"), 1u);
            continue;
        }
        ASSERT_TRUE(ok);
        // The exact type matters: CompVisVDenoiser can be cast to CompVisDenoiser, so a cast to
        // the latter would accept both answers.
        EXPECT_EQ(typeid(*EngineInternals::denoising(context.engine).denoiser),
                  c.v ? typeid(CompVisVDenoiser) : typeid(CompVisDenoiser));
    }
}

TEST(DenoiserSelection, AlphaTableFromTheModelFile) {
    const std::string dir = vx_test::temp_dir();
    const auto write      = [&](const std::string& name, std::vector<float> values) {
        return loading_test::write_safetensors(
            dir + "/" + name, {{"alphas_cumprod", "F32", {(int64_t)values.size()}, loading_test::raw(values)}});
    };
    // Sigma is sqrt((1 - alpha) / alpha); for 0.2 that is sqrt(0.8 / 0.2) = sqrt(4) = 2, far from
    // the built-in schedule's first value of about 0.029.
    std::vector<float> quarter(1000, 0.2f); // sigma 2 everywhere
    std::vector<float> with_subnormal = quarter;
    // Smaller than the smallest normal float, about 1.18e-38, yet still above zero, so the table
    // counts as valid.
    with_subnormal[999]              = 1e-40f;
    std::vector<float> above_one      = quarter;
    // Above 1 the sigma formula has no real answer: (1 - 1.5) / 1.5 is negative.
    above_one[10]                     = 1.5f;
    std::vector<float> zero           = quarter;
    zero[500]                         = 0.0f;
    std::vector<float> not_a_number   = quarter;
    // Comparisons with NAN are false, so a check that only looks for values that are too small or
    // too large would let this one through.
    not_a_number[3]                   = NAN;
    const struct {
        std::string file;
        bool kept;
        const char* warning;
    } cases[] = {
        {write("good.safetensors", quarter), true, nullptr},
        {write("subnormal.safetensors", with_subnormal), true, nullptr},
        {write("short.safetensors", std::vector<float>(999, 0.5f)), false,
         "ignore alphas_cumprod from model file: expected 1000 values, got 999"},
        {write("above.safetensors", above_one), false, "ignore invalid alphas_cumprod from model file"},
        {write("zero.safetensors", zero), false, "ignore invalid alphas_cumprod from model file"},
        {write("nan.safetensors", not_a_number), false, "ignore invalid alphas_cumprod from model file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        DenoiserContext context(VERSION_SD1, VX_PRED_EPS, c.file);
        LogCapture log;
        // Has to run before build_denoiser, which takes its sigmas from the table stored here.
        context.engine.load_alphas_cumprod();
        // A table is taken whole or not at all: one bad value among 1000 leaves it empty, not
        // shortened.
        EXPECT_EQ(EngineInternals::denoising(context.engine).alphas_cumprod.size(), c.kept ? 1000u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
        // A rejected table is only a warning; the build still succeeds, with the built-in
        // schedule.
        ASSERT_TRUE(context.engine.build_denoiser());
        auto* compvis = dynamic_cast<CompVisDenoiser*>(EngineInternals::denoising(context.engine).denoiser.get());
        ASSERT_NE(compvis, nullptr);
        // The file's table, or the built-in scaled-linear schedule (first beta 0.00085).
        EXPECT_NEAR(compvis->sigmas[0], c.kept ? 2.0f : std::sqrt(0.00085 / 0.99915), 1e-5);
    }

    // No table: PixArt takes the linear schedule (first beta 0.0001).
    for (const VXVersion version : {VERSION_PIXART, VERSION_SDXL}) {
        DenoiserContext context(version, VX_PRED_V);
        context.engine.load_alphas_cumprod();
        ASSERT_TRUE(context.engine.build_denoiser());
        auto* compvis = dynamic_cast<CompVisDenoiser*>(EngineInternals::denoising(context.engine).denoiser.get());
        ASSERT_NE(compvis, nullptr);
        // The first alpha is 1 - beta, so the first sigma is sqrt(beta / (1 - beta)): about 0.0100
        // for the linear schedule and 0.0292 for the scaled-linear one, far more apart than the
        // tolerance.
        EXPECT_NEAR(compvis->sigmas[0],
                    version == VERSION_PIXART ? std::sqrt(0.0001 / 0.9999) : std::sqrt(0.00085 / 0.99915), 1e-6);
    }
}

TEST(DenoiserSelection, FlowShiftInForce) {
    // Not a flow denoiser: nothing changes, not even flow_shift.
    DenoiserContext eps(VERSION_SD1, VX_PREDICTION_COUNT);
    ASSERT_TRUE(eps.engine.build_denoiser());
    eps.engine.set_flow_shift(2.0f);
    EXPECT_EQ(EngineInternals::denoising(eps.engine).flow_shift, kInf);

    const struct {
        const char* name;
        VXVersion version;
        vx_prediction_t prediction;
        float request; // kInf: the request leaves it unset
        float shift;
    } cases[] = {
        {"record's default", VERSION_FLUX, VX_PREDICTION_COUNT, kInf, 1.0f},
        {"request", VERSION_FLUX, VX_PREDICTION_COUNT, 2.5f, 2.5f},
        {"forced, record has a shift", VERSION_FLUX, VX_PRED_SD3_FLOW, kInf, 1.0f},
        {"forced, record has none", VERSION_SD1, VX_PRED_FLUX_FLOW, kInf, 3.0f},
        {"forced, request", VERSION_SD1, VX_PRED_FLUX_FLOW, 6.0f, 6.0f},
        {"Ming keeps its own default", VERSION_MING_IMAGE, VX_PREDICTION_COUNT, kInf, kInf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DenoiserContext context(c.version, c.prediction);
        ASSERT_TRUE(context.engine.build_denoiser());
        // Leaves a shift behind on purpose. In the rows whose request is infinite, the next call
        // must go back to the default (1.0 or 3.0, say) and not keep this 5.0.
        context.engine.set_flow_shift(5.0f); // an earlier request's
        context.engine.set_flow_shift(c.request);
        EXPECT_EQ(context.shift(), c.shift);
        // The context's copy and the denoiser's own shift have to agree. In the last row both are
        // infinity, which compares equal.
        EXPECT_EQ(EngineInternals::denoising(context.engine).flow_shift, c.shift);
    }
}
