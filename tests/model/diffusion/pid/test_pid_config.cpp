// Reading the PiD network's sizes and version from the stored tensor names
// and shapes, and the checkpoints it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/pid/pid_config.h"
#include "support/capture.h"

namespace {

// Feeds hand-made catalogues of names and shapes to the PiD size detection and checks the
// configuration it returns, the line it logs and the exceptions it throws. The helpers put entries
// under this shared prefix, so a test gives only the relative name and the shape. A result is
// flattened into one comma-separated string, which lets a table of cases state a whole expected
// configuration at once. No network is built and no tensor data is read.
const std::string kConfigPrefix = "model.diffusion_model.net";

// A stored tensor of checkpoint shape `shape` (outermost first).
void add(TensorStorageMap& m, const std::string& relative, std::vector<int64_t> shape) {
    // Storage wants the innermost extent first, so the checkpoint shape {256, 32, 3, 3} becomes
    // {3, 3, 32, 256}.
    std::vector<int64_t> ne(shape.rbegin(), shape.rend());
    const std::string name = kConfigPrefix + "." + relative;
    m[name]                = TensorStorage(name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
}

// Adds gates 0 to count - 1, two tensors each, so the number of gates has to come from the indices
// and not from the number of entries. A gate_out of 1536 gives one value per feature, and 1 gives
// a single value per gate.
void add_gates(TensorStorageMap& m, int count, int64_t gate_out = 1536) {
    for (int k = 0; k < count; k++) {
        add(m, "lq_proj.gate_modules." + std::to_string(k) + ".content_proj.weight", {gate_out, 3072});
        add(m, "lq_proj.gate_modules." + std::to_string(k) + ".log_alpha", {1});
    }
}

// The one verbose detection line, or "" when there is not exactly one.
std::string detection_line(const vx_test::LogCapture& log) {
    std::string found;
    int count = 0;
    for (const vx_test::LogLine& line : log.lines()) {
        if (line.text.find("pid: version") != std::string::npos) {
            found = line.text;
            count++;
        }
    }
    // Several matching lines count as a failure just like none, so a caller that compares the text
    // also checks that it was logged once.
    return count == 1 ? found : "";
}

std::string summary(const Pid::PixelDiTConfig& c) {
    return std::to_string(c.patch_depth) + "," + std::to_string(c.pixel_depth) + "," +
           std::to_string(c.patch_mlp_hidden_dim) + "," + std::to_string(c.lq_latent_channels) + "," +
           std::to_string(c.lq_hidden_dim) + "," + std::to_string(c.lq_latent_down_factor) + "," +
           std::to_string(c.lq_latent_unpatchify_factor) + "," + std::to_string(c.lq_interval);
}

TEST(PidConfig, EmptyCatalogueGivesTheRealVersionOneNetwork) {
    vx_test::LogCapture log;
    const Pid::PixelDiTConfig c = Pid::PixelDiTConfig::detect_from_weights({}, kConfigPrefix);
    const std::string want = "pid: version = 1, patch_depth = 14, pixel_depth = 2, patch_mlp_hidden_dim = 4096, "
                             "lq_latent_channels = 16, lq_hidden_dim = 512, lq_latent_down_factor = 8, "
                             "lq_latent_unpatchify_factor = 1, lq_interval = 2 ";
    // Only the start of the line is compared, and whatever follows is left open. The trailing
    // space in the expected text keeps an interval such as 24 from passing as 2.
    EXPECT_EQ(detection_line(log).substr(0, want.size()), want);
    EXPECT_EQ(summary(c), "14,2,4096,16,512,8,1,2");
    EXPECT_EQ(c.hidden_size, 1536);
    EXPECT_EQ(c.num_heads, 24);
    EXPECT_FALSE(c.has_pit_head || c.scalar_gate || c.lq_replicate_pad);
    EXPECT_EQ(c.rope_ref_h, 64);
    EXPECT_EQ(c.rope_ref_w, 64);
}

TEST(PidConfig, SizesFollowTheStoredTensors) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*fill)(TensorStorageMap&);
        std::string want; // summary(): depths, mlp, lq channels, lq width, down, unpatchify, interval
    };
    // Depths are the highest index plus one with floors of 14 and 2: block 9 gives 10 and is
    // raised to 14, while block 27 gives 28. The interval is the depth divided by the gate count,
    // rounded up: 14 / 5 gives 3, which places gates at blocks 0, 3, 6, 9 and 12, and 14 / 7 gives
    // 2. For latent_proj.0.weight of {256, 32, 3, 3} the first extent is the hidden width and the
    // second the channels. A width of 64 also moves the down factor from 8 to 16.
    const std::vector<Case> cases = {
        {"highest patch block 9: the depth keeps its floor 14",
         [](TensorStorageMap& m) { add(m, "patch_blocks.9.norm_x1.weight", {1536}); }, "14,2,4096,16,512,8,1,2"},
        {"patch block 27 and pixel block 3",
         [](TensorStorageMap& m) {
             add(m, "patch_blocks.27.norm_x1.weight", {1536});
             add(m, "pixel_blocks.3.norm1.weight", {16});
         },
         "28,4,4096,16,512,8,1,2"},
        {"blocks under another prefix are not counted",
         [](TensorStorageMap& m) {
             TensorStorage t;
             t.name                                        = "model.diffusion_model.other.patch_blocks.40.w";
             m["model.diffusion_model.other.patch_blocks.40.w"] = t;
         },
         "14,2,4096,16,512,8,1,2"},
        {"gates 0..4 over 14 blocks", [](TensorStorageMap& m) { add_gates(m, 5); }, "14,2,4096,16,512,8,1,3"},
        {"gates 0..6 over 14 blocks", [](TensorStorageMap& m) { add_gates(m, 7); }, "14,2,4096,16,512,8,1,2"},
        {"feed-forward width of the first patch block",
         [](TensorStorageMap& m) { add(m, "patch_blocks.0.mlp_x.w1.weight", {3072, 1536}); },
         "14,2,3072,16,512,8,1,2"},
        {"reference width 32", [](TensorStorageMap& m) { add(m, "lq_proj.latent_proj.0.weight", {256, 32, 3, 3}); },
         "14,2,4096,32,256,8,1,2"},
        {"reference width 64 is four times smaller",
         [](TensorStorageMap& m) { add(m, "lq_proj.latent_proj.0.weight", {512, 64, 3, 3}); },
         "14,2,4096,64,512,16,1,2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        c.fill(m);
        const Pid::PixelDiTConfig config = Pid::PixelDiTConfig::detect_from_weights(m, kConfigPrefix);
        EXPECT_EQ(summary(config), c.want);
        // None of these catalogues has lq_proj.pit_head.weight, so even the 64-wide latent must
        // not be taken for the later version.
        EXPECT_FALSE(config.has_pit_head);
    }
}

TEST(PidConfig, PitHeadCheckpointsAreVersionOnePointFive) {
    struct Case {
        const char* what;
        int64_t lq_in;
        int64_t gate_out;
        std::string want;
        bool scalar_gate;
    };
    // An input width of 32 is read as already packed: 32 * 2 * 2 = 128 channels, unpatchify factor
    // 2 and down factor 16. A width of 16 is taken as it stands. The gate kind is detected
    // independently, from the output width of content_proj.
    const std::vector<Case> cases = {
        {"32-wide latent packed 2x2", 32, 1, "14,2,4096,128,512,16,2,2", true},
        {"16-wide latent, per-feature gates", 16, 1536, "14,2,4096,16,512,8,1,2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        add(m, "lq_proj.pit_head.weight", {1536, 512});
        add(m, "lq_proj.latent_proj.0.weight", {512, c.lq_in, 3, 3});
        // Seven gates over the default 14 blocks keep the interval at 2, so the cases differ only
        // in latent width and gate kind.
        add_gates(m, 7, c.gate_out);
        vx_test::LogCapture log;
        const Pid::PixelDiTConfig config = Pid::PixelDiTConfig::detect_from_weights(m, kConfigPrefix);
        EXPECT_EQ(summary(config), c.want);
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test; a missing line yields "" and fails it.
        EXPECT_EQ(detection_line(log).rfind("pid: version = 1.5,", 0), 0u) << detection_line(log);
        EXPECT_TRUE(config.has_pit_head);
        EXPECT_TRUE(config.lq_replicate_pad);
        EXPECT_EQ(config.scalar_gate, c.scalar_gate);
        // The pit head also doubles the rotary reference grid from the 64 of version 1.
        EXPECT_EQ(config.rope_ref_h, 128);
        EXPECT_EQ(config.rope_ref_w, 128);
    }
    // Without the pit head a one-value gate stays per feature.
    TensorStorageMap plain;
    add_gates(plain, 7, 1);
    EXPECT_FALSE(Pid::PixelDiTConfig::detect_from_weights(plain, kConfigPrefix).scalar_gate);
}

TEST(PidConfig, UnsupportedReferenceInputsAreRefused) {
    // With a pit head, the widths accepted above are 16 and 32. A width of 64 is fine without the
    // head but must be refused with it, and 0 stands for a degenerate shape. The explicit int64_t
    // gives the braced list a single element type.
    for (const int64_t lq_in : {int64_t{24}, int64_t{64}, int64_t{0}}) {
        SCOPED_TRACE(lq_in);
        TensorStorageMap m;
        add(m, "lq_proj.pit_head.weight", {1536, 512});
        add(m, "lq_proj.latent_proj.0.weight", {512, lq_in, 3, 3});
        vx_test::LogCapture log;
        try {
            Pid::PixelDiTConfig::detect_from_weights(m, kConfigPrefix);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("PiD: unsupported checkpoint configuration", 0), 0u) << e.what();
        }
        // The refusal has to come before the summary is logged, so that a rejected checkpoint is
        // never announced as detected.
        EXPECT_EQ(detection_line(log), "");
    }
}

TEST(PidConfig, AbsurdBlockIndicesAreRefused) {
    // The network would be built with that many blocks; the highest real
    // indices stay accepted.
    struct Case {
        const char* relative;
        bool        refused;
    };
    // The cases bracket the limit: index 255, that is 256 blocks, passes and 4096 does not. The
    // fifteen-digit index exceeds 32 bits and must be refused rather than wrap to a small number.
    const Case cases[] = {
        {"patch_blocks.99999999.norm_x1.weight", true},
        {"pixel_blocks.99999999.norm1.weight", true},
        {"patch_blocks.123456789012345.norm_x1.weight", true},
        {"patch_blocks.4096.norm_x1.weight", true},
        {"patch_blocks.255.norm_x1.weight", false},
        {"pixel_blocks.255.norm1.weight", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.relative);
        TensorStorageMap m;
        // The same one-extent shape serves every name, since the block index is read from the name
        // alone.
        add(m, k.relative, {16});
        try {
            const Pid::PixelDiTConfig c = Pid::PixelDiTConfig::detect_from_weights(m, kConfigPrefix);
            EXPECT_FALSE(k.refused) << "accepted: " << c.patch_depth << " patch and " << c.pixel_depth
                                    << " pixel blocks";
            // The kind of block that is not in the catalogue keeps its default of 14 or 2, so the
            // larger depth is the one under test: 255 + 1 = 256.
            EXPECT_EQ(std::max(c.patch_depth, c.pixel_depth), 256);
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(k.refused) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("PiD: unsupported checkpoint configuration: block index", 0), 0u)
                << e.what();
        }
    }
}

} // namespace
