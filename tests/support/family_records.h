// The family records of the diffusion networks by number, so that a test's
// table names the record an evaluation carries with a small number: 0 none,
// 1 UNet, 2 skip layers, 3 Flux, 4 Flux.3, 5 Anima, 6 Qwen Image 2.1, 7 Wan,
// 8 HiDream O1, 9 LTX audio-video, 10 ZoduRuv-U3, 11 MiniT2I, 12 SenseNova U1,
// 13 Hunyuan Video, 14 LLaDA-Image, 15 Ming-Image, 16 Z-Image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/diffusion/anima/anima_extra.h"
#include "model/diffusion/flux/flux_extra.h"
#include "model/diffusion/flux3/flux3_extra.h"
#include "model/diffusion/hidream_o1/hidream_o1_extra.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_extra.h"
#include "model/diffusion/llada_image/llada_image_extra.h"
#include "model/diffusion/ltxav/ltxav_extra.h"
#include "model/diffusion/ming_image/ming_image_extra.h"
#include "model/diffusion/minimax_h3/minimax_h3_extra.h"
#include "model/diffusion/minit2i/minit2i_extra.h"
#include "model/diffusion/model_extras.h"
#include "model/diffusion/model_params.h"
#include "model/diffusion/qwen_image/qwen_image_2_1_extra.h"
#include "model/diffusion/sensenova_u1/sensenova_u1_extra.h"
#include "model/diffusion/sd/unet_extra.h"
#include "model/diffusion/wan/wan_extra.h"
#include "model/diffusion/z_image/z_image_extra.h"

namespace vx_test {

// The record's number; -1 for a kind this list does not hold.
inline int32_t family_record_number(const DiffusionExtraKind* kind) {
    static const DiffusionExtraKind* const kinds[] = {
        nullptr,
        &diffusion_extra_kind<UNetExtra>,
        &diffusion_extra_kind<SkipLayerExtra>,
        &diffusion_extra_kind<FluxExtra>,
        &diffusion_extra_kind<Flux3Extra>,
        &diffusion_extra_kind<AnimaExtra>,
        &diffusion_extra_kind<QwenImage21Extra>,
        &diffusion_extra_kind<WanExtra>,
        &diffusion_extra_kind<HiDreamO1Extra>,
        &diffusion_extra_kind<LTXAVExtra>,
        &diffusion_extra_kind<MiniMaxH3Extra>,
        &diffusion_extra_kind<MiniT2IExtra>,
        &diffusion_extra_kind<SenseNovaU1Extra>,
        &diffusion_extra_kind<HunyuanVideoExtra>,
        &diffusion_extra_kind<LLaDAImageExtra>,
        &diffusion_extra_kind<MingImageExtra>,
        &diffusion_extra_kind<ZImageExtra>,
    };
    for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
        if (kinds[i] == kind) {
            return (int32_t)i;
        }
    }
    return -1;
}

// The number of the params' current record (0: none).
inline int32_t family_record_number(const DiffusionParams& params) {
    return family_record_number(params.extra.kind());
}

} // namespace vx_test
