// The Anima network's block tree.

#include "model/diffusion/anima_model.h"

#include <memory>
#include <string>
#include <utility>

#include "model/diffusion/anima_adapter.h"
#include "model/diffusion/anima_blocks.h"

namespace Anima {

// Registers the network's children by name, with sizes from the config and fixed adapter sizes.
// The map keys are the parameter names looked up in a checkpoint, so changing one loses its
// weights.
AnimaNet::AnimaNet(AnimaConfig c) : config(std::move(c)) {
    const int64_t D     = config.hidden_size;
    const int64_t p     = config.patch_size;
    // The input width is one flattened patch with one extra channel: patch_size 2 and 16 channels
    // give 2 · 2 · 17 = 68.
    blocks["x_embedder"]       = std::make_shared<XEmbedder>(p * p * (config.in_channels + 1), D);
    blocks["t_embedder"]       = std::make_shared<TimestepEmbedder>(D, 3 * D);
    blocks["t_embedding_norm"] = std::make_shared<RMSNorm>(D, 1e-6f);
    for (int64_t i = 0; i < config.num_layers; i++) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TransformerBlock>(
            D, config.context_dim, config.num_heads, config.head_dim, 4, 256);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(D, p, config.out_channels);
    blocks["llm_adapter"] = std::make_shared<LLMAdapter>(1024, 1024, 1024, 6, 16);
}

} // namespace Anima
