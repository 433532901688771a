// The latents of a video generation: before conditioning and sampling, the
// inputs of a video request (start and end images, reference images, videos
// and audio, control frames) become the starting latent and the conditioning
// tensors each video family expects (made by the family's record hook,
// registry/video_latent_hooks.h), in the latents record the image road also
// uses. The audio-video families start from the packed latent (see
// core/tensor/audio_video_packing.h).
#pragma once

#include <optional>

#include "core/records/config_records.h"
#include "pipeline/image_latents.h"
#include "registry/ref_image_presets.h"

namespace vx::pipeline {

class GenerationContext;

struct GenerationRequest;

// Empty after one error line when the request cannot go on. May change the
// request's `video_frames` (VACE with a reference image: one more latent
// frame, dropped after sampling).
std::optional<ImageGenerationLatents> prepare_video_generation_latents(GenerationContext* context,
                                                                       const vx::VideoConfig* config,
                                                                       GenerationRequest* request,
                                                                       const RefImageParams& ref_params);

} // namespace vx::pipeline
