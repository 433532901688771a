// The HiDream O1 network: a Qwen3-VL-type language model whose decoder stack
// reads the chat text (vision-encoder rows spliced in), one timestep token and
// the 32 x 32 pixel patches of the noisy image and of the reference images as
// one sequence; the outputs at the noisy image's patches are projected back to
// pixels, a clean-image estimate turned into the flow velocity.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/hidream_o1/hidream_o1_blocks.h"
#include "model/diffusion/hidream_o1/hidream_o1_config.h"
#include "model/te/llm.h"

namespace HiDreamO1 {

// The graph inputs of one evaluation (one image, N = 1).
struct HiDreamO1Inputs {
    ggml_tensor* x              = nullptr; // [W, H, 3, 1], values in -1..1
    ggml_tensor* timesteps      = nullptr; // [1], t = 1 − σ
    ggml_tensor* input_ids      = nullptr; // I32 [Lt]
    ggml_tensor* input_pos      = nullptr; // I32 [4·L]
    ggml_tensor* attention_mask = nullptr; // additive [L, L]
    LLM::ImageEmbeds vision_embeds;        // (position in the expanded text, [D, n])
    std::vector<ggml_tensor*> ref_images;  // each [w, h, 3, 1]
    int64_t image_start = -1;              // first noisy-image token; < 0: right after the text
    float   t0          = 0.0f;            // the timestep value the velocity divides by
};

class HiDreamO1Model : public GGMLBlock {
public:
    LLM::LLMConfig llm_config;
    int32_t        patch_size;

    explicit HiDreamO1Model(const HiDreamO1Config& config);

    // The named children, or empty when missing or of another block type.
    std::shared_ptr<LLM::TextModel>       text_model();
    std::shared_ptr<TimestepEmbedder>     timestep_embedder();
    std::shared_ptr<BottleneckPatchEmbed> patch_embedder();
    std::shared_ptr<FinalLayer>           final_layer();

    // Width of one RGB patch: 3·p².
    int64_t patch_width() const { return 3LL * patch_size * patch_size; }
    // Patches of an image side padded up to the patch side.
    int64_t patches_along(int64_t side) const { return (side + patch_size - 1) / patch_size; }

    // The velocity (x − x̂) / max(1 − t0, 1e-6) -> [W, H, 3, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, const HiDreamO1Inputs& in);

private:
    // image [W, H, 3, 1] padded to patch multiples -> [3·p², n, 1].
    ggml_tensor* patches(GGMLRunnerContext* ctx, ggml_tensor* image);
};

} // namespace HiDreamO1
