// Wan configuration detection on name-only catalogues (block counts, model
// kind, first-last-frame table, control and speech parts), the released model
// sizes it selects, the block counts it refuses, and the detection line.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/wan/wan.h"
#include "support/capture.h"

namespace {

using WAN::WanConfig;

// Has no trailing dot; `names` adds it when it joins a tensor name to the prefix.
const std::string kConfigPrefix = "model.diffusion_model";

// Main blocks 0 .. count - 1 plus `extra` names under the prefix (names
// starting with "/" are taken as they are).
TensorStorageMap names(int count, const std::vector<std::string>& extra = {}) {
    // Detection goes by the tensor names, so a uniform F32 shape of 8 elements is enough for each
    // entry. A `count` of 0 adds no blocks and leaves just the extras.
    TensorStorageMap map;
    auto add = [&](const std::string& name) { map[name] = vx_test::storage(name, GGML_TYPE_F32, {8}); };
    for (int i = 0; i < count; i++) {
        add(kConfigPrefix + ".blocks." + std::to_string(i) + ".modulation");
    }
    for (const std::string& e : extra) {
        // "img_emb.x" becomes "model.diffusion_model.img_emb.x", while
        // "/first_stage_model.img_emb.x" loses just its slash and lands outside the prefix.
        add(e[0] == '/' ? e.substr(1) : kConfigPrefix + "." + e);
    }
    return map;
}

TEST(WanConfig, DetectsKindAndBlockCountsFromNames) {
    struct Case {
        const char* what;
        TensorStorageMap catalogue;
        const char* type;
        int32_t layers, vace;
        int64_t flf;
        bool audio;
    };
    // Block counts come from the highest index, not from the number of names: blocks 0, 7 and 29
    // give 30, and control block 14 gives 15. The control names contain "blocks." too, so they
    // must be kept apart from the main ones, as must the high-noise name with index 39.
    const Case cases[] = {
        {"text model", names(30), "t2v", 30, 0, 0, false},
        {"indices with gaps: the highest plus one",
         names(0, {"blocks.0.modulation", "blocks.7.ffn.0.weight", "blocks.29.norm3.weight"}), "t2v", 30, 0, 0, false},
        {"image model", names(40, {"img_emb.proj.0.weight"}), "i2v", 40, 0, 0, false},
        {"first-last-frame model", names(40, {"img_emb.proj.0.weight", "img_emb.emb_pos"}), "i2v", 40, 0, 514, false},
        {"control blocks do not count as main blocks", names(30, {"vace_blocks.0.modulation", "vace_blocks.14.x"}),
         "t2v", 30, 15, 0, false},
        {"speech model", names(40, {"casual_audio_encoder.weight", "audio_injector.injector.0.x"}), "s2v", 40, 0, 0,
         true},
        {"names outside the prefix are not read",
         names(30, {"/model.high_noise_diffusion_model.blocks.39.x", "/first_stage_model.img_emb.x"}), "t2v", 30, 0, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WanConfig config = WanConfig::detect_from_weights(c.catalogue, kConfigPrefix);
        EXPECT_EQ(config.model_type, c.type);
        EXPECT_EQ(config.num_layers, c.layers);
        EXPECT_EQ(config.vace_layers, c.vace);
        EXPECT_EQ(config.flf_pos_embed_tokens, c.flf);
        // The injection list is filled for speech models and stays empty for the others. Its last
        // index, 39, is the last block of the 40-block model.
        EXPECT_EQ(config.audio_injection_layers,
                  c.audio ? std::vector<int32_t>({0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39}) : std::vector<int32_t>{});
        // The names say nothing about widths, so detection leaves 2048 in place until
        // `apply_model_size` replaces it.
        EXPECT_EQ(config.dim, 2048); // widths stay the defaults
    }
}

TEST(WanConfig, ReleasedSizesByBlockCountKindAndVersion) {
    struct Case {
        TensorStorageMap catalogue;
        VXVersion version;
        const char* desc;
        int64_t in_dim, dim, ffn_dim, heads, out_dim;
        VideoInputs inputs;
    };
    // The same names can select different models. 30 plain blocks are the 1.3B text model under
    // VERSION_WAN2 but the 5B model under VERSION_WAN2_2_TI2V, and 40 plain blocks become an image
    // model under VERSION_WAN2_2_I2V even without image embedding tensors.
    const Case cases[] = {
        {names(30), VERSION_WAN2, "Wan2.1-T2V-1.3B", 16, 1536, 8960, 12, 16,
         VideoInputs::TextOnly},
        {names(30, {"img_emb.proj.0.weight"}), VERSION_WAN2, "Wan2.1-I2V-1.3B", 36, 1536, 8960, 12, 16,
         VideoInputs::ClipImageConcat},
        {names(30, {"vace_blocks.14.x"}), VERSION_WAN2, "Wan2.1-VACE-1.3B", 16, 1536, 8960, 12, 16,
         VideoInputs::ControlVideo},
        {names(30), VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B", 48, 3072, 14336, 24, 48,
         VideoInputs::FirstLatentFrame},
        {names(40), VERSION_WAN2, "Wan2.x-T2V-14B", 16, 5120, 13824, 40, 16,
         VideoInputs::TextOnly},
        {names(40, {"img_emb.proj.0.weight"}), VERSION_WAN2, "Wan2.1-I2V-14B", 36, 5120, 13824, 40, 16,
         VideoInputs::ClipImageConcat},
        {names(40, {"img_emb.emb_pos"}), VERSION_WAN2, "Wan2.1-FLF2V-14B", 36, 5120, 13824, 40, 16,
         VideoInputs::ClipFirstLastFrame},
        {names(40), VERSION_WAN2_2_I2V, "Wan2.2-I2V-14B", 36, 5120, 13824, 40, 16,
         VideoInputs::ImageConcat},
        {names(40, {"vace_blocks.7.x"}), VERSION_WAN2, "Wan2.x-VACE-14B", 16, 5120, 13824, 40, 16,
         VideoInputs::ControlVideo},
        {names(40, {"audio_injector.x"}), VERSION_WAN2_2_S2V, "Wan2.2-S2V-14B", 16, 5120, 13824, 40, 16,
         VideoInputs::Speech},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // Detection has to run first, because the size is chosen from the block count and kind it
        // stores. The configuration is not const, since the next call writes into it.
        WanConfig config = WanConfig::detect_from_weights(c.catalogue, kConfigPrefix);
        // Returns the name and also sets the variant and sizes in `config`; the checks below read
        // those fields and depend on this call.
        EXPECT_EQ(WAN::apply_model_size(config, c.version), c.desc);
        EXPECT_STREQ(WAN::wan_variant_name(config.variant), c.desc);
        EXPECT_EQ(WAN::wan_video_inputs(config.variant), c.inputs);
        EXPECT_EQ(config.in_dim, c.in_dim);
        EXPECT_EQ(config.dim, c.dim);
        EXPECT_EQ(config.ffn_dim, c.ffn_dim);
        EXPECT_EQ(config.num_heads, c.heads);
        EXPECT_EQ(config.out_dim, c.out_dim);
        // The rotary table is made for one head, so the head width must equal `pe_head_dim`. Here
        // 1536 / 12, 3072 / 24 and 5120 / 40 all give 128.
        EXPECT_EQ(config.dim / config.num_heads, config.pe_head_dim);
    }
}

TEST(WanConfig, OtherBlockCountsAreRefused) {
    // A configuration without a chosen size still has a printable name and counts as text-only, so
    // both lookups can be called on it.
    EXPECT_STREQ(WAN::wan_variant_name(WAN::WanVariant::Unsized), "wan");
    EXPECT_EQ(WAN::wan_video_inputs(WAN::WanVariant::Unsized), VideoInputs::TextOnly);
    // No blocks at all, too few, a count between the sizes 30 and 40, and one above the largest.
    for (int count : {0, 2, 32, 41}) {
        SCOPED_TRACE(count);
        WanConfig config = WanConfig::detect_from_weights(names(count), kConfigPrefix);
        try {
            WAN::apply_model_size(config, VERSION_WAN2);
            // Reached when nothing was thrown; without it a count that is wrongly accepted would
            // pass the test silently.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "invalid num_layers(" + std::to_string(count) + ") of wan");
        }
        // The constructor selects the size itself and lets the error out, so code that makes a
        // runner from unknown weights has to catch it.
        EXPECT_THROW(WAN::WanRunner(vx_test::helper_backend(), names(count), kConfigPrefix, VERSION_WAN2, nullptr),
                     std::runtime_error);
    }
}

TEST(WanRunner, LogsTheNameAndTheSizesInUse) {
    // Must exist before the runner, whose constructor writes the lines that are counted.
    vx_test::LogCapture log;
    WAN::WanRunner runner(vx_test::helper_backend(), names(30), kConfigPrefix, VERSION_WAN2, nullptr);
    EXPECT_EQ(runner.get_desc(), "Wan2.1-T2V-1.3B");
    // A `dim` of 1536 instead of the default 2048 shows that the line is written after the size
    // has been applied.
    EXPECT_EQ(log.count("wan: model_type = t2v, num_layers = 30, vace_layers = 0, dim = 1536, ffn_dim = 8960, "
                        "num_heads = 12"),
              1u);
    EXPECT_EQ(log.count("Wan2.1-T2V-1.3B"), 1u);
}

} // namespace
