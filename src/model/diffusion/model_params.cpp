#include "model/diffusion/model_params.h"

static_assert(std::variant_size_v<DiffusionExtra> == 17, "no record and sixteen family records");
static_assert(diffusion_extra_index_of<std::monostate> == 0);
static_assert(diffusion_extra_index_of<UNetExtra> == 1);
static_assert(diffusion_extra_index_of<ZImageExtra> == 16);

int32_t diffusion_extra_index(VXVersion version) {
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_512_DS:
        case VERSION_SDXS_09:
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
        case VERSION_SVD: // the UNet runner needs its record, frame count included
            return diffusion_extra_index_of<UNetExtra>;
        case VERSION_SD3:
        case VERSION_MOSS_IMAGE:
            return diffusion_extra_index_of<SkipLayerExtra>;
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_SEFI_IMAGE:
        case VERSION_CHROMA:
            return diffusion_extra_index_of<FluxExtra>;
        case VERSION_FLUX3_IMAGE_KLEIN:
            return diffusion_extra_index_of<Flux3Extra>;
        case VERSION_ANIMA:
            return diffusion_extra_index_of<AnimaExtra>;
        case VERSION_QWEN_IMAGE_2_1:
            return diffusion_extra_index_of<QwenImage21Extra>;
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
            return diffusion_extra_index_of<WanExtra>;
        case VERSION_HIDREAM_O1:
            return diffusion_extra_index_of<HiDreamO1Extra>;
        case VERSION_LTXAV:
            return diffusion_extra_index_of<LTXAVExtra>;
        case VERSION_ZODURUV_U3:
        case VERSION_R_E3_RAVAV:
        case VERSION_RORORUV_A3_VEDID:
            return diffusion_extra_index_of<MiniMaxH3Extra>;
        case VERSION_MINIT2I:
            return diffusion_extra_index_of<MiniT2IExtra>;
        case VERSION_SENSENOVA_U1_5:
            return diffusion_extra_index_of<SenseNovaU1Extra>;
        case VERSION_HUNYUAN_VIDEO:
            return diffusion_extra_index_of<HunyuanVideoExtra>;
        case VERSION_LLADA_IMAGE:
            return diffusion_extra_index_of<LLaDAImageExtra>;
        case VERSION_MING_IMAGE:
            return diffusion_extra_index_of<MingImageExtra>;
        case VERSION_Z_IMAGE:
            return diffusion_extra_index_of<ZImageExtra>;
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_BOOGU_IMAGE:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_PID:
        case VERSION_IDEOGRAM4:
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW:
        case VERSION_ESRGAN:
        case VERSION_PIXART:
        case VERSION_Z_IMAGE_L2P:
        case VERSION_IRIS_3B:
        case VERSION_FIBO2:
            return 0;
        case VERSION_COUNT:
            break;
    }
    return -1;
}
