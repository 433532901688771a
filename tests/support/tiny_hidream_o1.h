// The widths of the tiny HiDream O1 set of scripts/make_tiny_models.py, which
// the library takes only through the test-only network override: a language
// model of width 64 in one query and one key/value head of 128, feed-forward
// 128, two layers, and a one-block vision tower of width 16 out to 64.
#pragma once

#include "model/diffusion/hidream_o1/hidream_o1_config.h"
#include "support/network_override.h"

namespace vx_test {

inline HiDreamO1::HiDreamO1Config tiny_hidream_o1_config() {
    HiDreamO1::HiDreamO1Config c;
    c.llm_config.num_layers        = 2;
    c.llm_config.hidden_size       = 64;
    c.llm_config.intermediate_size = 128;
    c.llm_config.num_heads         = 1;
    c.llm_config.num_kv_heads      = 1;
    LLM::LLMVisionConfig& v        = c.llm_config.vision;
    v.num_layers                   = 1;
    v.hidden_size                  = 16;
    v.intermediate_size            = 24;
    v.num_heads                    = 2;
    v.out_hidden_size              = 64;
    v.num_position_embeddings      = 16;
    return c;
}

// Both overrides for the lifetime of the object.
struct TinyHiDreamO1Widths {
    ScopedNetworkOverride network{"hidream_o1", {tiny_hidream_o1_config(), ""}};
    ScopedNetworkOverride vision{"hidream_o1_vision", {tiny_hidream_o1_config().llm_config.vision, ""}};
};

} // namespace vx_test
