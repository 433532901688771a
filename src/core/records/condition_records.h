// The conditioning records: what a conditioner makes of one prompt
// (VXCondition), which the diffusion networks take, and the reference items
// of a reference-to-video request that the request hands to the conditioner
// (presentation items) and to the network (reference blocks).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"

// One reference item of a reference-to-video request: its kind
// (0 image, 1 video without sound, 2 audio clip, 3 video with its own sound),
// its position among the reference latents (-1 for an audio clip) and among
// the reference audio latents (-1 when none).
struct ReferenceBlock {
    int32_t kind         = 0;
    int32_t latent_index = -1;
    int32_t audio_index  = -1;
};

// One reference item of a request as the conditioner sees it: its kind (as
// above), its images (the frames of a video) and their timestamps.
struct PresentationItem {
    int32_t kind = 0;
    std::vector<vx::Tensor<float>> images;
    std::vector<float> timestamps;
};

// The conditioning of one prompt. An empty tensor or list means the member is
// absent; which members a model version fills is the conditioner's business.
// Copies are deep; a moved-from record is left with every member empty.
struct VXCondition {
    vx::Tensor<float> c_context;                                     // per-token text hidden states
    vx::Tensor<float> c_global;                                      // per-prompt vector conditioning or text mask
    vx::Tensor<float> c_concat;                                      // channel-concatenation conditioning
    vx::Tensor<int> aux_token_ids;                                   // a second token-id sequence
    vx::Tensor<float> aux_token_weights;                             // per-token weights of aux_token_ids
    vx::Tensor<int> input_ids;                                       // prompt token ids for networks that embed them
    vx::Tensor<int> input_pos;                                       // token positions
    vx::Tensor<int> token_types;                                     // token types
    vx::Tensor<int> extra_ids;                                       // a further integer input
    std::vector<std::pair<int32_t, vx::Tensor<float>>> image_embeds; // vision embeddings by sequence key
    std::vector<vx::Tensor<float>> ref_latents;                      // the conditioner's own reference latents
    std::vector<vx::Tensor<float>> extra_contexts;                   // further context tensors
    std::vector<ReferenceBlock> reference_blocks;                    // the request's reference items
    std::vector<vx::Tensor<float>> extra_hidden_states;              // further hidden-state tensors

    VXCondition()                              = default;
    VXCondition(const VXCondition&)            = default;
    VXCondition& operator=(const VXCondition&) = default;
    VXCondition(VXCondition&& other) noexcept;
    VXCondition& operator=(VXCondition&& other) noexcept;

    // True when no tensor member and no tensor inside the lists holds data;
    // reference_blocks alone do not make a condition.
    bool empty() const;
};
