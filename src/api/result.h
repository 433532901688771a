// Result objects of the public interface: the outputs of one generation,
// upscale or detailing pass as tensor handles with their generation-info texts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records/result_records.h"
#include "core/tensor/tensor_handle.h"
#include "veltrix.h"

struct vx_result {
    static constexpr uint32_t kImages = 1;
    static constexpr uint32_t kVideo  = 2;

    uint32_t kind = kImages;
    std::vector<vx::api::TensorRef> images; // U8 [channels, width, height], one per image or frame
    std::vector<std::string> infos;         // one per image; exactly one for a video
    vx::api::TensorRef audio_tensor;        // F32 [channels, samples], or none
    vx_audio_t audio{};                     // samples: audio_tensor (not a reference of its own)
    int32_t fps = 0;
    std::mutex lock;                        // guards the video view below
    vx::api::TensorRef video_tensor;        // built by the first vx_result_get_video
    vx_video_t video{};                     // frames: video_tensor
};

namespace vx {

// Moves an internal image result into a new result object in *out; takes over
// `internal` in every case. The pixels move into the handles without a copy.
// False (with *out null) without an output or an internal result; an
// allocation failure frees both sides and propagates.
bool make_image_result(ImageGenerationResult* internal, vx_result** out);
// The same from a heap array of `count` images and their documents (the
// upscaler and detailer outputs); takes over the array and its pixels.
bool make_image_result(Image* images, int32_t count, const std::vector<nlohmann::json>& infos, vx_result** out);
// Moves an internal video result into a new result object; takes over
// `internal` in every case. Frames and sound move without a copy.
bool make_video_result(VideoGenerationResult* internal, vx_result** out);

} // namespace vx
