// The SenseNova U1.5 block tree.

#include "model/diffusion/sensenova_u1/sensenova_u1_model.h"

#include <string>

namespace SenseNovaU1 {

namespace {

// Uses find because operator[] would insert a missing name and cannot be called on a const block.
// The returned pointer shares ownership with the tree.
template <typename T>
std::shared_ptr<T> find_child(const GGMLBlock& block, const std::string& name) {
    auto it = block.blocks.find(name);
    return it == block.blocks.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

} // namespace

// Each key is one whole string, dots included, not a path through nested blocks. It has to match
// both the checkpoint's tensor names and the string its accessor below passes to find_child.
SenseNovaU1Model::SenseNovaU1Model(const SenseNovaU1Config& config) : config(config) {
    blocks["language_model.model"] = std::make_shared<TextModel>(config);
    blocks["fm_modules.vision_model_mot_gen.embeddings"] = std::make_shared<VisionEmbeddings>(config);
    blocks["fm_modules.timestep_embedder"] =
        std::make_shared<TimestepEmbedder>(config.hidden_size, config.timestep_freq_dim);
    // Created only when detection found its weights, so a checkpoint without them is not asked for
    // any. It has the timestep embedder's sizes but its own parameters.
    if (config.has_noise_scale_embedder) {
        blocks["fm_modules.noise_scale_embedder"] =
            std::make_shared<TimestepEmbedder>(config.hidden_size, config.timestep_freq_dim);
    }
    blocks["fm_modules.fm_head"] = std::make_shared<PixelDecoder>(config);
}

std::shared_ptr<TextModel> SenseNovaU1Model::text_model() const {
    return find_child<TextModel>(*this, "language_model.model");
}

std::shared_ptr<VisionEmbeddings> SenseNovaU1Model::vision_embeddings() const {
    return find_child<VisionEmbeddings>(*this, "fm_modules.vision_model_mot_gen.embeddings");
}

std::shared_ptr<TimestepEmbedder> SenseNovaU1Model::timestep_embedder() const {
    return find_child<TimestepEmbedder>(*this, "fm_modules.timestep_embedder");
}

std::shared_ptr<TimestepEmbedder> SenseNovaU1Model::noise_scale_embedder() const {
    // Callers have to test for null before use, since the constructor registers no such child when
    // the flag is false.
    if (!config.has_noise_scale_embedder) {
        return nullptr;
    }
    return find_child<TimestepEmbedder>(*this, "fm_modules.noise_scale_embedder");
}

std::shared_ptr<PixelDecoder> SenseNovaU1Model::pixel_decoder() const {
    return find_child<PixelDecoder>(*this, "fm_modules.fm_head");
}

} // namespace SenseNovaU1
