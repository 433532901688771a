// The 61 registry records: the invariants every record keeps, and the facts
// stated about the versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "families/hunyuan_video/video_latents.h"
#include "families/lingbot_video/video_latents.h"
#include "families/ltxav/video_latents.h"
#include "families/minimax_h3/video_latents.h"
#include "families/model_families.h"
#include "families/wan/tensor_names.h"
#include "families/wan/video_latents.h"
#include "registry/model_registry.h"

namespace {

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

// The channels of a version's KL autoencoder: 4 for the UNets and the
// transformers on the SD latents, 16 for the other transformers, 128 patched.
int kl_latent_channels(const ModelTraits& t) {
    return !t.is_dit || t.dit_on_sd_kl_latents ? 4 : t.patchified_kl_latents ? 128 : 16;
}

// The channels ahead of the KL autoencoder's in a version's diffusion latents.
int non_autoencoder_latent_channels(const ModelDefinition& d) {
    if (d.build_autoencoder != build_kl_autoencoder || d.traits.pixel_space()) {
        return 0;
    }
    return std::max(0, d.latent_channels - kl_latent_channels(d.traits));
}

// The latent layout of the tiny video autoencoder a version makes (the
// network's defaults for a version that makes none).
int tiny_video_latent_channels(const ModelDefinition& d) {
    return d.traits.video_tiny_autoencoder ? d.latent_channels : 16;
}
int tiny_video_patch_size(const ModelDefinition& d) {
    return d.traits.video_tiny_autoencoder ? std::max(1, d.traits.autoencoder_pixels_per_latent / 8) : 1;
}

// Its autoencoder's files are read under the Wan autoencoder's names.
bool wan_autoencoder_names(const ModelDefinition& d) {
    return d.tensor_names.first_stage_model == WAN::convert_vae_name ||
           d.tensor_names.first_stage_model == WAN::convert_nested_vae_name;
}

bool is_flow_prediction(vx_prediction_t prediction) {
    return prediction != VX_PRED_EPS && prediction != VX_PRED_V && prediction != VX_PRED_EDM_V;
}

} // namespace

TEST(ModelVersionTable, RecordsKeepTheirInvariants) {
    std::set<std::string> names;
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition& d = record(id);
        const ModelTraits& t     = d.traits;
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(names.insert(d.name).second) << "display names are unique";
        EXPECT_EQ(&version_traits((VXVersion)id), &t);

        // Every field without a default is set.
        EXPECT_NE(d.build, nullptr);
        EXPECT_NE(d.build_autoencoder, nullptr);
        EXPECT_NE(d.build_audio_autoencoder, nullptr);
        EXPECT_LT((unsigned)d.default_prediction, (unsigned)VX_PREDICTION_COUNT);
        EXPECT_LT((unsigned)d.default_sample_method, (unsigned)VX_SAMPLE_METHOD_COUNT);
        EXPECT_LT((unsigned)d.default_scheduler, (unsigned)VX_SCHEDULER_COUNT);
        EXPECT_GE(d.diffusion_model_down_factor, 1);
        EXPECT_GE(d.latent_channels, 1);
        EXPECT_TRUE(d.image_channels == 3 || d.image_channels == 4) << d.image_channels;
        EXPECT_NE(d.default_ref_image_preset, nullptr);

        // A UNet is no transformer; the motion module and the SD 2.x probe
        // belong to their UNets; the video UNet is the only video UNet.
        if (t.unet_base != UNetBase::None) {
            EXPECT_FALSE(t.is_dit);
            EXPECT_EQ(t.is_video, t.unet_base == UNetBase::SVD);
        }
        if (t.takes_motion_module) {
            EXPECT_EQ(t.unet_base, UNetBase::SD1);
        }
        EXPECT_EQ(d.denoising.probe_prediction != nullptr, t.unet_base == UNetBase::SD2);
        EXPECT_EQ(has_sdxl_label_embedding((VXVersion)id),
                  t.unet_base == UNetBase::SDXL || t.unet_base == UNetBase::SVD);
        if (t.ref_image_edit) {
            EXPECT_TRUE(t.is_dit);
        }

        // Pixel-space versions denoise RGB pixels; a preview projection reads
        // latents of its own channel count.
        if (t.pixel_space()) {
            EXPECT_EQ(d.latent_channels, 3);
            EXPECT_EQ(d.latent_projection, nullptr);
        }
        if (const LatentProjection* p = d.latent_projection) {
            EXPECT_NE(p->rgb, nullptr);
            EXPECT_NE(p->bias, nullptr);
            EXPECT_EQ(p->rows * p->patch_size * p->patch_size, d.latent_channels);
        }

        // The autoencoder traits agree with the builders; only the KL
        // autoencoder takes a scale, a shift and the configure_vae hook.
        EXPECT_EQ(wan_autoencoder_names(d), d.build_autoencoder == build_wan_autoencoder);
        // The ZoduRuv-U3 group: its own LoRA layout, autoencoders and frame grouping.
        const bool zoduruv_u3_group = d.tensor_names.lora_up_halves_swapped != nullptr;
        EXPECT_EQ(zoduruv_u3_group, d.build_autoencoder == build_minimax_h3_autoencoder);
        EXPECT_EQ(zoduruv_u3_group, d.build_audio_autoencoder == build_minimax_h3_audio_autoencoder);
        EXPECT_EQ(zoduruv_u3_group, t.latent_frame_grouping == LatentFrameGrouping::Chunks17);
        if (d.build_autoencoder != build_kl_autoencoder) {
            EXPECT_FALSE(t.patchified_kl_latents);
            EXPECT_EQ(d.autoencoder_scale_factor, 1.0f);
            EXPECT_EQ(d.autoencoder_shift_factor, 0.0f);
            EXPECT_EQ(d.configure_vae, nullptr);
        }
        EXPECT_GT(d.autoencoder_scale_factor, 0.0f);

        // The autoencoder's pixels per latent: none to cross in pixel space,
        // the 8x KL autoencoder's latents patched 2x2 in the 128-channel format.
        const int pixels = t.autoencoder_pixels_per_latent;
        EXPECT_TRUE(pixels == 1 || pixels == 8 || pixels == 16 || pixels == 32) << pixels;
        EXPECT_EQ(pixels == 1, t.pixel_space());
        if (t.patchified_kl_latents) {
            EXPECT_EQ(pixels, 16);
        }
        // A KL autoencoder's latents: 4 channels for the UNets and the
        // transformers on the SD latents, 16 for the other transformers, 128
        // patched; a version may carry channels of its own ahead of them.
        if (d.build_autoencoder == build_kl_autoencoder && !t.pixel_space() && !t.vae_format_override()) {
            const int kl = kl_latent_channels(t);
            EXPECT_EQ(d.latent_channels, kl + non_autoencoder_latent_channels(d));
        }
        if (t.dit_on_sd_kl_latents) {
            EXPECT_TRUE(t.is_dit);
        }
        if (t.raw_encoder_latents || non_autoencoder_latent_channels(d) != 0) {
            EXPECT_EQ(d.build_autoencoder, build_kl_autoencoder);
        }
        EXPECT_GE(non_autoencoder_latent_channels(d), 0);
        // The tiny autoencoders work in the version's latent space, at its
        // autoencoder's scale: the tiny video network's 8x side, patched.
        if (d.tiny_autoencoder_patches_pixels()) {
            EXPECT_EQ(d.image_channels, 4);
            EXPECT_EQ(d.latent_channels, 64);
        }
        if (t.video_tiny_autoencoder) {
            EXPECT_EQ(tiny_video_latent_channels(d), d.latent_channels);
            EXPECT_EQ(8 * tiny_video_patch_size(d), pixels);
        }
        // Video latents are [W, H, T, C, N]: a video version's tiny video
        // autoencoder takes them frames first, as the group's image versions do.
        if (zoduruv_u3_group || (t.is_video && t.video_tiny_autoencoder)) {
            EXPECT_TRUE(t.tiny_video_layout.frames_before_channels);
        }
        // Autoencoders whose names are read as stored are the families' own networks.
        if (t.autoencoder_names_as_stored) {
            EXPECT_NE(d.build_autoencoder, build_kl_autoencoder);
            EXPECT_FALSE(wan_autoencoder_names(d));
        }
        if (d.tensor_names.first_stage_model == WAN::convert_nested_vae_name) {
            EXPECT_TRUE(wan_autoencoder_names(d));
        }

        // A flow shift belongs to a flow prediction.
        if (!std::isinf(d.default_flow_shift) || d.detect_flow_shift != nullptr) {
            EXPECT_TRUE(is_flow_prediction(d.default_prediction));
        }
    }
    EXPECT_EQ(&version_traits(VERSION_COUNT), &version_traits((VXVersion)-1));
    EXPECT_FALSE(version_traits(VERSION_COUNT).is_dit);
    EXPECT_EQ(version_traits(VERSION_COUNT).unet_base, UNetBase::None);
}

TEST(ModelVersionTable, StatedFactsAboutTheVersions) {
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return !d.traits.is_dit; }),
              joined(id_range(0, 14), {50}));
    // 59 and 60 are the image variants of the ZoduRuv-U3 family.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.is_video; }),
              joined(id_range(21, 25), {14, 29, 33, 34}));
    const std::set<int> pixel_space = {20, 35, 41, 48, 53, 54};
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.pixel_space(); }), pixel_space);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.latent_channels == 3; }),
              joined(pixel_space, {43}));
    EXPECT_TRUE(record(43).traits.vae_format_override());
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

    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.default_sample_method == VX_SAMPLE_METHOD_LCM; }),
              std::set<int>{43});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.default_sample_method == VX_SAMPLE_METHOD_EULER_A; }),
              joined(id_range(0, 14), {50}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) {
                  return d.default_sample_method != VX_SAMPLE_METHOD_EULER &&
                         d.default_sample_method != VX_SAMPLE_METHOD_EULER_A &&
                         d.default_sample_method != VX_SAMPLE_METHOD_LCM;
              }),
              std::set<int>{});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.denoising.probe_prediction != nullptr; }),
              (std::set<int>{4, 5, 6, 8}));

    // The UNets and the traits of groups of versions.
    const auto unet = [](UNetBase base) {
        return ids_where([base](const ModelDefinition& d) { return d.traits.unet_base == base; });
    };
    EXPECT_EQ(unet(UNetBase::SD1), (std::set<int>{0, 1, 2, 3, 7}));
    EXPECT_EQ(unet(UNetBase::SD2), (std::set<int>{4, 5, 6, 8}));
    EXPECT_EQ(unet(UNetBase::SDXL), id_range(9, 13));
    EXPECT_EQ(unet(UNetBase::SVD), std::set<int>{14});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.takes_motion_module; }),
              (std::set<int>{0, 1, 2}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.tensor_names.lora_up_halves_swapped != nullptr; }),
              (std::set<int>{34, 59, 60}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.ref_image_edit; }),
              (std::set<int>{16, 26, 27, 31, 32, 36, 37, 42, 47, 58}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.lora_te1_is_clip_l; }),
              joined(id_range(16, 20), {38, 58}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.patchified_kl_latents; }),
              (std::set<int>{31, 32, 39, 40, 44, 45, 49, 55, 56, 57}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.video_tiny_autoencoder; }),
              joined(id_range(21, 27), {29, 30, 33, 34, 46, 52, 59, 60}));

    // The autoencoders: the 16-pixel latents of Wan 2.2 TI2V, Qwen Image 2.1,
    // Hunyuan Video, the ZoduRuv-U3 group, Mage Flow and the 128-channel
    // format; LTX's 32; PixArt on the SD latents; SeFi-Image's 16 channels
    // ahead of the autoencoder's.
    const auto pixels_per_latent = [](int pixels) {
        return ids_where(
            [pixels](const ModelDefinition& d) { return d.traits.autoencoder_pixels_per_latent == pixels; });
    };
    EXPECT_EQ(pixels_per_latent(16),
              (std::set<int>{23, 28, 29, 31, 32, 34, 39, 40, 44, 45, 47, 49, 55, 56, 57, 59, 60}));
    EXPECT_EQ(pixels_per_latent(32), std::set<int>{33});
    EXPECT_EQ(pixels_per_latent(1), pixel_space);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.dit_on_sd_kl_latents; }), std::set<int>{51});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return non_autoencoder_latent_channels(d) != 0; }),
              std::set<int>{45});
    EXPECT_EQ(non_autoencoder_latent_channels(record(45)), 16);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.tiny_autoencoder_patches_pixels(); }),
              std::set<int>{28});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) {
                  return d.tensor_names.first_stage_model == WAN::convert_nested_vae_name;
              }),
              std::set<int>{28});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.autoencoder_names_as_stored; }),
              (std::set<int>{29, 34, 47, 59, 60}));
    // The tiny video autoencoder: the Wan 2.x versions, LingBot Video on Wan's
    // latents, Hunyuan Video, LTX and the ZoduRuv-U3 group lay their clips out
    // frames first.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.tiny_video_layout.frames_before_channels; }),
              joined(id_range(21, 25), {29, 33, 34, 59, 60}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) {
                  return tiny_video_latent_channels(d) != 16 || tiny_video_patch_size(d) != 1;
              }),
              (std::set<int>{23, 29, 33, 34, 59, 60}));

    // Every enumeration value and trait lies in its range.
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition& d = record(id);
        EXPECT_LT((unsigned)d.default_prediction, (unsigned)VX_PREDICTION_COUNT) << id;
        EXPECT_LT((unsigned)d.default_scheduler, (unsigned)VX_SCHEDULER_COUNT) << id;
        EXPECT_LE((unsigned)d.traits.unet_base, (unsigned)UNetBase::SVD) << id;
        if (d.latent_projection != nullptr) {
            EXPECT_GE(d.latent_projection->rows, 1) << id;
            EXPECT_GE(d.latent_projection->patch_size, 1) << id;
        }
        EXPECT_GE(d.diffusion_model_down_factor, 1) << id;
    }
}

TEST(ModelVersionTable, StatedFactsOfTheRequestAndVideoRoadTraits) {
    const auto ids = [](std::initializer_list<VXVersion> versions) {
        return std::set<int>(versions.begin(), versions.end());
    };
    // The ids whose trait (a member of ModelTraits) holds the value.
    const auto with = [](auto trait, auto value) {
        return ids_where([=](const ModelDefinition& d) { return d.traits.*trait == value; });
    };
    const std::set<int> zoduruv_group = ids({VERSION_ZODURUV_U3, VERSION_R_E3_RAVAV, VERSION_RORORUV_A3_VEDID});

    // The image requests: the layered version, the built-in control branch,
    // PuLID on Flux, HiDream's 32-pixel patches and its eta, MiniT2I's fixed size.
    EXPECT_EQ(with(&ModelTraits::layered_output, true), ids({VERSION_QWEN_IMAGE_LAYERED}));
    EXPECT_EQ(with(&ModelTraits::control_in_diffusion_model, true), ids({VERSION_Z_IMAGE}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.step_fill.take_id_embedding != nullptr; }),
              ids({VERSION_FLUX}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.size_multiple != 1; }),
              ids({VERSION_HIDREAM_O1}));
    EXPECT_EQ(record(VERSION_HIDREAM_O1).traits.size_multiple, 32);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.default_eta != kMethodEta; }),
              ids({VERSION_HIDREAM_O1}));
    EXPECT_EQ(record(VERSION_HIDREAM_O1).default_eta, 8.0f);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.fit_image_size != nullptr; }),
              ids({VERSION_MINIT2I}));
    for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{768, 256}, {512, 512}, {64, 1024}}) {
        int32_t width = w, height = h;
        record(VERSION_MINIT2I).fit_image_size(&width, &height);
        EXPECT_EQ(width, 512);
        EXPECT_EQ(height, 512);
    }
    // The SDXL UNets shift their timesteps; the ZoduRuv-U3 group reads reference videos.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.takes_shifted_timestep(); }),
              ids({VERSION_SDXL, VERSION_SDXL_INPAINT, VERSION_SDXL_PIX2PIX, VERSION_SDXL_VEGA, VERSION_SDXL_SSD1B}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.takes_reference_videos(); }), zoduruv_group);

    // The video road: the ZoduRuv-U3 group (24 fps, sound latents beside the
    // video's, hires to a target size), LTX (its sound packed in the latent,
    // a learned spatial upsampler) and Wan 2.2 speech-to-video (16 fps, one
    // driving track).
    EXPECT_EQ(with(&ModelTraits::fixed_fps, 24), zoduruv_group);
    EXPECT_EQ(with(&ModelTraits::fixed_fps, 16), ids({VERSION_WAN2_2_S2V}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.fixed_fps != 0; }),
              joined(zoduruv_group, {VERSION_WAN2_2_S2V}));
    EXPECT_STREQ(record(VERSION_WAN2_2_S2V).traits.fixed_fps_label, "Wan2.2 S2V");
    for (int id : zoduruv_group) {
        EXPECT_STREQ(record(id).traits.fixed_fps_label, "ZoduRuv-U3") << id;
    }
    EXPECT_EQ(with(&ModelTraits::schedule_spans_latent_frames, true), joined(zoduruv_group, {VERSION_LTXAV}));
    EXPECT_EQ(with(&ModelTraits::reference_audio, ReferenceAudio::Latents), zoduruv_group);
    EXPECT_EQ(with(&ModelTraits::reference_audio, ReferenceAudio::DrivingTrack), ids({VERSION_WAN2_2_S2V}));
    EXPECT_EQ(with(&ModelTraits::sound_cut_to_frames, true), joined(zoduruv_group, {VERSION_WAN2_2_S2V}));
    // Each family's own latents, sound latent and hires pass.
    const auto hooked = [](auto hook, auto fn) {
        return ids_where([hook, fn](const ModelDefinition& d) { return d.video_latents.*hook == fn; });
    };
    const std::set<int> wan = ids({VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V});
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::prepare, MiniMaxH3::prepare_video_latents), zoduruv_group);
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::prepare, LTXAV::prepare_video_latents), ids({VERSION_LTXAV}));
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::prepare, HunyuanVideo::prepare_video_latents), ids({VERSION_HUNYUAN_VIDEO}));
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::prepare, LingBotVideo::prepare_video_latents),
              ids({VERSION_LINGBOT_VIDEO}));
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::prepare, WAN::prepare_video_latents), wan);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.video_latents.prepare != nullptr; }),
              joined(joined(zoduruv_group, wan),
                     {VERSION_LTXAV, VERSION_HUNYUAN_VIDEO, VERSION_LINGBOT_VIDEO}));
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::unpack_audio, MiniMaxH3::unpack_audio_latent), zoduruv_group);
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::unpack_audio, LTXAV::unpack_audio_latent), ids({VERSION_LTXAV}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.video_latents.unpack_audio != nullptr; }),
              joined(zoduruv_group, {VERSION_LTXAV}));
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::check_hires, MiniMaxH3::check_video_hires), zoduruv_group);
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::check_hires, LTXAV::check_video_hires), ids({VERSION_LTXAV}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.video_latents.check_hires != nullptr; }),
              joined(zoduruv_group, {VERSION_LTXAV}));
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::complete_condition, MiniMaxH3::complete_video_condition),
              zoduruv_group);
    EXPECT_EQ(hooked(&vx::VideoLatentHooks::complete_condition, WAN::complete_speech_condition),
              ids({VERSION_WAN2_2_S2V}));

    // An unknown id answers with the neutral values.
    const ModelTraits& unknown = version_traits(VERSION_COUNT);
    EXPECT_EQ(unknown.size_multiple, 1);
    EXPECT_EQ(unknown.fixed_fps, 0);
    EXPECT_EQ(unknown.reference_audio, ReferenceAudio::None);
}
