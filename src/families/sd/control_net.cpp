// The ControlNet layouts of the SD UNets.
#include "families/sd/control_net.h"

#include "model/diffusion/control.h"
#include "registry/model_registry.h"

namespace SD {

// Reads config->version, so the caller must set it first. A case overwrites just the fields it
// names and the rest keep the values they arrived with; SD 1.x goes through default with its
// layout unchanged.
void configure_control_net(ControlNetConfig* config) {
    ControlNetConfig& c = *config;
    switch (version_traits(c.version).unet_base) {
    case UNetBase::SD2:
        c.context_dim       = 1024;
        c.num_heads         = -1;
        c.num_head_channels = 64;
        break;
    case UNetBase::SDXL:
        c.context_dim           = 2048;
        c.attention_resolutions = {4, 2};
        c.channel_mult          = {1, 2, 4};
        c.transformer_depth     = {1, 2, 10};
        c.num_heads             = -1;
        c.num_head_channels     = 64;
        break;
    case UNetBase::SVD:
        c.in_channels       = 8;
        c.out_channels      = 4;
        c.context_dim       = 1024;
        c.adm_in_channels   = 768;
        c.num_heads         = -1;
        c.num_head_channels = 64;
        break;
    default:
        break;
    }
    // Outside the switch, so versions that took the default case get their label_emb overwritten
    // as well.
    c.label_emb = has_sdxl_label_embedding(c.version);
}

} // namespace SD
