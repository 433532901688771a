// What automatic fitting reads besides devices: which stored tensors a load
// type converts, and the available RAM from a meminfo text.

#include <gtest/gtest.h>

#include <string>

#include "core/host_memory.h"
#include "model_io/model_loader.h"

namespace {

// Builds an F32 record of ne0 by 8 elements. ne0 is the row length, the one size the cases vary:
// the default 4096 divides evenly into blocks of 32, while 4097 leaves one element over.
TensorStorage record(const std::string& name, int64_t ne0 = 4096) {
    const int64_t ne[2] = {ne0, 8};
    return TensorStorage(name, GGML_TYPE_F32, ne, 2, 0);
}

TEST(TensorShouldBeConverted, RulesInOrder) {
    // Each row pairs a tensor name and row length with the type the load asks for. The Q4_K row
    // fails on its length: K types pack 256 elements per block, and 4128 / 256 is 16.125, although
    // 4128 is a multiple of 32. The last two rows guard against name rules that match too much:
    // x_pad_token keeps its type but pad_token.weight converts, and x.norm.scale keeps its type
    // but scale.weight converts.
    const struct {
        const char* name;
        int64_t ne0;
        ggml_type type;
        bool expected;
    } cases[] = {
        {"model.diffusion_model.blocks.0.attn.qkv.weight", 4096, GGML_TYPE_Q8_0, true},
        {"model.diffusion_model.blocks.0.attn.qkv.weight", 4096, GGML_TYPE_F16, true},
        {"model.diffusion_model.blocks.0.attn.qkv.weight", 4096, GGML_TYPE_COUNT, false},
        {"model.diffusion_model.blocks.0.attn.qkv.weight", 4097, GGML_TYPE_Q8_0, false}, // rows not whole blocks
        {"model.diffusion_model.blocks.0.attn.qkv.weight", 4097, GGML_TYPE_F16, true},   // F16 has no blocks
        {"model.diffusion_model.blocks.0.attn.qkv.weight", 4096 + 32, GGML_TYPE_Q4_K, false},
        {"x.weight_codebook", 4096, GGML_TYPE_F16, false},
        {"x.weight_s_channel", 4096, GGML_TYPE_F16, false},
        {"x.weight_s_rel", 4096, GGML_TYPE_F16, false},
        {"x.bias", 4096, GGML_TYPE_F16, false},
        {"x.norm.scale", 4096, GGML_TYPE_F16, false},
        {"x.weight_scale", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.img_in.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.txt_in.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.time_in.in_layer.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.vector_in.in_layer.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.guidance_in.in_layer.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.final_layer.linear.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.x_embedder.proj.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.t_embedder.mlp.0.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.y_embedder.mlp.0.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.pos_embed", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.context_embedder.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.time_embed.0.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.label_emb.0.0.weight", 4096, GGML_TYPE_F16, false},
        {"text_encoders.t5xxl.shared_embedding.weight", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.scale_shift_table", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.x_pad_token", 4096, GGML_TYPE_F16, false},
        {"model.diffusion_model.pad_token.weight", 4096, GGML_TYPE_F16, true},
        {"model.diffusion_model.scale.weight", 4096, GGML_TYPE_F16, true},
    };
    for (const auto& c : cases) {
        // GGML_TYPE_COUNT is the number of types and not a type itself, so the failure message
        // prints "none" for it instead of looking up a name.
        EXPECT_EQ(ModelLoader::tensor_should_be_converted(record(c.name, c.ne0), c.type), c.expected)
            << c.name << " ne0=" << c.ne0 << " -> " << (c.type == GGML_TYPE_COUNT ? "none" : ggml_type_name(c.type));
    }
}

// F16 puts no condition on the row length and the name is that of an ordinary weight, so the
// marker set on each record is what has to stop the conversion.
TEST(TensorShouldBeConverted, QuantisedRecordsKeepTheirType) {
    TensorStorage int8 = record("model.diffusion_model.blocks.0.mlp.fc1.weight");
    int8.int8_tensorwise = true;
    EXPECT_FALSE(ModelLoader::tensor_should_be_converted(int8, GGML_TYPE_F16));
    TensorStorage w4   = record("model.diffusion_model.blocks.0.mlp.fc1.weight");
    // int8_tensorwise keeps its default here, so a nonzero kind must be enough without the other
    // marker.
    w4.w4_convrot_kind = 2;
    EXPECT_FALSE(ModelLoader::tensor_should_be_converted(w4, GGML_TYPE_F16));
}

TEST(AvailableRam, FreePlusInactiveFromMeminfo) {
    // The other lines are decoys. Adding Inactive(anon) would give 4500000 kB, and taking
    // MemAvailable would give 20000000 kB, so a wrong choice of line shows up in the sum.
    const std::string full = "MemTotal:       32000000 kB\n"
                             "MemFree:         1000000 kB\n"
                             "MemAvailable:   20000000 kB\n"
                             "Active:          9000000 kB\n"
                             "Inactive:        3000000 kB\n"
                             "Active(anon):    1000000 kB\n"
                             "Inactive(anon):   500000 kB\n";
    // 1000000 + 3000000 kB is 4096000000 bytes, which is past the 32-bit int range, hence the
    // widening before the multiplication.
    EXPECT_EQ(vx_parse_meminfo_available_bytes(full), int64_t(4000000) * 1024);
    // Only the plain "Inactive:" line counts.
    EXPECT_EQ(vx_parse_meminfo_available_bytes("MemFree: 10 kB\nInactive(anon): 5 kB\n"), -1);
    // Both fields are required. With one missing the result is -1 and not the half that was found,
    // so a caller can tell "unknown" from a small amount.
    EXPECT_EQ(vx_parse_meminfo_available_bytes("Inactive: 5 kB\n"), -1);
    EXPECT_EQ(vx_parse_meminfo_available_bytes("MemFree: lots kB\nInactive: 5 kB\n"), -1);
    // Twenty nines do not fit in 64 bits. The parser has to report -1 and not a wrapped or clamped
    // number.
    EXPECT_EQ(vx_parse_meminfo_available_bytes("MemFree: 99999999999999999999 kB\nInactive: 5 kB\n"), -1);
    EXPECT_EQ(vx_parse_meminfo_available_bytes(""), -1);
    // This reads the machine the test runs on, so no exact figure can be expected, just a positive
    // one.
    EXPECT_GT(vx_available_ram_bytes(), 0);
}

TEST(AllocatableRam, TheKernelsEstimateFromMeminfo) {
    const std::string full = "MemTotal:       32000000 kB\n"
                             "MemFree:         1000000 kB\n"
                             "MemAvailable:   20000000 kB\n"
                             "Inactive:        3000000 kB\n";
    // MemAvailable is taken as it stands: 20000000 kB, with neither MemFree nor Inactive added to
    // it.
    EXPECT_EQ(vx_parse_meminfo_allocatable_bytes(full), int64_t(20000000) * 1024);
    // There is no fallback to MemFree plus Inactive when MemAvailable is absent. The two parsers
    // answer different questions and must not stand in for each other.
    EXPECT_EQ(vx_parse_meminfo_allocatable_bytes("MemFree: 10 kB\nInactive: 5 kB\n"), -1);
    EXPECT_EQ(vx_parse_meminfo_allocatable_bytes("MemAvailable: lots kB\n"), -1);
    EXPECT_EQ(vx_parse_meminfo_allocatable_bytes("MemAvailable: 99999999999999999999 kB\n"), -1);
    EXPECT_GT(vx_allocatable_ram_bytes(), 0);
}

} // namespace
