// The generation-info document: the JSON record of the settings that made an
// image or a video, returned beside each output, rendered into image
// metadata and copied into job results. Schema "veltrix.generation/v1".
//
// Every builder reads its arguments and returns a fresh value; none keeps
// state, validates or logs (except the sampler-argument parse of the
// skip-layer switch). Objects are ordered by key; 32-bit floats are widened
// exactly, except LoRA multipliers, which are written as their shortest
// decimal; optional members are left out when not set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records/config_records.h"

namespace vx {

struct ADetailConfig;

namespace pipeline {
struct GenerationRequest;
}

// The image document: the record with the request's resolved size, clip
// skip, seed, sampler, tiling and hires settings, and the model files used.
nlohmann::json generation_info(const pipeline::GenerationRequest& request, const ImageConfig& config);
// The video document.
nlohmann::json generation_info(const pipeline::GenerationRequest& request, const VideoConfig& config);

// Takes the LoRAs that were not applied (by path and high-noise flag) out of
// a document's "loras" (the member goes when none is left) and names each in
// its "warnings".
void note_unapplied_loras(nlohmann::json& info, const std::vector<std::pair<std::string, bool>>& unapplied);

// The image object of a record as it stands (no request involved): every
// member of the image document but "models" and "qwen_image_layers".
nlohmann::json image_info(const ImageConfig& config);
// The sampling object; the high-noise one leaves out the settings it shares
// with the main pass (scheduler, flow shift, timestep shift, custom sigmas).
nlohmann::json sampling_info(const SampleConfig& sample, bool high_noise);
nlohmann::json hires_info(const HiresConfig& hires);
nlohmann::json cache_info(const CacheConfig& cache);

// The document of a detect-and-redraw pass.
nlohmann::json adetailer_generation_info(const ADetailConfig& detail, const ImageConfig& config);
// The document of an upscale run.
nlohmann::json upscale_generation_info(uint32_t factor);

// The double nearest to the shortest decimal text (at most nine significant
// digits) that reads back as x, both as a float and as a double narrowed to
// a float; non-finite values widened as they are.
double shortest_f32_as_double(float x);

} // namespace vx
