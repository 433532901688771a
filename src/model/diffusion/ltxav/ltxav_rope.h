// Rotary tables of the LTX audio-video transformer, built on the host.
//
// Positions are fractional: a coordinate is divided by a maximum position,
// mapped from [0, 1] to [-1, 1] and multiplied by frequencies running
// geometrically from pi/2 to theta·pi/2. A table for `heads` heads over n
// tokens holds heads·n rows (row t·heads + h serves head h of token t) of
// pairs (cos a, -sin a, sin a, cos a): shape [2, 2, pairs, heads·n]. Each
// token's angle row of dim/2 entries is cut into `heads` consecutive pieces,
// one per head; a pair beyond its piece gets angle 0.
//
// Inputs that do not fit (a width not divisible by the head count,
// coordinates of another length than the tokens) throw std::invalid_argument.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/diffusion/ltxav/ltxav_config.h"

namespace LTXAV {

// Row t·num_heads + h = entries h·w .. h·w + w - 1 of token t's row, with
// w = inner_dim / 2 / num_heads; every token row must be inner_dim / 2 long.
std::vector<std::vector<float>> split_frequencies_by_heads(const std::vector<std::vector<float>>& frequencies,
                                                           int inner_dim, int num_heads);

// One time-like coordinate per token: entry i of a token's row is
// f_i·(2·c / max_pos - 1) with dim / 2 frequencies of base theta.
std::vector<float> build_1d_rope_matrix_from_coords(const std::vector<float>& coords, int dim, int num_heads,
                                                    float theta, float max_pos);

// Audio latent frame i spans audio steps 4i - 3 .. 4i + 1 (clamped at 0) of
// 160 / 16000 s; its coordinate is the middle of the span, or its start.
std::vector<float> build_audio_rope_matrix(int64_t frames, int dim, int num_heads, float theta, int max_pos,
                                           bool middle);

// The text connectors' table over token indices (base 10000, maximum
// position 4096), its frequencies and angles computed in double precision.
std::vector<float> build_1d_rope_matrix(int64_t tokens, int dim, int num_heads);

// The time, height and width coordinates of the tokens of a [W, H, T] video
// latent: one (c_time, c_height, c_width) triple per token, W fastest. From
// `positions` [2, 3, N] or [2, 3, N, 1] (start and end per axis) when it is
// given and non-empty, else from the latent grid at `fps` frames per second.
std::vector<std::array<float, 3>> video_coordinates(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T,
                                                    float fps, const vx::Tensor<float>* positions);

// The video self-attention table: dim = hidden_size over num_attention_heads
// heads, F = dim / 6 frequencies per axis after dim / 2 - 3F zero angles,
// entries interleaved time, height, width. Shape
// [2, 2, attention_head_dim / 2, num_attention_heads·W·H·T].
vx::Tensor<float> build_video_rope_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                         const vx::Tensor<float>* positions);

// The video side of the audio-video cross-attentions: the middle of each
// token's time span, dim = audio_cross_attention_dim over
// audio_num_attention_heads heads, maximum position max(max_positions[0],
// audio_max_positions[0]). Shape [2, 2, audio_attention_head_dim / 2,
// audio_num_attention_heads·W·H·T].
vx::Tensor<float> build_video_cross_rope_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                               const vx::Tensor<float>* positions);

} // namespace LTXAV
