// The widths of the tiny Mage Flow set of scripts/make_tiny_models.py
// ("mage-flow"): both of its networks have fixed sizes in the library, so a
// test that loads the set registers these through the network override for
// as long as the object lives.
#pragma once

#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/vae/mage_flow/mage_flow_vae_config.h"
#include "support/network_override.h"

namespace vx_test {

// The transformer: width 128 in one head of 128, two blocks, a 32-wide text condition.
inline QwenImage::QwenImageConfig tiny_mage_flow_config() {
    QwenImage::QwenImageConfig c = MageFlow::mage_flow_config();
    c.num_layers            = 2;
    c.num_attention_heads   = 1;
    c.joint_attention_dim   = 32;
    return c;
}

// The autoencoder: 128 latent channels, hidden 32, encoder head 64 with one
// head block, one block per trunk, noise embedding 8.
inline MageFlowVAE::MageFlowVAEConfig tiny_mage_vae_config() {
    MageFlowVAE::MageFlowVAEConfig c;
    c.latent_channels       = 128;
    c.hidden_channels       = 32;
    c.encoder_head_channels = 64;
    c.encoder_head_blocks   = 1;
    c.depth                 = 1;
    c.noise_channels        = 8;
    c.window                = 32;
    return c;
}

class TinyMageFlowWidths {
public:
    TinyMageFlowWidths()
        : flow_("mage_flow", {tiny_mage_flow_config(), ""}), vae_("mage_vae", {tiny_mage_vae_config(), ""}) {}

private:
    ScopedNetworkOverride flow_;
    ScopedNetworkOverride vae_;
};

} // namespace vx_test
