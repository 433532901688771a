// The model families with the versions each registers, in list order, and the
// builder of its records.
#pragma once

#include <vector>

#include "families/model_families.h"

// Each record ties the name of a family's definitions function to the function itself, to the
// builder of that family's runners and to the version ids the family registers. The table below
// fills the records by position, so the order of the fields is part of its format and a new field
// means touching each row.
struct ModelFamily {
    // Spelled exactly like the function in the next field; the compiler doesn't compare the two,
    // so a rename has to change both.
    const char* function_name;
    ModelFamilyFn definitions;
    BuildCoreRunnersFn build;
    // Plain integers in the order written, which need not be ascending: the Flux row ends 20, 58,
    // 38. Sorting them would lose that order.
    std::vector<int> ids;
};

inline const std::vector<ModelFamily>& model_families() {
    // Built once, on the first call, and shared by all the sources that include this header, since
    // the function is inline. Across the rows each id from 0 to 60 appears exactly once, so a new
    // version needs an unused id in a single row.
    static const std::vector<ModelFamily> families = {
        {"fibo2_definitions", fibo2_definitions, build_fibo2, {57}},
        {"sd3_definitions", sd3_definitions, build_sd3, {15}},
        {"pid_definitions", pid_definitions, build_pid, {43}},
        {"ideogram4_definitions", ideogram4_definitions, build_ideogram4, {44}},
        {"krea2_definitions", krea2_definitions, build_krea2, {46}},
        {"flux_definitions", flux_definitions, build_flux, {16, 17, 18, 19, 20, 58, 38}},
        {"flux3_definitions", flux3_definitions, build_flux3, {55}},
        {"flux2_definitions", flux2_definitions, build_flux2, {31, 32, 45}},
        {"ltxav_definitions", ltxav_definitions, build_ltxav, {33}},
        {"minimax_h3_definitions", minimax_h3_definitions, build_minimax_h3, {34, 60, 59}},
        {"hunyuan_video_definitions", hunyuan_video_definitions, build_hunyuan_video, {29}},
        {"wan_definitions", wan_definitions, build_wan, {21, 22, 23, 24}},
        {"lingbot_video_definitions", lingbot_video_definitions, build_lingbot_video, {25}},
        {"qwen_image_definitions", qwen_image_definitions, build_qwen_image, {26, 27, 28}},
        {"pixart_definitions", pixart_definitions, build_pixart, {51}},
        {"mage_flow_definitions", mage_flow_definitions, build_mage_flow, {47}},
        {"longcat_definitions", longcat_definitions, build_longcat, {42}},
        {"hidream_o1_definitions", hidream_o1_definitions, build_hidream_o1, {35}},
        {"minit2i_definitions", minit2i_definitions, build_minit2i, {41}},
        {"sensenova_u1_definitions", sensenova_u1_definitions, build_sensenova_u1, {48}},
        {"anima_definitions", anima_definitions, build_anima, {30}},
        {"ming_image_definitions", ming_image_definitions, build_ming_image, {52}},
        {"z_image_definitions", z_image_definitions, build_z_image, {36}},
        {"z_image_l2p_definitions", z_image_l2p_definitions, build_z_image_l2p, {53}},
        {"llada_image_definitions", llada_image_definitions, build_llada_image, {49}},
        {"boogu_image_definitions", boogu_image_definitions, build_boogu_image, {37}},
        {"ernie_image_definitions", ernie_image_definitions, build_ernie_image, {39}},
        {"lens_definitions", lens_definitions, build_lens, {40}},
        {"iris_definitions", iris_definitions, build_iris, {54}},
        {"sd_definitions", sd_definitions, build_sd, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 50}},
        {"moss_image_definitions", moss_image_definitions, build_moss_image, {56}},
    };
    return families;
}
