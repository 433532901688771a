// A small Ming-Image text encoder, reached through the test-only
// configuration override: its configuration, its catalogue, and a runner
// whose weights follow tests/fixtures/ming_image/generate.py.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/te/llm_fixture.h"
#include "model/te/ming_image_te.h"
#include "support/block_catalogue.h"
#include "support/network_override.h"
#include "support/resident_runner.h"

namespace ming_image_test {

inline const std::string kTextPrefix = "text_encoders.llm";

// Every parameter of an encoder of `config` under kTextPrefix, F32 metadata.
inline TensorStorageMap text_catalogue(const MingImageTE::MingImageTEConfig& config) {
    return vx_test::block_catalogue(MingImageTE::MingImageTextModel(config), kTextPrefix);
}

// The torch model's shape: a width-32 backbone of 12 layers (heads of 128,
// 64 rotated dims, 8 experts in 4 groups), a width-32 connector of 2 layers,
// 8 queries, conditions of widths 24 and 40.
inline MingImageTE::MingImageTEConfig small_text_config() {
    MingImageTE::MingImageTEConfig c = MingImageTE::MingImageTEConfig::released();
    c.queries                        = 8;
    c.caption_dim                    = 24;
    c.diffusion_dim                  = 40;
    c.backbone.num_layers            = 12;
    c.backbone.hidden_size           = 32;
    c.backbone.intermediate_size     = 48;
    c.backbone.num_heads             = 2;
    c.backbone.num_kv_heads          = 1;
    c.backbone.num_experts           = 8;
    c.backbone.num_experts_per_tok   = 2;
    c.backbone.moe_intermediate_size = 16;
    c.backbone.n_group               = 4;
    c.backbone.topk_group            = 2;
    c.connector.num_layers           = 2;
    c.connector.hidden_size          = 32;
    c.connector.intermediate_size    = 48;
    c.connector.num_heads            = 2;
    c.connector.num_kv_heads         = 1;
    return c;
}

// The override entry that lets runners accept `config`.
inline vx::NetworkOverride text_override(const MingImageTE::MingImageTEConfig& config = small_text_config()) {
    return vx::NetworkOverride{config, ""};
}

// Fills registered weights by the generator's rules.
inline void fill_text_params(const std::map<std::string, ggml_tensor*>& tensors) {
    vx_test::fill_llm_params(tensors, true);
}

} // namespace ming_image_test
