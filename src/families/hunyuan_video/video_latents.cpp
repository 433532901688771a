// The Hunyuan Video latents of the video road (see video_latents.h).
#include "families/hunyuan_video/video_latents.h"

#include <utility>

#include "core/log.h"
#include "core/media/video_frames.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"

namespace HunyuanVideo {

using vx::Tensor;
using vx::frames::as_one_frame;
using vx::frames::as_video_latent;
using vx::frames::elapsed_ms;
using vx::frames::fill_frames;
using vx::frames::same_cells_and_channels;
using vx::frames::write_frames;

bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig&,
                           vx::VideoLatentRequest& request, const RefImageParams&,
                           const vx::VideoFrameImages& in, vx::ImageGenerationLatents& latents) {
    // With neither image the call succeeds and leaves `latents` untouched, so true does not mean
    // that a `concat_latent` was made.
    if (in.start.empty() && in.end.empty()) {
        return true;
    }
    const int64_t t0 = ggml_time_ms();
    LOG_INFO("Hunyuan Video IMG2VID");
    Tensor<float> cond   = services.video_init_latent(request.width, request.height, request.video_frames);
    const int64_t frames = cond.shape()[2];
    Tensor<float> mask({cond.shape()[0], cond.shape()[1], frames, 1, 1});
    // The name serves the error lines only; the pointer also tells the loop below which end of the
    // video an image belongs to.
    const std::pair<const Tensor<float>*, const char*> images[] = {{&in.start, "start"}, {&in.end, "end"}};
    for (const auto& [image, name] : images) {
        if (image->empty()) {
            continue;
        }
        const Tensor<float> latent = as_video_latent(services.encode_first_stage(as_one_frame(*image)));
        if (latent.empty()) {
            LOG_ERROR("failed to encode Hunyuan Video %s conditioning frame", name);
            return false;
        }
        // The check comes before the write because the frame is copied cell for cell into `cond`,
        // so width, height and channels must agree and there must be a frame to take.
        if (!same_cells_and_channels(latent, cond) || latent.shape()[2] < 1) {
            LOG_ERROR("invalid Hunyuan Video %s conditioning latent shape", name);
            return false;
        }
        // With 9 latent frames the start image goes to frame 0 and the end image to frame 8. With
        // a single latent frame both go to 0, and the end image is written last.
        const int64_t at = image == &in.start ? 0 : frames - 1;
        write_frames(cond, latent, at, 1);
        fill_frames(mask, at, 1, 1.0f);
    }
    // Axis 3 holds the channels, so the one-channel mask follows the latent's own: 16 latent
    // channels would become 17.
    latents.concat_latent = vx::ops::concat(cond, mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", elapsed_ms(t0));
    return true;
}

} // namespace HunyuanVideo
