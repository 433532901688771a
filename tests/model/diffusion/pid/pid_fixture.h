// Small PiD networks for the network and runner tests: the two configurations
// of tests/fixtures/pid/generate.py, their inputs and reference arrays.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/pid/pid_config.h"
#include "model/diffusion/pid/pid_runner.h"
#include "support/block_catalogue.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace pid_test {

inline const std::string kPrefix = "model.diffusion_model.net";

// Width 64 in 4 heads, 2 patch blocks each gated, 1 pixel block of 4-wide
// pixel tokens over 4 x 4 patches compressing to 32 in 2 heads, 5 text rows
// of 24-wide context, a 4-channel reference latent through a 16-wide stack
// with one residual block; rotary reference grid 4 x 4.
inline Pid::PixelDiTConfig small_config() {
    Pid::PixelDiTConfig c;
    c.hidden_size          = 64;
    c.num_heads            = 4;
    c.patch_mlp_hidden_dim = 96;
    c.pixel_dim            = 4;
    c.pixel_attn_dim       = 32;
    c.pixel_num_heads      = 2;
    c.patch_depth          = 2;
    c.pixel_depth          = 1;
    c.patch_size           = 4;
    c.context_dim          = 24;
    c.max_text_tokens      = 5;
    c.lq_latent_channels   = 4;
    c.lq_hidden_dim        = 16;
    c.lq_num_res_blocks    = 1;
    c.lq_interval          = 1;
    c.rope_ref_h           = 4;
    c.rope_ref_w           = 4;
    return c;
}

// The same with the pit head: an 8-channel latent packed 2 x 2 per cell (2
// channels unpacked), replicated edges, one-value gates, a gate every second
// block.
inline Pid::PixelDiTConfig pit_config() {
    Pid::PixelDiTConfig c         = small_config();
    c.lq_latent_channels          = 8;
    c.lq_latent_unpatchify_factor = 2;
    c.lq_latent_down_factor       = 16;
    c.lq_replicate_pad            = true;
    c.scalar_gate                 = true;
    c.has_pit_head                = true;
    c.lq_interval                 = 2;
    return c;
}

// An input of `shape` holding vx_test::fixture_values of `name` in [-1, 1].
inline vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

inline const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/pid/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Entries (metadata only, the tree's storage types) of every parameter of a
// network of `c` under kPrefix.
inline TensorStorageMap catalogue(const Pid::PixelDiTConfig& c) {
    return vx_test::block_catalogue(Pid::PixelDiT(c), kPrefix, std::nullopt);
}

// A runner on the helper back-end detected from catalogue(c) with c as the
// network override's base, its weights holding vx_test::fan_in_values of
// their names.
struct SeededPid : vx_test::FanInRunner<Pid::PiDRunner> {
    explicit SeededPid(const Pid::PixelDiTConfig& c)
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride sizes("PiD", {c, ""});
              return std::make_unique<Pid::PiDRunner>(vx_test::helper_backend(), catalogue(c), kPrefix, manager);
          }) {}
};

} // namespace pid_test
