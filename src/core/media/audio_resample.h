// Preparing driving audio for the speech encoder: channel downmix and
// windowed-sinc polyphase resampling.
#pragma once

#include <cstdint>
#include <vector>

namespace vx::audio {

// Average of the channels of every frame of interleaved samples; empty for a
// null pointer, no frames or no channels.
std::vector<float> downmix_to_mono(const float* samples, uint64_t frames, uint32_t channels);

// Mono samples from input_rate to output_rate Hz; ceil(count * L / M) values
// for the reduced ratio L / M of the rates. Empty for a null pointer, no
// samples, a rate of 0, or when the result cannot be held.
std::vector<float> resample_audio(const float* samples, uint64_t count, uint32_t input_rate, uint32_t output_rate);

} // namespace vx::audio
