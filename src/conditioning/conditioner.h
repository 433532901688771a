// Conditioning: the record a conditioner makes of one prompt.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/tensor.h"
#include "pipeline/video.h"

// The conditioning of one prompt. An empty tensor or list means the member is
// absent; which members a model version fills is the conditioner's business.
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
    std::vector<MiniMaxH3ReferenceBlock> reference_blocks;           // ZoduRuv-U3 reference items
    std::vector<vx::Tensor<float>> extra_hidden_states;              // further hidden-state tensors
};
