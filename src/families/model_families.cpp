#include "families/model_families.h"

#include <stdexcept>

#include "core/log.h"

const std::vector<ModelFamilyFn>& registered_model_families() {
    static const std::vector<ModelFamilyFn> families = {
        fibo2_definitions,        sd3_definitions,         pid_definitions,          ideogram4_definitions,
        krea2_definitions,        flux_definitions,        flux3_definitions,        flux2_definitions,
        ltxav_definitions,        minimax_h3_definitions,  hunyuan_video_definitions, wan_definitions,
        lingbot_video_definitions, qwen_image_definitions, pixart_definitions,       mage_flow_definitions,
        longcat_definitions,      hidream_o1_definitions,  minit2i_definitions,      sensenova_u1_definitions,
        anima_definitions,        ming_image_definitions,  z_image_definitions,      z_image_l2p_definitions,
        llada_image_definitions,  boogu_image_definitions, ernie_image_definitions,  lens_definitions,
        iris_definitions,         sd_definitions,          moss_image_definitions,
    };
    return families;
}
