// The values of the 61 registry records: equal to rows written out here and
// consistent with the facts stated about the versions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "registry/model_registry.h"

namespace {

struct TableRow {
    int id;
    const char* name;
    bool is_dit, is_video, is_inpaint, is_unet_edit, is_control;
    int vae_kind;
    bool video_tiny_autoencoder, pixel_space, vae_format_override;
    prediction_t prediction;
    float flow_shift;
    sample_method_t sample_method;
    scheduler_t scheduler;
    bool detect_sd2_v_prediction;
    int down_factor, latent_channels, image_channels;
    const char* preset;
};

// Every record's values, written out here apart from the table file the
// registry is built from, so that a wrong value in that file shows.
// id, name, is_dit, is_video, is_inpaint, is_unet_edit, is_control, vae_kind,
// video_tiny_autoencoder, pixel_space, vae_format_override, prediction,
// flow shift, sample method, scheduler, detect_sd2_v_prediction, down factor,
// latent channels, image channels, reference-image preset.
const std::vector<TableRow>& table_rows() {
    constexpr float kNone = INFINITY;
    // clang-format off
    static const std::vector<TableRow> rows = {
        { 0, "SD 1.x", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        { 1, "SD 1.x Inpaint", 0, 0, 1, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        { 2, "Instruct-Pix2Pix", 0, 0, 0, 1, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        { 3, "SD 1.x Tiny UNet", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        { 4, "SD 2.x", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 1, 8, 4, 3, "default"},
        { 5, "SD 2.x Inpaint", 0, 0, 1, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 1, 8, 4, 3, "default"},
        { 6, "SD 2.x Tiny UNet", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 1, 8, 4, 3, "default"},
        { 7, "SDXS (512-DS)", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        { 8, "SDXS (09)", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 1, 8, 4, 3, "default"},
        { 9, "SDXL", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        {10, "SDXL Inpaint", 0, 0, 1, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        {11, "SDXL Instruct-Pix2Pix", 0, 0, 0, 1, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        {12, "SDXL (Vega)", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        {13, "SDXL (SSD1B)", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        {14, "SVD", 0, 1, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        {15, "SD3.x", 1, 0, 0, 0, 0, 0, 0, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 3, "default"},
        {16, "Flux", 1, 0, 0, 0, 0, 1, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 16, 3, "flux_kontext"},
        {17, "Flux Fill", 1, 0, 1, 0, 0, 1, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 16, 3, "flux_kontext"},
        {18, "Flux Control", 1, 0, 0, 0, 1, 1, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 16, 3, "flux_kontext"},
        {19, "Flex.2", 1, 0, 1, 0, 1, 1, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 16, 3, "flux_kontext"},
        {20, "Chroma Radiance", 1, 0, 0, 0, 0, 1, 0, 1, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 3, 3, "flux_kontext"},
        {21, "Wan 2.x", 1, 1, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 5.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 16, 3, "default"},
        {22, "Wan 2.2 I2V", 1, 1, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 5.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 16, 3, "default"},
        {23, "Wan 2.2 TI2V", 1, 1, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 5.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 48, 3, "default"},
        {24, "Wan 2.2 S2V", 1, 1, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 5.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 16, 3, "default"},
        {25, "LingBot Video", 1, 1, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 16, 3, "default"},
        {26, "Qwen Image", 1, 0, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 3, "qwen"},
        {27, "Qwen Image Layered", 1, 0, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 4, "qwen_layered"},
        {28, "Qwen Image 2.1", 1, 0, 0, 0, 0, 3, 0, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 2, 64, 4, "qwen"},
        {29, "Hunyuan Video", 1, 1, 0, 0, 0, 4, 1, 0, 0, SD3_FLOW_PRED, 7.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 32, 3, "default"},
        {30, "Anima", 1, 0, 0, 0, 0, 3, 1, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 3, "cosmos_reference"},
        {31, "Flux.2", 1, 0, 0, 0, 0, 2, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX2_SCHEDULER, 0, 1, 128, 3, "flux2"},
        {32, "Flux.2 klein", 1, 0, 0, 0, 0, 2, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX2_SCHEDULER, 0, 1, 128, 3, "flux2"},
        {33, "LTXAV", 1, 1, 0, 0, 0, 5, 1, 0, 0, FLUX_FLOW_PRED, 2.37f, EULER_SAMPLE_METHOD, LTX2_SCHEDULER, 0, 1, 128, 3, "default"},
        {34, "ZoduRuv-U3", 1, 1, 0, 0, 0, 6, 1, 0, 0, H3_AV_FLOW_PRED, 12.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 24, 3, "default"},
        {35, "HiDream O1", 1, 0, 0, 0, 0, 0, 0, 1, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 3, 3, "default"},
        {36, "Z-Image", 1, 0, 0, 0, 0, 1, 0, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 3, "default"},
        {37, "Boogu Image", 1, 0, 0, 0, 0, 1, 0, 0, 0, SD3_FLOW_PRED, 3.16f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 3, "z_image_omni"},
        {38, "Ovis Image", 1, 0, 0, 0, 0, 1, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 16, 3, "flux_kontext"},
        {39, "Ernie Image", 1, 0, 0, 0, 0, 2, 0, 0, 0, SD3_FLOW_PRED, 4.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 128, 3, "default"},
        {40, "Lens", 1, 0, 0, 0, 0, 2, 0, 0, 0, FLUX_FLOW_PRED, 1.83f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 128, 3, "default"},
        {41, "MiniT2I", 1, 0, 0, 0, 0, 0, 0, 1, 0, MINIT2I_FLOW_PRED, kNone, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 3, 3, "default"},
        {42, "Longcat-Image", 1, 0, 0, 0, 0, 1, 0, 0, 0, FLUX_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 3, "longcat"},
        {43, "PiD", 1, 0, 0, 0, 0, 0, 0, 0, 1, SD3_FLOW_PRED, 1.5f, LCM_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 3, 3, "default"},
        {44, "Ideogram 4", 1, 0, 0, 0, 0, 2, 0, 0, 0, SD3_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, LOGIT_NORMAL_SCHEDULER, 0, 1, 128, 3, "default"},
        {45, "SeFi-Image", 1, 0, 0, 0, 0, 2, 0, 0, 0, SEFI_FLOW_PRED, kNone, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 144, 3, "flux2"},
        {46, "Krea2", 1, 0, 0, 0, 0, 3, 1, 0, 0, FLUX_FLOW_PRED, 1.15f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 16, 3, "krea2_pelmar_edit"},
        {47, "Mage Flow", 1, 0, 0, 0, 0, 7, 0, 0, 0, SD3_FLOW_PRED, 6.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 128, 3, "mage_flow"},
        {48, "SenseNova U1.5", 1, 0, 0, 0, 0, 0, 0, 1, 0, SENSENOVA_U1_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 32, 3, 3, "default"},
        {49, "LLaDA-Image", 1, 0, 0, 0, 0, 2, 0, 0, 0, SD3_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, LLADA_IMAGE_SCHEDULER, 0, 1, 128, 3, "llada_image"},
        {50, "ESRGAN", 0, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 8, 4, 3, "default"},
        {51, "PixArt", 1, 0, 0, 0, 0, 0, 0, 0, 0, EPS_PRED, kNone, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 4, 3, "default"},
        {52, "Ming-Image", 1, 0, 0, 0, 0, 3, 1, 0, 0, MING_IMAGE_FLOW_PRED, kNone, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 16, 4, "default"},
        {53, "Z-Image L2P", 1, 0, 0, 0, 0, 0, 0, 1, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 16, 3, 3, "default"},
        {54, "Iris-3B", 1, 0, 0, 0, 0, 0, 0, 1, 0, SD3_FLOW_PRED, 4.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 16, 3, 3, "default"},
        {55, "Flux.3 Image Klein", 1, 0, 0, 0, 0, 2, 0, 0, 0, FLUX3_FLOW_PRED, 6.93f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 128, 3, "flux2"},
        {56, "MOSS-Image", 1, 0, 0, 0, 0, 2, 0, 0, 0, SD3_FLOW_PRED, 5.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 1, 128, 3, "default"},
        {57, "Fibo-2.0", 1, 0, 0, 0, 0, 2, 0, 0, 0, SD3_FLOW_PRED, 3.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 128, 3, "fibo2"},
        {58, "Chroma", 1, 0, 0, 0, 0, 1, 0, 0, 0, FLUX_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, FLUX_SCHEDULER, 0, 1, 16, 3, "flux_kontext"},
        {59, "R-E3-Ravav", 1, 0, 0, 0, 0, 6, 1, 0, 0, H3_AV_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 24, 3, "qwen"},
        {60, "RoroRuv-A3-Vedid", 1, 0, 0, 0, 0, 6, 1, 0, 0, H3_AV_FLOW_PRED, 1.0f, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER, 0, 2, 24, 3, "qwen"},
    };
    // clang-format on
    return rows;
}

const ModelDefinition& record(int id) { return *find_model_definition((VXVersion)id); }

// Ids whose record satisfies the predicate.
template <typename Predicate>
std::set<int> ids_where(Predicate predicate) {
    std::set<int> ids;
    for (int id = 0; id < VERSION_COUNT; id++) {
        if (predicate(record(id))) {
            ids.insert(id);
        }
    }
    return ids;
}

std::set<int> id_range(int first, int last) {
    std::set<int> ids;
    for (int id = first; id <= last; id++) {
        ids.insert(id);
    }
    return ids;
}

std::set<int> joined(std::set<int> a, const std::set<int>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

} // namespace

TEST(ModelVersionTable, RecordsEqualTheTable) {
    ASSERT_EQ(table_rows().size(), (size_t)VERSION_COUNT);
    for (const TableRow& row : table_rows()) {
        const ModelDefinition* d = find_model_definition((VXVersion)row.id);
        ASSERT_NE(d, nullptr) << row.id;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(d->version, row.id);
        EXPECT_STREQ(d->name, row.name);
        EXPECT_EQ(d->traits.is_dit, row.is_dit);
        EXPECT_EQ(d->traits.is_video, row.is_video);
        EXPECT_EQ(d->traits.is_inpaint, row.is_inpaint);
        EXPECT_EQ(d->traits.is_unet_edit, row.is_unet_edit);
        EXPECT_EQ(d->traits.is_control, row.is_control);
        EXPECT_EQ(d->traits.vae_kind, row.vae_kind);
        EXPECT_EQ(d->traits.video_tiny_autoencoder, row.video_tiny_autoencoder);
        EXPECT_EQ(d->traits.pixel_space, row.pixel_space);
        EXPECT_EQ(d->traits.vae_format_override, row.vae_format_override);
        EXPECT_EQ(d->default_prediction, row.prediction);
        EXPECT_EQ(d->default_flow_shift, row.flow_shift);
        EXPECT_EQ(d->default_sample_method, row.sample_method);
        EXPECT_EQ(d->default_scheduler, row.scheduler);
        EXPECT_EQ(d->detect_sd2_v_prediction, row.detect_sd2_v_prediction);
        EXPECT_EQ(d->diffusion_model_down_factor, row.down_factor);
        EXPECT_EQ(d->latent_channels, row.latent_channels);
        EXPECT_EQ(d->image_channels, row.image_channels);
        EXPECT_STREQ(d->default_ref_image_preset, row.preset);
    }
}

TEST(ModelVersionTable, StatedFactsAboutTheVersions) {
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return !d.traits.is_dit; }),
              joined(id_range(0, 14), {50}));
    // 59 and 60 are the image variants of the ZoduRuv-U3 family.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.is_video; }),
              joined(id_range(21, 25), {14, 29, 33, 34}));
    const std::set<int> pixel_space = {20, 35, 41, 48, 53, 54};
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.pixel_space; }), pixel_space);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.latent_channels == 3; }),
              joined(pixel_space, {43}));
    EXPECT_TRUE(record(43).traits.vae_format_override);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.image_channels == 4; }),
              (std::set<int>{27, 28, 52}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.image_channels != 3 && d.image_channels != 4; }),
              std::set<int>{});
    for (int wan = 21; wan <= 24; wan++) {
        EXPECT_EQ(record(wan).latent_channels, wan == 23 ? 48 : 16) << wan;
    }
    EXPECT_EQ(record(45).latent_channels, 144);

    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return std::isinf(d.default_flow_shift); }),
              joined(id_range(0, 14), {41, 45, 50, 51, 52}));
    for (int id = 0; id < VERSION_COUNT; id++) {
        const float shift = record(id).default_flow_shift;
        EXPECT_TRUE(std::isinf(shift) ? shift > 0 : shift > 0 && std::isfinite(shift)) << id;
    }
    EXPECT_EQ(record(33).default_flow_shift, 2.37f);
    EXPECT_EQ(record(37).default_flow_shift, 3.16f);
    EXPECT_EQ(record(40).default_flow_shift, 1.83f);
    EXPECT_EQ(record(46).default_flow_shift, 1.15f);
    EXPECT_EQ(record(55).default_flow_shift, 6.93f);

    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.default_sample_method == LCM_SAMPLE_METHOD; }),
              std::set<int>{43});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.default_sample_method == EULER_A_SAMPLE_METHOD; }),
              joined(id_range(0, 14), {50}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) {
                  return d.default_sample_method != EULER_SAMPLE_METHOD &&
                         d.default_sample_method != EULER_A_SAMPLE_METHOD &&
                         d.default_sample_method != LCM_SAMPLE_METHOD;
              }),
              std::set<int>{});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.detect_sd2_v_prediction; }),
              (std::set<int>{4, 5, 6, 8}));

    // Every enumeration value and trait lies in its range.
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition& d = record(id);
        EXPECT_LT((unsigned)d.default_prediction, (unsigned)PREDICTION_COUNT) << id;
        EXPECT_LT((unsigned)d.default_scheduler, (unsigned)SCHEDULER_COUNT) << id;
        EXPECT_LE((unsigned)d.traits.vae_kind, 7u) << id;
        EXPECT_GE(d.diffusion_model_down_factor, 1) << id;
    }
}
