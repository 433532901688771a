// Retrying an autoencoder decode that ran out of memory: temporal tiling
// first where the decoder has it, then spatial tiles halved until they
// cannot shrink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execution/backend_fit.h"
#include "support/capture.h"

namespace {

using vx::TilingConfig;
using vx::backend_fit::prepare_vae_decode_retry_tiling;

// Cuts a log line at " --- ", where the source tag begins, so the table can compare bare message
// text. If there is no tag, find returns npos and substr keeps the whole line.
std::vector<std::string> messages(const vx_test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        out.push_back(line.text.substr(0, line.text.find(" --- ")));
    }
    return out;
}

// Each case gives a starting config, the failure status and the tile size in use, and expects the
// return value, the resulting config and the exact log lines. Cases that refuse a retry also
// expect an unchanged config and an empty log.
TEST(DecodeRetryTiling, Table) {
    struct Case {
        const char* what;
        TilingConfig before;
        bool temporal_supported;
        ggml_status status;
        int tile_w, tile_h, scale;
        bool retry;
        TilingConfig after;
        std::vector<std::string> log;
    };
    TilingConfig off;
    // Relative sizes and a stray tile width of 7 are set on purpose: a spatial step must overwrite
    // the width and clear both relative sizes, or stale values would show up in the comparison.
    TilingConfig relative = off;
    relative.rel_size_w   = 0.5f;
    relative.rel_size_h   = 0.25f;
    relative.tile_size_w  = 7;
    // Builds the config expected after a spatial step: absolute tile sizes in image pixels and
    // relative sizes at zero. Fields not named here, such as target_overlap, keep the value they
    // had before.
    auto with = [](TilingConfig c, bool enabled, bool temporal, int w, int h) {
        c.enabled         = enabled;
        c.temporal_tiling = temporal;
        c.tile_size_w     = w;
        c.tile_size_h     = h;
        c.rel_size_w      = 0.0f;
        c.rel_size_h      = 0.0f;
        return c;
    };
    TilingConfig temporal_on = off;
    temporal_on.temporal_tiling = true;
    // Starts from the relative sizes, so both_on shows that adding temporal tiling leaves the
    // spatial settings as they were.
    TilingConfig spatial_on     = relative;
    spatial_on.enabled          = true;
    TilingConfig both_on        = spatial_on;
    both_on.temporal_tiling     = true;

    // Tile sides are halved before scaling, with integer division: 9x20 at scale 8 becomes 4x10,
    // so 72x160 pixels turn into 32x80. A side of 2 stays 2 (16 pixels) while its partner of 20
    // still shrinks to 10 (80 pixels).
    const Case cases[] = {
        {"not out of memory", off, true, GGML_STATUS_FAILED, 128, 96, 8, false, off, {}},
        {"success status", off, false, GGML_STATUS_SUCCESS, 128, 96, 8, false, off, {}},
        {"halve 128x96", relative, false, GGML_STATUS_ALLOC_FAILED, 128, 96, 8, true,
         with(relative, true, false, 512, 384),
         {"Reducing VAE decode tiles from 1024x768 to 512x384 image pixels",
          "VAE decode ran out of memory; retrying with spatial tiling"}},
        {"temporal first", off, true, GGML_STATUS_ALLOC_FAILED, 128, 96, 8, true, temporal_on,
         {"VAE decode ran out of memory; retrying with temporal tiling"}},
        {"temporal added to spatial", spatial_on, true, GGML_STATUS_ALLOC_FAILED, 128, 96, 8, true,
         both_on, {"VAE decode ran out of memory; retrying with spatial+temporal tiling"}},
        {"temporal already on", temporal_on, true, GGML_STATUS_ALLOC_FAILED, 64, 64, 16, true,
         with(temporal_on, true, true, 512, 512),
         {"Reducing VAE decode tiles from 1024x1024 to 512x512 image pixels",
          "VAE decode ran out of memory; retrying with spatial+temporal tiling"}},
        {"4x4 cannot shrink", off, false, GGML_STATUS_ALLOC_FAILED, 4, 4, 8, false, off, {}},
        {"9 becomes 4", off, false, GGML_STATUS_ALLOC_FAILED, 9, 20, 8, true, with(off, true, false, 32, 80),
         {"Reducing VAE decode tiles from 72x160 to 32x80 image pixels",
          "VAE decode ran out of memory; retrying with spatial tiling"}},
        {"a side below 4 stays", off, false, GGML_STATUS_ALLOC_FAILED, 2, 20, 8, true,
         with(off, true, false, 16, 80),
         {"Reducing VAE decode tiles from 16x160 to 16x80 image pixels",
          "VAE decode ran out of memory; retrying with spatial tiling"}},
        {"zero scale", off, false, GGML_STATUS_ALLOC_FAILED, 128, 96, 0, false, off, {}},
        {"zero tile", off, false, GGML_STATUS_ALLOC_FAILED, 0, 96, 8, false, off, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call edits its config in place, so it works on a copy and the table stays constant.
        TilingConfig config = c.before;
        // A new capture for each case keeps the lines of earlier cases out of the comparison.
        vx_test::LogCapture log;
        EXPECT_EQ(prepare_vae_decode_retry_tiling(config, c.temporal_supported, c.status, c.tile_w, c.tile_h, c.scale),
                  c.retry);
        EXPECT_EQ(config.enabled, c.after.enabled);
        EXPECT_EQ(config.temporal_tiling, c.after.temporal_tiling);
        EXPECT_EQ(config.tile_size_w, c.after.tile_size_w);
        EXPECT_EQ(config.tile_size_h, c.after.tile_size_h);
        EXPECT_EQ(config.target_overlap, c.after.target_overlap);
        EXPECT_EQ(config.rel_size_w, c.after.rel_size_w);
        EXPECT_EQ(config.rel_size_h, c.after.rel_size_h);
        EXPECT_EQ(messages(log), c.log);
    }
}

} // namespace
