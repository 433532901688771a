// Model version registry: one constant ModelDefinition per VXVersion id 0 to
// 60, written with named fields in its family's file (families/<family>.cpp)
// and collected once, on first lookup, into a 61-slot table indexed by id.
// The families sit above the registry: they hand it their lists through
// registered_model_families(), which the families layer defines.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "core/records/config_records.h"
#include "core/records/tensor_storage.h"
#include "core/tensor/tensor.h"
#include "registry/denoising_hooks.h"
#include "registry/diffusion_step_fill.h"
#include "registry/generation_input_rules.h"
#include "registry/latent_projection.h"
#include "registry/model_builder_records.h"
#include "registry/ref_image_hooks.h"
#include "registry/sampling_traits.h"
#include "registry/tensor_name_rules.h"
#include "registry/version_detection.h"
#include "registry/video_latent_hooks.h"
#include "registry/video_road_traits.h"
#include "registry/vx_version.h"
#include "veltrix.h"

class AudioVAERunner;
class VAE;
struct ControlNetConfig;
struct TokenizerConfig;

// The Stable Diffusion UNet a UNet version is built on.
enum class UNetBase : uint8_t {
    None, // not a UNet (a transformer, the upscaler)
    SD1,  // the SD 1.x UNet: one CLIP text encoder, 768-wide context
    SD2,  // the SD 2.x UNet: the OpenCLIP text encoder, 1024-wide context
    SDXL, // the SDXL UNet: two text encoders, a pooled vector and its label embedding
    SVD,  // the video UNet of SVD: the SDXL layout with temporal layers and a label embedding
};

// How a version's first stage groups video frames into latent frames.
enum class LatentFrameGrouping : uint8_t {
    None,               // one latent frame per frame
    FirstThenGroupsOf4, // the first frame alone, then one latent frame per 4 frames
    FirstThenGroupsOf8, // the first frame alone, then one latent frame per 8 frames
    Chunks17,           // the first 5 frames give 2 latent frames, then each 17 frames 5 more
};

// The trait block of a model version: what generic code may ask of it.
struct ModelTraits {
    bool is_dit       = false; // transformer on token sequences (false for the UNet versions and ESRGAN)
    bool is_video     = false; // generates video; image generation refuses it
    bool is_inpaint   = false; // input: noisy latent, mask and masked-image latent
    bool is_unet_edit = false; // input: noisy latent and a reference image's latent
    bool is_control   = false; // takes a control image through its own input
    UNetBase unet_base = UNetBase::None; // the UNet it is built on
    // Its network is one of the image UNets (SD 1.x, SD 2.x, SDXL; not the video UNet).
    bool has_image_unet() const {
        return unet_base == UNetBase::SD1 || unet_base == UNetBase::SD2 || unet_base == UNetBase::SDXL;
    }
    bool has_sdxl_unet() const { return unet_base == UNetBase::SDXL; }
    // Its sampling can shift the network's timestep (the shifted_timestep
    // sample argument, made for the SDXL UNet); for the others the argument is
    // warned about and dropped.
    bool takes_shifted_timestep() const { return has_sdxl_unet(); }
    // Its UNet is the SDXL layout or its video form (SVD): it takes a pooled
    // vector through a label embedding.
    bool has_sdxl_label_embedding() const { return unet_base == UNetBase::SDXL || unet_base == UNetBase::SVD; }
    // A motion module (read from the model files) turns it into a video model.
    bool takes_motion_module = false;
    // Takes three-conditioning guidance once a reference image is given; its
    // image-guidance pass runs without the reference latents.
    bool ref_image_edit = false;
    // LoRA names "te1." address the CLIP-L text encoder stored under
    // "text_encoders.clip_l" (the layout of the Flux family's files).
    bool lora_te1_is_clip_l = false;
    // Its KL autoencoder is the Flux.2 type: 32 latent channels, patchified
    // 2x2 (to 128 channels) for the diffusion network and the tiny autoencoder.
    bool patchified_kl_latents = false;
    bool video_tiny_autoencoder = false; // a tiny autoencoder for it is the video one

    // First-stage (autoencoder) handling
    // How its first stage groups video frames into latent frames.
    LatentFrameGrouping latent_frame_grouping = LatentFrameGrouping::None;
    // Its latents are the image itself in [-1, 1], one per pixel, whatever
    // autoencoder it has (that one only encodes): decoding maps them to [0, 1].
    bool decodes_without_autoencoder = false;
    // Encodes and decodes with the tiny autoencoder always (never only for
    // previews), whatever the context's options say.
    bool always_tiny_autoencoder = false;
    // Its images encode to the autoencoder's own latents, unscaled (the KL
    // autoencoder's mean, not a sample): the image latent its edit network reads.
    bool raw_encoder_latents = false;
    // An image version of a video network (its first stage groups frames):
    // its image latents carry a frame axis of one ([W, H, 1, C, N]), which the
    // decoded image drops.
    bool image_latents_have_frame_axis() const {
        return !is_video && latent_frame_grouping != LatentFrameGrouping::None;
    }
    // Its image latents carry its audio part in planes after the latent
    // channels ([W, H, 1, C + k, N]): the autoencoder reads the first C.
    bool image_latents_pack_audio = false;
    // Its ControlNet files may be of the union form (one network over several
    // control types, with its control-type embedding and fusion layers): the
    // union ControlNets are made for the SDXL UNet.
    bool union_control_nets() const { return has_sdxl_unet(); }
    // Its control branch lives inside the diffusion network: a control-net file
    // adds weights to the diffusion runner instead of a ControlNet runner.
    bool control_in_diffusion_model = false;
    // The vae_format option value that names its autoencoder (the option then
    // builds this version's autoencoder in the model's place); AUTO: none.
    // A format names one version: model_variant() does not copy it.
    vx_vae_format_t serves_vae_format = VX_VAE_FORMAT_AUTO;

    // Autoencoder networks (the KL, tiny and tiny video autoencoders built for it)
    // Pixels per latent along each spatial axis of its autoencoder; 1: it
    // denoises pixels (the identity autoencoder is built).
    int32_t autoencoder_pixels_per_latent = 8;
    bool pixel_space() const { return autoencoder_pixels_per_latent == 1; }
    // The vae_format option may replace its autoencoder's version: its latents
    // are the image, and its autoencoder (a real one) only encodes.
    bool vae_format_override() const { return decodes_without_autoencoder && !pixel_space(); }
    // A transformer on the SD family's 4-channel KL latents: its KL and tiny
    // autoencoders take that layout, not the 16-channel one of other transformers.
    bool dit_on_sd_kl_latents = false;
    // The layout of the tiny video autoencoder made for it
    // (video_tiny_autoencoder): its latents have the version's latent
    // channels at its pixels per latent (8 per side, the rest patched into
    // channels around the network), and its frames per latent frame follow
    // latent_frame_grouping (8 for groups of 8, else 4).
    struct TinyVideoLayout {
        // Its video latents are [W, H, T, C] (frames before channels), else [W, H, C, T].
        bool frames_before_channels = false;
    };
    TinyVideoLayout tiny_video_layout;
    // Its autoencoder's tensor names are read as stored (no conversion from
    // another naming of the same network).
    bool autoencoder_names_as_stored = false;

    // Inputs of the image and video roads (registry/generation_input_rules.h)
    // How its reference images are sized for encoding and for the conditioner.
    RefImageSizing ref_image_sizing = RefImageSizing::Settings;
    // Its reference latents keep a trace of noise drawn from the seed (0.1 %,
    // laid out in 2x2 patches).
    bool ref_latent_noise_trace = false;
    RefImageLatents ref_image_latents = RefImageLatents::WhenRead; // whether its references are encoded
    InpaintConcat inpaint_concat = InpaintConcat::MaskThenMaskedImage; // read for an inpaint model
    // Its control image's latent (zeros without a control image) is
    // concatenated to its input: a control model without an inpaint input
    // (an inpaint model's control latent is part of its inpaint_concat).
    bool control_latent_concat() const { return is_control && !is_inpaint; }
    NegativeCondition negative_condition = NegativeCondition::Prompt; // of an image generation
    // Its guidance runs the unconditional network of the uncond_diffusion_model
    // file, which evaluates the text-free negative condition: a configured file
    // that cannot be read fails the load.
    bool guidance_reads_uncond_model() const { return negative_condition == NegativeCondition::UnitGlobal; }
    bool negative_without_ref_images     = false; // its negative prompt is conditioned without the references
    // An empty negative prompt (of the negative and the image-guidance
    // conditions) is conditioned as all-zero text hidden states: the
    // unconditioned input the SDXL UNet was trained with.
    bool empty_negative_as_zero_embeddings() const { return has_sdxl_unet(); }

    // Sampling, control and reference images in the engine
    TimestepInput timestep_input = TimestepInput::AsIs;       // how its network takes the denoiser's timestep
    // Under a denoise mask its network's input keeps the init latent where the
    // mask keeps it, at every step (the given frames of an image-to-video start).
    bool masked_model_input = false;
    // It sizes reference images by its own rule (ref_image_size, whole 32-pixel
    // cells, always resized before encoding): the other reference-image
    // arguments do nothing for it.
    bool own_reference_sizing = false;

    // Request checks, request defaults and the video road
    // Generates a stack of RGBA layers, as many as the qwen_image_layers option asks.
    bool layered_output = false;
    // Request sizes are also aligned up to a multiple of this many pixels (its
    // conditioner lays out whole patches); 1: the latent grid's multiple only.
    int32_t size_multiple = 1;
    // Its videos are made at this frame rate whatever the request asks (0: the
    // request's); the override's warning names it fixed_fps_label (null: its display name).
    int32_t fixed_fps           = 0;
    const char* fixed_fps_label = nullptr;
    // Its sigma schedule's sequence length spans every latent frame of a video
    // (one frame's image sequence length times the latent frames).
    bool schedule_spans_latent_frames = false;
    // The reference audio its videos take (registry/video_road_traits.h).
    ReferenceAudio reference_audio = ReferenceAudio::None;
    // Its video road reads reference videos (the ref_videos input): those of
    // the versions that encode their reference audio into latents, beside which
    // the reference videos' latents go. For the others a request with them is refused.
    bool takes_reference_videos() const { return reference_audio == ReferenceAudio::Latents; }
    // Its output sound is cut to the length of the decoded frames.
    bool sound_cut_to_frames = false;
};

// Sets a request's image size (*width x *height pixels) to a size the version
// generates.
using FitImageSizeFn = void (*)(int32_t* width, int32_t* height);
// Hooks over the tensor catalogue of the model files (read-only).
using DetectPredictionFn = vx_prediction_t (*)(const OrderedMap<std::string, TensorStorage>& tensors);
using DetectFlowShiftFn  = float (*)(const OrderedMap<std::string, TensorStorage>& tensors);
using ConfigureVaeFn     = void (*)(const vx::model_builders::Context& context,
                                    const vx::model_builders::VAEOptions& options, VAE& vae);
using BuildCoreRunnersFn = bool (*)(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                                    vx::model_builders::CoreRunners& runners);
// The autoencoder of `vae_version` (the model's version, or the one the
// vae_format option puts in its place); throws on files it cannot use.
using BuildAutoencoderFn = std::shared_ptr<VAE> (*)(const vx::model_builders::Context& context,
                                                    const vx::model_builders::VAEOptions& options,
                                                    VXVersion vae_version);
// The latent its in-network control branch (control_in_diffusion_model) reads
// of control pixels [W, H, C, 1] in [0, 1], encoded by `vae` (null when none is
// loaded) with the engine's settings; empty after an error line on failure.
using EncodeControlLatentFn = vx::Tensor<float> (*)(VAE* vae, const vx::Tensor<float>& control_image, int n_threads,
                                                    const vx::TilingConfig& tiling, bool circular_x,
                                                    bool circular_y);
// Sets the layout of a ControlNet for it on *config (model/diffusion/control.h;
// its version is set, the other fields hold the SD 1.x-shaped defaults).
using ConfigureControlNetFn = void (*)(ControlNetConfig* config);
// The audio autoencoder of a separate audio file (tensor names without a prefix).
using BuildAudioAutoencoderFn = std::shared_ptr<AudioVAERunner> (*)(const vx::model_builders::Context& context);

// default_flow_shift of a version without a flow shift of its own.
constexpr float kNoFlowShift = std::numeric_limits<float>::infinity();
// default_eta of a version that leaves a request's unset eta to the method.
constexpr float kMethodEta = std::numeric_limits<float>::infinity();

// The registry record of one model version. Records live in their family's
// list for the whole process and are never copied out of it. A field without
// a default must be set by the family (the registry refuses a record that
// leaves one unset); the defaults are the neutral values.
struct ModelDefinition {
    VXVersion version = VERSION_COUNT;
    const char* name  = nullptr; // display name
    ModelTraits traits;
    vx_prediction_t default_prediction       = VX_PREDICTION_COUNT;    // with the automatic prediction option
    float default_flow_shift              = kNoFlowShift;        // with the automatic prediction option
    vx_sample_method_t default_sample_method = VX_SAMPLE_METHOD_COUNT; // of a request that leaves it unset
    vx_scheduler_t default_scheduler         = VX_SCHEDULER_COUNT;     // of a request that leaves it unset
    DetectPredictionFn detect_prediction  = nullptr; // null: default_prediction
    DetectFlowShiftFn detect_flow_shift   = nullptr; // null: default_flow_shift
    int32_t diffusion_model_down_factor   = 0;       // on top of the autoencoder's pixels per latent
    int32_t latent_channels               = 0;
    int32_t image_channels                = 0;         // 3 RGB or 4 RGBA
    // Its tiny image autoencoder takes its 4-channel images (only the patched
    // network does: 2x2, 16 channels into the encoder, 64-channel latents).
    bool tiny_autoencoder_patches_pixels() const { return image_channels == 4 && !traits.video_tiny_autoencoder; }
    const char* default_ref_image_preset  = "default"; // key of REF_IMAGE_PRESETS
    // The KL autoencoder's latent normalisation: latent = (z - shift) * scale.
    float autoencoder_scale_factor = 1.0f;
    float autoencoder_shift_factor = 0.0f;
    BuildAutoencoderFn build_autoencoder            = nullptr;
    ConfigureVaeFn configure_vae                    = nullptr; // adjusts a KL autoencoder built for it; may be null
    BuildAudioAutoencoderFn build_audio_autoencoder = nullptr;
    // How its control image becomes the latent of its in-network control
    // branch (control_in_diffusion_model); null: it has no such branch.
    EncodeControlLatentFn encode_control_latent = nullptr;
    // The layout of its ControlNets; null: the defaults of ControlNetConfig.
    ConfigureControlNetFn configure_control_net = nullptr;
    BuildCoreRunnersFn build                        = nullptr;
    // How the model loader recognises its files (registry/version_detection.h
    // states the passes and the order of the rules); pass None: never detected.
    VersionDetection detection;
    // Name prefixes of tensors its files may carry that none of its runners
    // reads (a vision tower, a language-model head): the engine's check of the
    // registered tensors passes over them.
    std::vector<const char*> ignorable_tensors;
    // How its diffusion network's evaluations are filled each sampling step
    // (registry/diffusion_step_fill.h); the default: no family record.
    DiffusionStepFill step_fill;

    // Previews
    // The latent-to-RGB projection of its latent space that makes the previews
    // of its latents (registry/latent_projection.h; used when the latent has
    // the projection's channel count); null: none, previews need an
    // autoencoder (latents of 3 channels show as they are).
    const LatentProjection* latent_projection = nullptr;
    // Tensor names
    // How its files' tensor names differ from the shared conversion rules
    // (registry/tensor_name_rules.h); the default: they do not.
    TensorNameRules tensor_names;

    // Sampling in the engine
    // Blocks of its diffusion network that its negative evaluation leaves out
    // (unless skip-layer guidance chooses the blocks of that step).
    std::vector<int> uncond_skip_layers;

    // The denoisers and schedulers its family builds, for any version that
    // asks for them, and its prediction test run (registry/denoising_hooks.h).
    DenoisingHooks denoising;

    // Reference images
    // How its reference images differ from the generic handling
    // (registry/ref_image_hooks.h); the default: they do not.
    RefImageHooks ref_images;

    // The video road
    // Its own latents of a video request, the sound latent its video latent
    // carries and the latent upscale of its hires pass
    // (registry/video_latent_hooks.h); the default: none of its own.
    vx::VideoLatentHooks video_latents;

    // Request defaults
    // The eta of a request that leaves it unset, whatever the method (kMethodEta: the method's own).
    float default_eta = kMethodEta;
    // The sizes it generates: a request of another size is set to the size
    // this returns, with a warning; null: any size.
    FitImageSizeFn fit_image_size = nullptr;
};

// A model family's list of records, built on the function's first call.
using ModelFamilyFn = const std::vector<ModelDefinition>& (*)();

// A copy of `base` (a version of the same family) for another version and
// name; the copy serves no vae_format value (each names one version).
ModelDefinition model_variant(const ModelDefinition& base, VXVersion version, const char* name);

// A 61-slot table over a list of family functions, built on the first lookup
// of an id from 0 to 60. A failed construction leaves it unbuilt, and the next
// such lookup tries again.
class ModelRegistry {
public:
    explicit ModelRegistry(std::vector<ModelFamilyFn> families);

    // Null for an id above 60 read as unsigned (without building the table).
    // Throws std::logic_error "duplicate or invalid model registration",
    // "missing model registration" or "incomplete model registration: <name>"
    // (a record leaves a field without a default unset) when the family
    // lists are inconsistent.
    const ModelDefinition* find(VXVersion version) const;

private:
    static constexpr size_t kSlots = VERSION_COUNT;

    void build() const;

    std::vector<ModelFamilyFn> families_;
    mutable std::mutex build_mutex_;
    mutable std::atomic<bool> built_{false};
    mutable const ModelDefinition* slots_[kSlots] = {};
};

// The family functions of every model family, in registration order (the
// order only decides which of two records claiming one id is reported).
// Declared here for the registry's table; defined by the families layer
// (families/model_families.cpp), which includes this header.
const std::vector<ModelFamilyFn>& registered_model_families();

// Lookups in the registry of all model families. Null (or "Unknown") for an
// id above 60 read as unsigned, 61 and negative ids included.
const ModelDefinition* find_model_definition(VXVersion version);
const ModelTraits* find_model_traits(VXVersion version);
// The traits of the version; the neutral ModelTraits{} for an unknown id.
const ModelTraits& version_traits(VXVersion version);
// The version's network is one of the image UNets (SD 1.x, SD 2.x, SDXL; not
// the video UNet).
bool has_image_unet(VXVersion version);
// The version's network is the SDXL UNet (false for an unknown id).
bool has_sdxl_unet(VXVersion version);
// The version's UNet is the SDXL layout or its video form (SVD): it takes a
// pooled vector through a label embedding.
bool has_sdxl_label_embedding(VXVersion version);
const char* vx_version_name(VXVersion version);

// Replaces the record of one version in every lookup above while it lives
// (for tests that need a model version with a builder or hooks of their own).
// The record is copied; at most one replacement per version at a time.
class ModelDefinitionOverride {
public:
    explicit ModelDefinitionOverride(const ModelDefinition& definition);
    ~ModelDefinitionOverride();
    ModelDefinitionOverride(const ModelDefinitionOverride&)            = delete;
    ModelDefinitionOverride& operator=(const ModelDefinitionOverride&) = delete;

    ModelDefinition& definition() { return definition_; }

private:
    ModelDefinition definition_;
    const ModelDefinition* previous_ = nullptr;
};
