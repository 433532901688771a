// The discrete-time noise schedule of PixArt.
#pragma once

namespace PixArt {

// The record's default_alphas_cumprod: betas ramping evenly from 0.0001 to
// 0.02 (its files carry no table).
void linear_beta_alphas_cumprod(float* alphas_cumprod, int count);

} // namespace PixArt
