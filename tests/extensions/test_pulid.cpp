// The PuLID extension: reading the identity embedding from the caller's GGUF
// file, what reaches a Flux-family evaluation, and the reset of every request.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "extensions/pulid.h"
#include "ggml.h"
#include "gguf.h"
#include "support/capture.h"
#include "support/family_records.h"
#include "support/fixture_values.h"

namespace {

// A GGUF file holding one tensor `name` of the given type and extents with
// values from the fixture generator; returns its path.
std::string write_gguf(const std::string& path, const char* name, ggml_type type, std::vector<int64_t> ne) {
    // The last field is no_alloc: with false the tensor data lives in this context, so t->data can
    // be written directly. The 64 MiB must hold the largest case, 2048 by 1025 floats, about 8.4
    // million bytes.
    ggml_context* ctx   = ggml_init({ggml_tensor_overhead() * 4 + 64 * 1024 * 1024, nullptr, false});
    ggml_tensor* t      = ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
    ggml_set_name(t, name);
    // The path names the value sequence. A test can therefore regenerate the expected values from
    // the path and the element count alone.
    const std::vector<float> v = vx_test::fixture_values(path, ggml_nelements(t), -2, 2);
    if (type == GGML_TYPE_F32) {
        std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
    } else {
        // Converts the floats to the stored type, which also covers the quantised case that the
        // loader has to refuse.
        ggml_get_type_traits(type)->from_float_ref(v.data(), t->data, ggml_nelements(t));
    }
    gguf_context* gguf = gguf_init_empty();
    gguf_add_tensor(gguf, t);
    // The false asks for the tensor data as well as the metadata. The data is read from the ggml
    // context at this point, so the context may be freed only afterwards.
    EXPECT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);
    ggml_free(ctx);
    return path;
}

// The limits are tested from both sides: a width of 65536 loads and 65537 does not, and a length
// of 1024 loads while 1025 does not. The warning for three dimensions prints just the first two
// extents, so [4, 2] there stands for a tensor of 4 by 2 by 2.
TEST(PuLID, IdentityEmbeddingLoading) {
    const std::string dir = vx_test::temp_dir();
    const struct Case {
        const char* file;
        const char* tensor;
        ggml_type type;
        std::vector<int64_t> ne;
        const char* warning; // null: loaded
    } cases[] = {
        {"f32", "pulid_id", GGML_TYPE_F32, {2048, 32}, nullptr},
        {"f16", "pulid_id", GGML_TYPE_F16, {64, 3}, nullptr},
        {"bf16", "pulid_id", GGML_TYPE_BF16, {64, 3}, nullptr},
        {"one value", "pulid_id", GGML_TYPE_F32, {1}, nullptr},
        {"widest", "pulid_id", GGML_TYPE_F16, {65536, 1}, nullptr},
        {"longest", "pulid_id", GGML_TYPE_F16, {1, 1024}, nullptr},
        {"too wide", "pulid_id", GGML_TYPE_F16, {65537, 1}, "PuLID id-embedding: implausible shape [65537, 1]"},
        {"too long", "pulid_id", GGML_TYPE_F32, {2048, 1025}, "PuLID id-embedding: implausible shape [2048, 1025]"},
        {"three dims", "pulid_id", GGML_TYPE_F32, {4, 2, 2}, "PuLID id-embedding: implausible shape [4, 2]"},
        {"q8_0", "pulid_id", GGML_TYPE_Q8_0, {64, 2}, "PuLID id-embedding: unsupported tensor type q8_0"},
        {"other name", "id_embedding", GGML_TYPE_F32, {8, 2}, "PuLID id-embedding: no 'pulid_id' tensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = write_gguf(dir + "/" + c.file + ".gguf", c.tensor, c.type, c.ne);
        vx_test::LogCapture log;
        const vx::Tensor<float> embedding = load_pulid_id_embedding(path.c_str());
        if (c.warning == nullptr) {
            // A tensor with one dimension counts as a single row, so the one-value file loads as
            // [1, 1, 1].
            const int64_t ne1 = c.ne.size() > 1 ? c.ne[1] : 1;
            ASSERT_EQ(embedding.shape(), (vx::TensorShape{c.ne[0], ne1, 1}));
            // The stored values, converted from the stored type.
            const std::vector<float> v = vx_test::fixture_values(path, c.ne[0] * ne1, -2, 2);
            // F32 must come back unchanged. For values up to 2, rounding to F16 costs at most
            // about 0.0005 and to BF16 about 0.004, both well inside their tolerances.
            const float tol            = c.type == GGML_TYPE_F32 ? 0.0f : c.type == GGML_TYPE_F16 ? 2e-3f : 2e-2f;
            // Samples every 97th value, 676 of the 65536 in the largest case. Starting at 0 means
            // that the one-value file is checked too.
            for (size_t i = 0; i < v.size(); i += 97) {
                EXPECT_NEAR(embedding.values()[i], v[i], tol) << i;
            }
            EXPECT_EQ(log.count("PuLID id-embedding: loaded ["), 1u);
        } else {
            EXPECT_TRUE(embedding.empty());
            EXPECT_EQ(log.count(c.warning), 1u) << c.warning;
        }
    }
    vx_test::LogCapture log;
    EXPECT_TRUE(load_pulid_id_embedding((dir + "/missing.gguf").c_str()).empty());
    EXPECT_EQ(log.count("PuLID id-embedding: cannot read gguf"), 1u);
    // No path: nothing read, nothing said.
    EXPECT_TRUE(load_pulid_id_embedding(nullptr).empty());
    EXPECT_TRUE(load_pulid_id_embedding("").empty());
    // The single line is the warning for the missing file; the null and the empty path have added
    // none.
    EXPECT_EQ(log.lines().size(), 1u);
}

// What a request leaves for the evaluations, and that the next request starts
// from nothing.
TEST(PuLID, EmbeddingReachesOnlyFluxEvaluationsAndEveryRequestStartsAfresh) {
    // One extension object serves two requests in turn, so anything the first leaves behind would
    // show in the second.
    const std::string dir  = vx_test::temp_dir();
    const std::string path = write_gguf(dir + "/id.gguf", "pulid_id", GGML_TYPE_F32, {16, 2});

    vx::ContextConfig config;
    config.pulid_weights_path = "/weights/pulid.safetensors";
    GenerationExtensionInitContext init;
    init.config  = &config;
    init.version = VERSION_FLUX; // its record hands the embedding to FluxExtra
    PuLIDExtension pulid;
    ASSERT_TRUE(pulid.init(init));
    ASSERT_TRUE(pulid.is_enabled());
    EXPECT_EQ(pulid.component(), ModelComponent::PuLID);

    // The path is borrowed as a C string, so the std::string behind it has to outlive the request.
    vx::PuLIDConfig request{path.c_str(), 0.6f};
    GenerationExtensionConditionContext context;
    // The context keeps the address of `request`. Assigning a new value to `request` further down
    // is therefore enough to change what the next prepare_condition sees.
    context.pulid = &request;
    EXPECT_FALSE(pulid.prepare_condition(context)); // the engine ignores the answer
    ASSERT_EQ(pulid.id_embedding().shape(), (vx::TensorShape{16, 2, 1}));

    DiffusionParams flux;
    flux.extra = FluxExtra{};
    pulid.before_diffusion(flux, 3);
    ASSERT_NE(flux.get_extra<FluxExtra>()->pulid_id, nullptr);
    // The evaluation gets a pointer to the extension's own tensor and not a copy, so it is good
    // only until the next request or reset replaces the embedding.
    EXPECT_EQ(flux.get_extra<FluxExtra>()->pulid_id, &pulid.id_embedding());
    EXPECT_EQ(flux.get_extra<FluxExtra>()->pulid_id_weight, 0.6f);
    DiffusionParams unet;
    unet.extra = UNetExtra{};
    pulid.before_diffusion(unet, 3);
    EXPECT_EQ(vx_test::family_record_number(unet), 1); // untouched

    // The next request has an unreadable embedding: no identity, its own weight.
    const std::string missing = dir + "/none.gguf";
    request                   = {missing.c_str(), 0.3f};
    vx_test::LogCapture log;
    pulid.prepare_condition(context);
    EXPECT_EQ(log.count("PuLID id-embedding: cannot read gguf"), 1u);
    EXPECT_TRUE(pulid.id_embedding().empty());
    // The weight is taken over even though the file could not be read, so the 0.6 of the request
    // before does not linger.
    EXPECT_EQ(pulid.id_weight(), 0.3f);
    DiffusionParams later;
    later.extra = FluxExtra{};
    pulid.before_diffusion(later, 1);
    // An empty embedding is handed over as a null pointer, so an evaluation can tell from the
    // pointer alone that there is no identity.
    EXPECT_EQ(later.get_extra<FluxExtra>()->pulid_id, nullptr);

    pulid.reset_runtime_condition();
    // The reset returns the weight to its neutral value of 1, not to that of the last request.
    EXPECT_EQ(pulid.id_weight(), 1.0f);

    // A context without PuLID weights: disabled, and a request's path is not read.
    vx::ContextConfig plain;
    // Only the config changes and the version stays Flux, so the missing weights path is what
    // disables the extension.
    init.config = &plain;
    PuLIDExtension off;
    // Having nothing to load is not an error: init succeeds, and is_enabled tells whether the
    // extension takes part.
    ASSERT_TRUE(off.init(init));
    EXPECT_FALSE(off.is_enabled());
    // This file is readable and loaded at the start of the test, so an empty embedding shows that
    // the disabled extension did not open it.
    request = {path.c_str(), 1.0f};
    off.prepare_condition(context);
    EXPECT_TRUE(off.id_embedding().empty());
}

} // namespace
