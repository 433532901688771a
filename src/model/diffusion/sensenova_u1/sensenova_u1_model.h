// The root block of the SenseNova U1.5 network and the accessors of its parts.
#pragma once

#include <memory>

#include "model/diffusion/sensenova_u1/sensenova_u1_blocks.h"
#include "model/diffusion/sensenova_u1/sensenova_u1_config.h"

namespace SenseNovaU1 {

class SenseNovaU1Model : public GGMLBlock {
public:
    SenseNovaU1Config config;

    explicit SenseNovaU1Model(const SenseNovaU1Config& config);

    // Each child by name; null when it is missing or of another type.
    std::shared_ptr<TextModel>        text_model() const;
    std::shared_ptr<VisionEmbeddings> vision_embeddings() const;
    std::shared_ptr<TimestepEmbedder> timestep_embedder() const;
    // Null when the checkpoint has no noise-scale embedder.
    std::shared_ptr<TimestepEmbedder> noise_scale_embedder() const;
    std::shared_ptr<PixelDecoder>     pixel_decoder() const;
};

} // namespace SenseNovaU1
