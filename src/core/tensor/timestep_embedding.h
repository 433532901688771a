// Sinusoidal timestep embeddings computed on the host: a row-major table of
// one row of dim floats per timestep, half cosines and half sines (the last
// value of a row stays 0 when dim is odd).
#pragma once

#include <vector>

#include "core/tensor/tensor.h"
#include "ggml.h"

// The table of n x dim floats. Frequencies are exp(-ln(max_period) k / half)
// for k < half = dim / 2; with flip_sin_to_cos a row is [cos..., sin...],
// otherwise [sin..., cos...]; the angle is time_factor x (t x freq).
std::vector<float> timestep_embedding(std::vector<float> timesteps, int dim, int max_period, bool flip_sin_to_cos,
                                      float time_factor);

// The storing forms use flip_sin_to_cos and time_factor 1.
// Into the host data of an F32 tensor of exactly n x dim elements.
void set_timestep_embedding(std::vector<float> timesteps, ggml_tensor* embedding, int dim, int max_period = 10000);
// Into a host tensor, resized to [dim, n] when its element count differs.
void set_timestep_embedding(std::vector<float> timesteps, vx::Tensor<float>* embedding, int dim,
                            int max_period = 10000);
// A new F32 tensor [dim, n] of ctx holding the table.
ggml_tensor* new_timestep_embedding(ggml_context* ctx, std::vector<float> timesteps, int dim, int max_period = 10000);
