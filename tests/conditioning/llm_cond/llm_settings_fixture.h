// The settings each family's builder hands the LLM conditioner, by version,
// for the tests that build the conditioner or compose a template without a
// model file. A version without an LLM conditioner gets settings without a
// template on the default architecture.
#pragma once

#include "conditioning/boogu_image/boogu_image_llm_settings.h"
#include "conditioning/ernie_image/ernie_image_llm_settings.h"
#include "conditioning/fibo2/fibo2_conditioner.h"
#include "conditioning/flux/ovis_image_llm_settings.h"
#include "conditioning/flux2/flux2_llm_settings.h"
#include "conditioning/flux3/flux3_llm_settings.h"
#include "conditioning/hunyuan_video/hunyuan_video_llm_settings.h"
#include "conditioning/ideogram4/ideogram4_llm_settings.h"
#include "conditioning/iris/iris_llm_settings.h"
#include "conditioning/krea2/krea2_llm_settings.h"
#include "conditioning/lens/lens_llm_settings.h"
#include "conditioning/lingbot_video/lingbot_video_llm_settings.h"
#include "conditioning/llm_conditioner.h"
#include "conditioning/longcat/longcat_llm_settings.h"
#include "conditioning/mage_flow/mage_flow_llm_settings.h"
#include "conditioning/minimax_h3/minimax_h3_llm_settings.h"
#include "conditioning/moss_image/moss_image_llm_settings.h"
#include "conditioning/pid/pid_llm_settings.h"
#include "conditioning/qwen_image/qwen_image_llm_settings.h"
#include "conditioning/z_image/z_image_llm_settings.h"

namespace vx_test {

// Maps a model version to the settings its family's own function produces, so a test can build a
// conditioner or inspect a template from the version alone. Versions of one family share a call
// but still hand over their version, because the result can differ within the group. The record is
// returned by value; the construction tests pass it straight to LLMEmbedder or read its
// architecture and fixed start pieces.
inline LLMConditionerSettings llm_settings(VXVersion version) {
    switch (version) {
        case VERSION_LINGBOT_VIDEO:
            return LingBotVideo::llm_conditioner_settings(version);
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        // Grouped with the other two although its encoder differs: the construction tests expect
        // Qwen3-VL here and Qwen2.5-VL for its neighbours, so the function has to look at the
        // version.
        case VERSION_QWEN_IMAGE_2_1:
            return QwenImage::llm_conditioner_settings(version);
        case VERSION_MAGE_FLOW:
            return MageFlow::llm_conditioner_settings(version);
        case VERSION_HUNYUAN_VIDEO:
            return HunyuanVideo::llm_conditioner_settings(version);
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        // This group spans three architectures in the construction tests: Mistral Small for the
        // first version, Qwen3 for the second and Qwen3-VL for this one.
        case VERSION_SEFI_IMAGE:
            return Flux2::llm_conditioner_settings(version);
        case VERSION_ZODURUV_U3:
        case VERSION_R_E3_RAVAV:
        case VERSION_RORORUV_A3_VEDID:
            return MiniMaxH3::llm_conditioner_settings(version);
        case VERSION_Z_IMAGE:
        case VERSION_Z_IMAGE_L2P:
            return ZImage::llm_conditioner_settings(version);
        case VERSION_BOOGU_IMAGE:
            return BooguImage::llm_conditioner_settings(version);
        case VERSION_OVIS_IMAGE:
            return Flux::ovis_image_llm_conditioner_settings(version);
        case VERSION_ERNIE_IMAGE:
            return ErnieImage::llm_conditioner_settings(version);
        case VERSION_LENS:
            return Lens::llm_conditioner_settings(version);
        case VERSION_LONGCAT_IMAGE:
            return LongCat::llm_conditioner_settings(version);
        case VERSION_PID:
            return Pid::llm_conditioner_settings(version);
        case VERSION_IDEOGRAM4:
            return Ideogram4::llm_conditioner_settings(version);
        case VERSION_KREA2:
            return Krea2::llm_conditioner_settings(version);
        case VERSION_IRIS_3B:
            return Iris::llm_conditioner_settings(version);
        case VERSION_FLUX3_IMAGE_KLEIN:
            return Flux3::llm_conditioner_settings(version);
        case VERSION_MOSS_IMAGE:
            return MOSSImage::llm_conditioner_settings(version);
        case VERSION_FIBO2:
            // The settings come from a static function of the conditioner class that takes no
            // version, so this case must stay limited to a single version.
            return Fibo2Conditioner::llm_settings();
        // Because of this default, a new version without a case compiles without a missing-case
        // warning and gets Qwen2.5-VL settings. VERSION_SD1 takes this route in PerVersionSetup.
        default:
            return LLMConditionerSettings(version, LLM::LLMArch::QWEN2_5_VL);
    }
}

} // namespace vx_test
