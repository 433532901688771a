// The packed latent of the video families that generate sound (see audio_video_packing.h).
#include "core/tensor/audio_video_packing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "ggml.h"

namespace vx {

namespace {

// Cells of one channel of a video latent: w x h x frames.
int64_t channel_cells(const Tensor<float>& latent) {
    // Reads only dimensions 0 to 2, so the channel count and a fifth dimension never enter the
    // result. One zero extent makes it 0.
    return latent.shape()[0] * latent.shape()[1] * latent.shape()[2];
}

// Extra channels that hold `values` behind a latent of `cells` cells a channel.
int64_t extra_channels(int64_t values, int64_t cells) { return (values + cells - 1) / cells; }

} // namespace

// Works as two flat copies: dimension 0 is fastest and channels are dimension 3, so adding
// channels at the end only lengthens the buffer. For a 4 x 4 x 2 video latent (32 cells) and 70
// audio values, (70 + 31) / 32 gives 3 extra channels: 96 places, of which the last 26 stay zero.
Tensor<float> pack_audio_and_video_latents(const Tensor<float>& video_latent,
                                           const Tensor<float>& audio_latent) {
    if (audio_latent.empty()) {
        return video_latent;
    }
    GGML_ASSERT(video_latent.dim() == 4 || video_latent.dim() == 5);
    GGML_ASSERT(audio_latent.dim() == 3 || audio_latent.dim() == 4);
    // With more than one item in dimension 4, the end of the buffer would no longer be the end of
    // the first item's channels, and the flat append below would be wrong.
    if (video_latent.dim() == 5) {
        GGML_ASSERT(video_latent.shape()[4] == 1);
    }
    if (audio_latent.dim() == 4) {
        GGML_ASSERT(audio_latent.shape()[3] == 1);
    }
    const int64_t cells = channel_cells(video_latent);
    // The cell count is the divisor in extra_channels.
    GGML_ASSERT(cells > 0);
    TensorShape shape = video_latent.shape();
    shape[3] += extra_channels(audio_latent.numel(), cells);
    Tensor<float> packed(shape); // zeros behind the audio values
    float* out = packed.values().data();
    std::copy(video_latent.values().begin(), video_latent.values().end(), out);
    // The audio begins at cells * video channels, the same offset unpack_audio_values computes as
    // its start.
    std::copy(audio_latent.values().begin(), audio_latent.values().end(), out + video_latent.numel());
    return packed;
}

Tensor<float> pack_audio_and_video_denoise_mask(const Tensor<float>& video_mask,
                                                const Tensor<float>& video_latent,
                                                const Tensor<float>& audio_latent) {
    if (video_mask.empty() || audio_latent.empty()) {
        return video_mask;
    }
    GGML_ASSERT(video_latent.dim() == 4 || video_latent.dim() == 5);
    GGML_ASSERT(audio_latent.dim() == 3 || audio_latent.dim() == 4);
    GGML_ASSERT(video_mask.dim() == video_latent.dim());
    const int64_t width    = video_latent.shape()[0];
    const int64_t height   = video_latent.shape()[1];
    const int64_t frames   = video_latent.shape()[2];
    const int64_t video_ch = video_latent.shape()[3];
    GGML_ASSERT(video_mask.shape()[0] == width);
    GGML_ASSERT(video_mask.shape()[1] == height);
    GGML_ASSERT(video_mask.shape()[2] == frames);
    if (video_latent.dim() == 5) {
        GGML_ASSERT(video_mask.shape()[4] == video_latent.shape()[4]);
    }
    const int64_t cells   = width * height * frames;
    const int64_t extra   = extra_channels(audio_latent.numel(), cells);
    const int64_t mask_ch = video_mask.shape()[3];
    // Tested before the channel assert below, which would otherwise reject a mask that is already
    // packed.
    if (mask_ch == video_ch + extra) {
        return video_mask;
    }
    GGML_ASSERT(mask_ch == 1 || mask_ch == video_ch);

    const int64_t batch   = video_mask.dim() == 5 ? video_mask.shape()[4] : 1;
    TensorShape shape = video_mask.shape();
    shape[3]              = video_ch + extra;
    // Only the video channels are overwritten below, so the extra channels keep the 1.0 of this
    // fill.
    Tensor<float> packed = Tensor<float>::full(shape, 1.0f);
    const float* src         = video_mask.values().data();
    float* dst               = packed.values().data();
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t c = 0; c < video_ch; ++c) {
            // A one-channel mask reads the same plane for every c, while a full mask reads plane
            // c. Source and destination step by different channel counts per batch item: mask_ch
            // on the left, shape[3] on the right.
            const float* plane = src + (b * mask_ch + (mask_ch == 1 ? 0 : c)) * cells;
            std::copy(plane, plane + cells, dst + (b * shape[3] + c) * cells);
        }
    }
    return packed;
}

Tensor<float> unpack_audio_values(const Tensor<float>& packed, int32_t steps, int32_t video_channels,
                                  int64_t per_step, TensorShape shape) {
    if (steps <= 0 || packed.empty()) {
        return {};
    }
    GGML_ASSERT(packed.dim() == 4 || packed.dim() == 5);
    const int64_t channels = packed.shape()[3];
    if (video_channels < 0 || channels <= video_channels) {
        return {};
    }
    const int64_t cells  = channel_cells(packed);
    const int64_t start  = cells * video_channels;
    const int64_t needed = static_cast<int64_t>(steps) * per_step;
    // The first test keeps the read inside the extra channels of the first batch item. 5 steps of
    // 14 values need 70, which 3 extra channels of 32 cells (96) can hold; the padding after them
    // is not read.
    if ((channels - video_channels) * cells < needed || start + needed > packed.numel()) {
        return {};
    }
    const float* src = packed.values().data() + start;
    // The Tensor constructor raises if the extents of `shape` do not multiply to `needed`.
    return Tensor<float>(std::move(shape), std::vector<float>(src, src + needed));
}

SplitLatent split_packed_latent(const Tensor<float>& latent, int32_t audio_latent_steps, int32_t video_channels,
                                UnpackAudioFn unpack) {
    SplitLatent out;
    if (latent.dim() < 4 || latent.shape()[3] <= video_channels) {
        out.video = latent;
        return out;
    }
    // Set before the audio is read, so `packed` stays true when `audio` comes back empty. A caller
    // has to test `audio` itself.
    out.packed = true;
    out.video  = ops::slice(latent, 3, 0, video_channels);
    if (unpack != nullptr) {
        out.audio = unpack(latent, audio_latent_steps, video_channels);
    }
    return out;
}

} // namespace vx
