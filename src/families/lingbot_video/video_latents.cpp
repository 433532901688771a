// The LingBot Video latents of the video road (see video_latents.h). Its
// latents are Wan's: the start frames are written as Wan's TI2V writes them.
#include "families/lingbot_video/video_latents.h"

#include "families/wan/video_latents.h"

namespace LingBotVideo {

bool prepare_video_latents(vx::VideoLatentServices& services, const vx::VideoConfig&,
                           vx::VideoLatentRequest& request, const RefImageParams&, const vx::VideoFrameImages& images,
                           vx::ImageGenerationLatents& latents) {
    if (images.start.empty()) {
        return true;
    }
    return WAN::prepare_start_frames(services, "LingBot Video IMG2VID", true, request, images, latents);
}

} // namespace LingBotVideo
