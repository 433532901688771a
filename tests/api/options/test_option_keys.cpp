// Every option key against the key tables written out here by hand: its kind,
// the operations it applies to, its range, the record field it writes and the
// default that field resolves to. The table below is the expectation; the code
// builds its own, and the order test checks the two list the same keys. The
// key list for programmers (docs/option_keys.md) is checked against both.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/option_resolve.h"
#include "api/option_table.h"
#include "option_test_util.h"

using namespace vx_test;
using vx::OptConfig;
using vx::api::Operation;
using Kind = vx::api::ParamType;

namespace {

// The 32-bit limits are held as 64-bit values as well, so the range test can form one below or one
// above them without overflow.
constexpr int64_t kI64Min = INT64_MIN;
constexpr int64_t kI64Max = INT64_MAX;
constexpr int64_t kI32Min = INT32_MIN;
constexpr int64_t kI32Max = INT32_MAX;
constexpr double kFMax    = FLT_MAX;
// The resolved value of a float key that was left unset and has no fixed default. It is above
// every float maximum in the table, so a caller can never set it, only leave it.
const float kInf          = std::numeric_limits<float>::infinity();

// One bit per operation, in the order that `create` and `doc_calls` also follow. The `purposes` of
// a row is a sum of these bits: 262 is 2 + 4 + 256 (image, video, detailer run), and 137 is 1 + 8
// + 128.
constexpr uint32_t kAllOps[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

// Expects exactly one of the bits in `kAllOps`; the default branch stands for 256, and a combined
// mask would end there too. The caller owns the object and wraps it in `Opt`.
vx_opt* create(uint32_t op) {
    switch (op) {
        case 1: return vx_ctx_opt_create();
        case 2: return vx_img_gen_opt_create();
        case 4: return vx_vid_gen_opt_create();
        case 8: return vx_upscaler_opt_create();
        case 16: return vx_upscale_opt_create();
        case 32: return vx_vid_upscaler_opt_create();
        case 64: return vx_vid_upscale_opt_create();
        case 128: return vx_adetailer_opt_create();
        default: return vx_adetail_opt_create();
    }
}

// ---- rendering of resolved fields -------------------------------------------------

std::string show(bool v) { return v ? "true" : "false"; }
// The expected default, the sample value and the resolved field are all turned into text by this
// family of overloads, which lets rows of very different field types be compared as strings. Both
// sides of a comparison must therefore come from `show` or match its format.
std::string show(int32_t v) { return std::to_string(v); }
std::string show(int64_t v) { return std::to_string(v); }
std::string show(float v) {
    // The C standard lets `printf` write infinity as "inf" or "infinity", so the text is fixed
    // here and the document test can rely on "inf".
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    char text[32];
    // Nine significant digits tell any two different floats apart. 0.9f shows as 0.899999976, and
    // since the expected default passes through the same function, both sides agree.
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}
// The quotes keep an empty text apart from no text at all: `ref_image_args` defaults to '' while
// the other text keys default to null.
std::string show(const char* v) { return v == nullptr ? "null" : "'" + std::string(v) + "'"; }
std::string show(const vx::Image& v) {
    // An image key that was never set resolves to a record without data, so the pointer decides
    // and the sizes are not looked at.
    if (v.data == nullptr) {
        return "none";
    }
    // Width comes first: the sample tensor with extents {3, 5, 4} shows as 5x4x3.
    return std::to_string(v.width) + "x" + std::to_string(v.height) + "x" + std::to_string(v.channels);
}
// Limited to enums, so booleans, numbers and pointers keep to the plain overloads above. An enum
// shows as its number, which is how a choice row states its default, for example 21 for
// `sample.method`.
template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
std::string show(E v) {
    return std::to_string(static_cast<int64_t>(v));
}
template <typename P, typename N>
std::string show_list(P* list, N count) {
    // The count decides: with 0 there is no list, whatever the pointer holds. A null pointer with
    // a count gets a text of its own that matches no expected value, so a half-written list field
    // shows up in the failure report.
    if (count == 0) {
        return "none";
    }
    return list == nullptr ? "null with a count" : "n=" + std::to_string(count);
}

// ---- where each operation reads a key's field ----------------------------------------

using Read = std::function<std::string(const OptConfig&, uint32_t op)>;
// A plain function that returns a reference into the config it is given, so the config must
// outlive the use of the result. The operation is passed along because some records exist twice,
// once in the image request and once in the video request.
template <typename R>
using Pick = const R& (*)(const OptConfig&, uint32_t op);

// The pickers that leave the operation unnamed serve records that exist once in the config; those
// that name it choose between the image and the video request.
const vx::ContextConfig& context_of(const OptConfig& c, uint32_t) { return c.context; }
const vx::ImageConfig& image_of(const OptConfig& c, uint32_t) { return c.image; }
const vx::VideoConfig& video_of(const OptConfig& c, uint32_t) { return c.video; }
const vx::PhotoMakerConfig& photomaker_of(const OptConfig& c, uint32_t) { return c.image.photomaker; }
const vx::PuLIDConfig& pulid_of(const OptConfig& c, uint32_t) { return c.image.pulid; }
// The video generation reads the video request, the others the image request.
const vx::ImagePreprocessConfig& preprocess_of(const OptConfig& c, uint32_t op) {
    return op == 4 ? c.video.image_preprocess : c.image.image_preprocess;
}
// Operation 4 reads the video request; 2 and 256 both read the image request, so the detailer run
// shares its sampling record with image generation. The guidance and skip-layer pickers build on
// this choice.
const vx::SampleConfig& sample_of(const OptConfig& c, uint32_t op) { return op == 4 ? c.video.sample : c.image.sample; }
const vx::GuidanceConfig& guidance_of(const OptConfig& c, uint32_t op) { return sample_of(c, op).guidance; }
const vx::SLGConfig& slg_of(const OptConfig& c, uint32_t op) { return sample_of(c, op).guidance.slg; }
// The high-noise pass exists only in the video request, so no choice is needed.
const vx::SampleConfig& high_noise_of(const OptConfig& c, uint32_t) { return c.video.high_noise_sample; }
const vx::GuidanceConfig& high_noise_guidance_of(const OptConfig& c, uint32_t) {
    return c.video.high_noise_sample.guidance;
}
const vx::SLGConfig& high_noise_slg_of(const OptConfig& c, uint32_t) { return c.video.high_noise_sample.guidance.slg; }
const vx::CacheConfig& cache_of(const OptConfig& c, uint32_t op) { return op == 4 ? c.video.cache : c.image.cache; }
const vx::HiresConfig& hires_of(const OptConfig& c, uint32_t op) { return op == 4 ? c.video.hires : c.image.hires; }
const vx::TilingConfig& tiling_of(const OptConfig& c, uint32_t op) {
    return op == 4 ? c.video.vae_tiling : c.image.vae_tiling;
}
// Holds the fields of the single-image upscaler. The `image` key reads here for both of its
// operations, 16 and 256, although 256 takes its other fields from the detailer and image records.
const vx::PostprocessConfig& upscaler_of(const OptConfig& c, uint32_t) { return c.upscaler; }
const vx::VideoUpscalerConfig& video_upscaler_of(const OptConfig& c, uint32_t) { return c.video_upscaler; }
const vx::VideoUpscaleConfig& video_upscale_of(const OptConfig& c, uint32_t) { return c.video_upscale; }
const vx::ADetailConfig& detailer_of(const OptConfig& c, uint32_t) { return c.detailer; }

template <typename R, typename T>
Read at(Pick<R> pick, T R::*field) {
    // The operation is not fixed when the table is built but given with each read. One row can
    // thus be read as any operation it serves, and the type of the field selects the `show`
    // overload.
    return [pick, field](const OptConfig& c, uint32_t op) { return show(pick(c, op).*field); };
}
template <typename R, typename P, typename N>
Read at_list(Pick<R> pick, P* R::*list, N R::*count) {
    // Pointer and count are taken from the same record in one read, so a list whose two fields
    // were written to different requests cannot look right.
    return [pick, list, count](const OptConfig& c, uint32_t op) {
        const R& r = pick(c, op);
        return show_list(r.*list, r.*count);
    };
}
// A field of both requests: the video generation reads the video request.
template <typename T>
Read request(T vx::ImageConfig::*image_field, T vx::VideoConfig::*video_field) {
    // Needed where the image and the video request are unrelated types with a field of the same
    // name, so that one member pointer cannot serve both.
    return [image_field, video_field](const OptConfig& c, uint32_t op) {
        return op == 4 ? show(c.video.*video_field) : show(c.image.*image_field);
    };
}
template <typename P, typename N>
Read request_list(P* vx::ImageConfig::*image_list, N vx::ImageConfig::*image_count, P* vx::VideoConfig::*video_list,
                  N vx::VideoConfig::*video_count) {
    return [=](const OptConfig& c, uint32_t op) {
        return op == 4 ? show_list(c.video.*video_list, c.video.*video_count)
                       : show_list(c.image.*image_list, c.image.*image_count);
    };
}
// A setting of the context that the video-upscaler setup keeps in its own record.
template <typename T>
Read shared(T vx::ContextConfig::*context_field, T vx::VideoUpscalerConfig::*upscaler_field) {
    // Only operation 32 reads the record of the video upscaler. For `backend`, with purposes 169 =
    // 1 + 8 + 32 + 128, the operations 1, 8 and 128 all read the context.
    return [context_field, upscaler_field](const OptConfig& c, uint32_t op) {
        return op == 32 ? show(c.video_upscaler.*upscaler_field) : show(c.context.*context_field);
    };
}

// ---- the expected table ----------------------------------------------------------------

struct KeyRow {
    // Must be set by the builder of the row: test names and failure reports use it without a null
    // check.
    const char* key = nullptr;
    Kind kind  = Kind::Bool;
    uint32_t purposes = 0;
    // The defaults are the widest ranges, so rows of other kinds need not state any. `seed` is a
    // key that really uses the full 64-bit range.
    int64_t int_min = kI64Min, int_max = kI64Max;
    double float_min = -kFMax, float_max = kFMax;
    std::string fallback; // the resolved default
    std::vector<std::pair<uint32_t, std::string>> fallback_of; // operations with a default of their own
    // Renders the field for one operation. The operation should be one named in `purposes`, since
    // the picker behind it falls back to a fixed record for the others.
    Read read;
    // Tells the tensor keys that take a stack of frames from those that take one image. Both have
    // the kind Tensor, so the sample value and the documented type depend on this flag.
    bool frames = false;
    const char* message = "invalid parameter value"; // list validators only
    // Choices: a name that is accepted and the value it resolves to.
    const char* name = nullptr;
    int64_t name_value = 0;

    // Returns the row so it can be chained to a builder inside the table's braces; the row is
    // copied into the list before the temporary ends. `clip_skip` has -1 in general and "0" for
    // operation 4. The lookup takes the first entry of an operation, so state each one once.
    KeyRow& or_for(uint32_t op, std::string value) {
        fallback_of.emplace_back(op, std::move(value));
        return *this;
    }
    std::string fallback_for(uint32_t op) const {
        for (const auto& [o, value] : fallback_of) {
            if (o == op) {
                return value;
            }
        }
        return fallback;
    }
};

// Test names and failure reports show the key, not the row's bytes.
void PrintTo(const KeyRow& row, std::ostream* os) { *os << row.key; }

// The range binds the setter, not the default. `upscale_factor` accepts 1 and up but resolves to 0
// when unset, so the fallback may lie outside `lo` and `hi`.
KeyRow Int(const char* key, uint32_t purposes, int64_t lo, int64_t hi, int64_t fallback, Read read) {
    KeyRow r;
    r.key = key, r.kind = Kind::Int, r.purposes = purposes, r.int_min = lo, r.int_max = hi;
    r.fallback = show(fallback), r.read = std::move(read);
    return r;
}
// As with `Int`, the fallback may lie outside the range: `sample.eta` accepts 0 up to the largest
// float, yet shows "inf" when unset.
KeyRow Float(const char* key, uint32_t purposes, double lo, double hi, float fallback, Read read) {
    KeyRow r;
    r.key = key, r.kind = Kind::Float, r.purposes = purposes, r.float_min = lo, r.float_max = hi;
    r.fallback = show(fallback), r.read = std::move(read);
    return r;
}
KeyRow Bool(const char* key, uint32_t purposes, bool fallback, Read read) {
    KeyRow r;
    r.key = key, r.kind = Kind::Bool, r.purposes = purposes, r.fallback = show(fallback), r.read = std::move(read);
    return r;
}
// Without a fallback the row expects a null pointer; passing "" expects an empty text, which shows
// differently.
KeyRow Text(const char* key, uint32_t purposes, Read read, const char* fallback = nullptr) {
    KeyRow r;
    r.key = key, r.kind = Kind::String, r.purposes = purposes, r.fallback = show(fallback);
    r.read = std::move(read);
    return r;
}
// A choice is set through the string setter, hence the kind String from `Text`, but its field is
// an enum, so the "null" default is replaced by a number. Pick a `name` whose value differs from
// the default, as the rows below do; otherwise setting it would show no change.
KeyRow Choice(const char* key, uint32_t purposes, int64_t fallback, const char* name, int64_t value, Read read) {
    KeyRow r = Text(key, purposes, std::move(read));
    r.fallback = show(fallback), r.name = name, r.name_value = value;
    return r;
}
KeyRow Tensor1(const char* key, uint32_t purposes, Read read) {
    KeyRow r;
    r.key = key, r.kind = Kind::Tensor, r.purposes = purposes, r.fallback = "none", r.read = std::move(read);
    return r;
}
// Set as a single tensor but resolved to a list with a count, so its rows pass a reader made by
// `at_list`. The default "none" from `Tensor1` fits, as an empty list shows the same text.
KeyRow Frames(const char* key, uint32_t purposes, Read read) {
    KeyRow r = Tensor1(key, purposes, std::move(read));
    r.frames = true;
    return r;
}
// The message matters for the float and integer lists, whose contents are checked on setting; a
// row without one keeps the general text from `KeyRow`.
KeyRow List(const char* key, Kind kind, uint32_t purposes, Read read, const char* message = nullptr) {
    KeyRow r;
    r.key = key, r.kind = kind, r.purposes = purposes, r.fallback = "none", r.read = std::move(read);
    if (message != nullptr) {
        r.message = message;
    }
    return r;
}

// Must match the library's text to the letter, since the validator test compares the whole
// message.
const char* const kSigmas = "sigmas require at least two strictly decreasing nonnegative entries ending in zero, or an "
                            "empty array";
const char* const kLayers = "layer indices must be nonnegative";
// A marker and not a value: `expected_default` replaces it with the real count when a test runs,
// because the number differs from machine to machine.
const std::string kCores  = "cores"; // the machine's physical core count

using Ctx  = vx::ContextConfig;
using Img  = vx::ImageConfig;
using Vid  = vx::VideoConfig;
using Smp  = vx::SampleConfig;
using Gdn  = vx::GuidanceConfig;
using Slg  = vx::SLGConfig;
using Cch  = vx::CacheConfig;
using Hrs  = vx::HiresConfig;
using Tlg  = vx::TilingConfig;

// Every key in the order the table adds it.
std::vector<KeyRow> expected_keys() {
    // The order is part of the expectation: a new key has to stand at the same place as in the
    // library's table. It also needs a row in the document and a higher count in the order test.
    // Several rows carry `or_for` where one operation resolves to another default.
    std::vector<KeyRow> rows = {
        // context: model files and run-time settings
        Float("attn_scale", 1, 0, kFMax, 0.0f, at(context_of, &Ctx::attn_scale)),
        Text("audio_encoder_path", 1, at(context_of, &Ctx::audio_encoder_path)),
        Text("audio_vae_path", 1, at(context_of, &Ctx::audio_vae_path)),
        Bool("auto_fit", 1, true, at(context_of, &Ctx::auto_fit)),
        Bool("batched_cfg", 1, true, at(context_of, &Ctx::batched_cfg)),
        Text("clip_g_path", 1, at(context_of, &Ctx::clip_g_path)),
        Text("clip_l_path", 1, at(context_of, &Ctx::clip_l_path)),
        Text("clip_vision_path", 1, at(context_of, &Ctx::clip_vision_path)),
        Int("conditioning_cache_size", 1, 0, kI32Max, 4, at(context_of, &Ctx::conditioning_cache_size)),
        Int("ipa_cache_size", 1, 0, kI32Max, 4, at(context_of, &Ctx::ipa_cache_size)),
        Text("control_net_path", 1, at(context_of, &Ctx::control_net_path)),
        Bool("diffusion_conv_direct", 1, false, at(context_of, &Ctx::diffusion_conv_direct)),
        Bool("diffusion_flash_attn", 1, false, at(context_of, &Ctx::diffusion_flash_attn)),
        Bool("disable_prefetch", 1, false, at(context_of, &Ctx::disable_prefetch)),
        Bool("disable_segmented_compute", 1, false, at(context_of, &Ctx::disable_segmented_compute)),
        Bool("eager_load", 1, false, at(context_of, &Ctx::eager_load)),
        List("embeddings", Kind::Embeddings, 1, at_list(context_of, &Ctx::embeddings, &Ctx::embedding_count)),
        Text("embeddings_connectors_path", 1, at(context_of, &Ctx::embeddings_connectors_path)),
        Bool("enable_mmap", 1, false, at(context_of, &Ctx::enable_mmap)),
        Bool("flash_attn", 1, false, at(context_of, &Ctx::flash_attn)),
        Bool("force_sdxl_vae_conv_scale", 1, false, at(context_of, &Ctx::force_sdxl_vae_conv_scale)),
        Text("high_noise_diffusion_model_path", 1, at(context_of, &Ctx::high_noise_diffusion_model_path)),
        Text("ip_adapter_path", 1, at(context_of, &Ctx::ip_adapter_path)),
        Float("linear_scale", 1, 0, kFMax, 0.0f, at(context_of, &Ctx::linear_scale)),
        Text("llm_path", 1, at(context_of, &Ctx::llm_path)),
        Text("llm_vision_path", 1, at(context_of, &Ctx::llm_vision_path)),
        Choice("lora_apply_mode", 1, 0, "at_runtime", 2, at(context_of, &Ctx::lora_apply_mode)),
        Text("max_vram", 1, at(context_of, &Ctx::max_vram)),
        Text("model_args", 1, at(context_of, &Ctx::model_args)),
        Text("model_path", 137, at(context_of, &Ctx::model_path)),
        Text("motion_module_path", 1, at(context_of, &Ctx::motion_module_path)),
        Text("photo_maker_path", 1, at(context_of, &Ctx::photo_maker_path)),
        Choice("prediction", 1, 11, "flux_flow", 4, at(context_of, &Ctx::prediction)),
        Text("pulid_weights_path", 1, at(context_of, &Ctx::pulid_weights_path)),
        Choice("rng_type", 1, 1, "cpu", 2, at(context_of, &Ctx::rng_type)),
        Text("rpc_servers", 1, at(context_of, &Ctx::rpc_servers)),
        Bool("sage_attn", 1, false, at(context_of, &Ctx::sage_attn)),
        Choice("sampler_rng_type", 1, 3, "std_default", 0, at(context_of, &Ctx::sampler_rng_type)),
        Text("split_mode", 1, at(context_of, &Ctx::split_mode)),
        Text("t5xxl_path", 1, at(context_of, &Ctx::t5xxl_path)),
        Bool("tae_preview_only", 1, false, at(context_of, &Ctx::tae_preview_only)),
        Text("taesd_path", 1, at(context_of, &Ctx::taesd_path)),
        Text("tensor_type_rules", 1, at(context_of, &Ctx::tensor_type_rules)),
        Text("tokenizer", 1, at(context_of, &Ctx::tokenizer)),
        Text("uncond_diffusion_model_path", 1, at(context_of, &Ctx::uncond_diffusion_model_path)),
        Bool("vae_conv_direct", 1, false, at(context_of, &Ctx::vae_conv_direct)),
        Choice("vae_format", 1, -1, "flux2", 2, at(context_of, &Ctx::vae_format)),
        Choice("wtype", 1, 45, "q8_0", 8, at(context_of, &Ctx::wtype)),
        Text("backend", 169, shared(&Ctx::backend, &vx::VideoUpscalerConfig::backend)),
        Text("conv_direct_mode", 33, shared(&Ctx::conv_direct_mode, &vx::VideoUpscalerConfig::conv_direct_mode)),
        Text("diffusion_model_path", 33,
             shared(&Ctx::diffusion_model_path, &vx::VideoUpscalerConfig::diffusion_model_path)),
        Text("flash_attn_mode", 33, shared(&Ctx::flash_attn_mode, &vx::VideoUpscalerConfig::flash_attn_mode)),
        Int("n_threads", 169, 1, kI32Max, 0, shared(&Ctx::n_threads, &vx::VideoUpscalerConfig::n_threads)),
        Text("params_backend", 169, shared(&Ctx::params_backend, &vx::VideoUpscalerConfig::params_backend)),
        Text("vae_path", 33, shared(&Ctx::vae_path, &vx::VideoUpscalerConfig::vae_path)),

        // generation
        Int("batch_count", 2, 1, kI32Max, 1, at(image_of, &Img::batch_count)),
        Tensor1("control_image", 2, at(image_of, &Img::control_image)),
        Float("control_strength", 2, 0, kFMax, 0.9f, at(image_of, &Img::control_strength)),
        Choice("control_type", 2, 0, "lineart", 4, at(image_of, &Img::control_type)),
        Tensor1("ip_adapter_image", 2, at(image_of, &Img::ip_adapter_image)),
        Float("ip_adapter_strength", 2, 0, kFMax, 1.0f, at(image_of, &Img::ip_adapter_strength)),
        Tensor1("mask_image", 2, at(image_of, &Img::mask_image)),
        Int("qwen_image_layers", 2, 0, kI32Max, 3, at(image_of, &Img::qwen_image_layers)),
        Frames("control_frames", 4, at_list(video_of, &Vid::control_frames, &Vid::control_frame_count)),
        Tensor1("end_image", 4, at(video_of, &Vid::end_image)),
        Float("moe_boundary", 4, 0, 1.0, 0.875f, at(video_of, &Vid::moe_boundary)),
        List("ref_audios", Kind::Audios, 4, at_list(video_of, &Vid::ref_audios, &Vid::ref_audio_count)),
        List("ref_videos", Kind::Videos, 4, at_list(video_of, &Vid::ref_videos, &Vid::ref_video_count)),
        Float("vace_strength", 4, 0, kFMax, 1.0f, at(video_of, &Vid::vace_strength)),
        Int("video_frames", 4, 1, kI32Max, 6, at(video_of, &Vid::video_frames)),
        Text("image_preprocess.rules", 6, at(preprocess_of, &vx::ImagePreprocessConfig::rules)),
        Text("photomaker.id_embed_path", 2, at(photomaker_of, &vx::PhotoMakerConfig::id_embed_path)),
        List("photomaker.id_images", Kind::Images, 2,
             at_list(photomaker_of, &vx::PhotoMakerConfig::id_images, &vx::PhotoMakerConfig::id_image_count)),
        Float("photomaker.style_strength", 2, 0, 100.0, 20.0f,
              at(photomaker_of, &vx::PhotoMakerConfig::style_strength)),
        Text("pulid.id_embedding_path", 2, at(pulid_of, &vx::PuLIDConfig::id_embedding_path)),
        Float("pulid.id_weight", 2, 0, kFMax, 1.0f, at(pulid_of, &vx::PuLIDConfig::id_weight)),
        Bool("circular_x", 262, false, request(&Img::circular_x, &Vid::circular_x)),
        Bool("circular_y", 262, false, request(&Img::circular_y, &Vid::circular_y)),
        Int("clip_skip", 262, kI32Min, kI32Max, -1, request(&Img::clip_skip, &Vid::clip_skip)).or_for(4, "0"),
        Int("fps", 68, 1, kI32Max, 16,
            [](const OptConfig& c, uint32_t op) { return show(op == 64 ? c.video_upscale.fps : c.video.fps); })
            .or_for(64, "24"),
        Int("height", 262, 1, kI32Max, 512, request(&Img::height, &Vid::height)),
        Tensor1("init_image", 6, request(&Img::init_image, &Vid::init_image)),
        List("loras", Kind::Loras, 262, request_list(&Img::loras, &Img::lora_count, &Vid::loras, &Vid::lora_count)),
        Text("negative_prompt", 262, request(&Img::negative_prompt, &Vid::negative_prompt)),
        Text("prompt", 262, request(&Img::prompt, &Vid::prompt)),
        Text("ref_image_args", 6, request(&Img::ref_image_args, &Vid::ref_image_args), ""),
        List("ref_images", Kind::Images, 6,
             request_list(&Img::ref_images, &Img::ref_image_count, &Vid::ref_images, &Vid::ref_image_count)),
        Int("seed", 326, kI64Min, kI64Max, -1,
            [](const OptConfig& c, uint32_t op) {
                // Three records hold a seed: the video upscale run, the video request, and the
                // image request, which also serves the detailer run. Their defaults differ too, 42
                // for operation 64 and -1 for the others.
                return show(op == 64 ? c.video_upscale.seed : op == 4 ? c.video.seed : c.image.seed);
            })
            .or_for(64, "42"),
        Float("strength", 262, 0, 1.0, 0.75f, request(&Img::strength, &Vid::strength)).or_for(256, show(0.4f)),
        Int("width", 262, 1, kI32Max, 512, request(&Img::width, &Vid::width)),

        // sampling: the high-noise pass of video first, then the main pass
        Text("high_noise_sample.args", 4, at(high_noise_of, &Smp::args)),
        Float("high_noise_sample.eta", 4, 0, kFMax, kInf, at(high_noise_of, &Smp::eta)),
        Choice("high_noise_sample.method", 4, 21, "dpm++2m", 5, at(high_noise_of, &Smp::method)),
        Int("high_noise_sample.steps", 4, -1, kI32Max, -1, at(high_noise_of, &Smp::steps)),
        Float("high_noise_sample.guidance.distilled_guidance", 4, -kFMax, kFMax, 3.5f,
              at(high_noise_guidance_of, &Gdn::distilled_guidance)),
        Float("high_noise_sample.guidance.img_cfg", 4, -kFMax, kFMax, kInf, at(high_noise_guidance_of, &Gdn::img_cfg)),
        Float("high_noise_sample.guidance.txt_cfg", 4, -kFMax, kFMax, 7.0f, at(high_noise_guidance_of, &Gdn::txt_cfg)),
        Float("high_noise_sample.guidance.slg.layer_end", 4, 0, 1.0, 0.2f, at(high_noise_slg_of, &Slg::layer_end)),
        Float("high_noise_sample.guidance.slg.layer_start", 4, 0, 1.0, 0.01f, at(high_noise_slg_of, &Slg::layer_start)),
        List("high_noise_sample.guidance.slg.layers", Kind::Ints, 4,
             at_list(high_noise_slg_of, &Slg::layers, &Slg::layer_count), kLayers),
        Float("high_noise_sample.guidance.slg.scale", 4, 0, kFMax, 0.0f, at(high_noise_slg_of, &Slg::scale)),
        Text("sample.args", 262, at(sample_of, &Smp::args)),
        Float("sample.eta", 262, 0, kFMax, kInf, at(sample_of, &Smp::eta)),
        Float("sample.flow_shift", 262, 0, kFMax, kInf, at(sample_of, &Smp::flow_shift)),
        Choice("sample.method", 262, 21, "euler_a", 1, at(sample_of, &Smp::method)),
        Choice("sample.scheduler", 262, 17, "karras", 1, at(sample_of, &Smp::scheduler)),
        Int("sample.shifted_timestep", 262, 0, kI32Max, 0, at(sample_of, &Smp::shifted_timestep)),
        List("sample.sigmas", Kind::Floats, 262, at_list(sample_of, &Smp::sigmas, &Smp::sigma_count), kSigmas),
        Int("sample.steps", 262, 1, kI32Max, 20, at(sample_of, &Smp::steps)),
        Float("sample.guidance.distilled_guidance", 262, -kFMax, kFMax, 3.5f, at(guidance_of, &Gdn::distilled_guidance)),
        Float("sample.guidance.img_cfg", 262, -kFMax, kFMax, kInf, at(guidance_of, &Gdn::img_cfg)),
        Float("sample.guidance.txt_cfg", 262, -kFMax, kFMax, 7.0f, at(guidance_of, &Gdn::txt_cfg)),
        Float("sample.guidance.slg.layer_end", 262, 0, 1.0, 0.2f, at(slg_of, &Slg::layer_end)),
        Float("sample.guidance.slg.layer_start", 262, 0, 1.0, 0.01f, at(slg_of, &Slg::layer_start)),
        List("sample.guidance.slg.layers", Kind::Ints, 262, at_list(slg_of, &Slg::layers, &Slg::layer_count),
             kLayers),
        Float("sample.guidance.slg.scale", 262, 0, kFMax, 0.0f, at(slg_of, &Slg::scale)),

        // step cache
        Int("cache.bn_compute_blocks", 262, 0, kI32Max, 0, at(cache_of, &Cch::bn_compute_blocks)),
        Float("cache.end_percent", 262, 0, 1.0, 0.95f, at(cache_of, &Cch::end_percent)),
        Float("cache.error_decay_rate", 262, 0, 1.0, 1.0f, at(cache_of, &Cch::error_decay_rate)),
        Int("cache.fn_compute_blocks", 262, 0, kI32Max, 8, at(cache_of, &Cch::fn_compute_blocks)),
        Int("cache.max_cached_steps", 262, kI32Min, kI32Max, -1, at(cache_of, &Cch::max_cached_steps)),
        Int("cache.max_continuous_cached_steps", 262, kI32Min, kI32Max, -1,
            at(cache_of, &Cch::max_continuous_cached_steps)),
        Int("cache.max_warmup_steps", 262, 0, kI32Max, 8, at(cache_of, &Cch::max_warmup_steps)),
        Choice("cache.mode", 262, 0, "cache_dit", 5, at(cache_of, &Cch::mode)),
        Bool("cache.reset_error_on_compute", 262, true, at(cache_of, &Cch::reset_error_on_compute)),
        Float("cache.residual_diff_threshold", 262, 0, kFMax, 0.08f, at(cache_of, &Cch::residual_diff_threshold)),
        Float("cache.reuse_threshold", 262, 0, kFMax, kInf, at(cache_of, &Cch::reuse_threshold)),
        Text("cache.scm_mask", 262, at(cache_of, &Cch::scm_mask)),
        Bool("cache.scm_policy_dynamic", 262, true, at(cache_of, &Cch::scm_policy_dynamic)),
        Float("cache.spectrum_flex_window", 262, 0, kFMax, 0.5f, at(cache_of, &Cch::spectrum_flex_window)),
        Float("cache.spectrum_lam", 262, 0, kFMax, 1.0f, at(cache_of, &Cch::spectrum_lam)),
        Int("cache.spectrum_m", 262, 1, kI32Max, 3, at(cache_of, &Cch::spectrum_m)),
        Float("cache.spectrum_stop_percent", 262, 0, 1.0, 0.9f, at(cache_of, &Cch::spectrum_stop_percent)),
        Float("cache.spectrum_w", 262, 0, kFMax, 0.4f, at(cache_of, &Cch::spectrum_w)),
        Int("cache.spectrum_warmup_steps", 262, 0, kI32Max, 4, at(cache_of, &Cch::spectrum_warmup_steps)),
        Int("cache.spectrum_window_size", 262, 1, kI32Max, 2, at(cache_of, &Cch::spectrum_window_size)),
        Float("cache.start_percent", 262, 0, 1.0, 0.15f, at(cache_of, &Cch::start_percent)),
        Int("cache.taylorseer_n_derivatives", 262, 0, kI32Max, 1, at(cache_of, &Cch::taylorseer_n_derivatives)),
        Int("cache.taylorseer_skip_interval", 262, 1, kI32Max, 1, at(cache_of, &Cch::taylorseer_skip_interval)),
        Bool("cache.use_relative_threshold", 262, true, at(cache_of, &Cch::use_relative_threshold)),

        // hires fix
        Float("hires.denoising_strength", 6, 0, 1.0, 0.7f, at(hires_of, &Hrs::denoising_strength)),
        Bool("hires.enabled", 6, false, at(hires_of, &Hrs::enabled)),
        Text("hires.model_path", 6, at(hires_of, &Hrs::model_path)),
        Float("hires.scale", 6, 0, kFMax, 2.0f, at(hires_of, &Hrs::scale)),
        List("hires.sigmas", Kind::Floats, 6, at_list(hires_of, &Hrs::sigmas, &Hrs::sigma_count), kSigmas),
        Int("hires.steps", 6, 0, kI32Max, 0, at(hires_of, &Hrs::steps)),
        Int("hires.target_height", 6, 0, kI32Max, 0, at(hires_of, &Hrs::target_height)),
        Int("hires.target_width", 6, 0, kI32Max, 0, at(hires_of, &Hrs::target_width)),
        Int("hires.upscale_tile_size", 6, 64, kI32Max, 128, at(hires_of, &Hrs::upscale_tile_size)),
        Choice("hires.upscaler", 6, 1, "latent_bicubic_antialiased", 6, at(hires_of, &Hrs::upscaler)),

        // autoencoder tiling
        Bool("vae_tiling.enabled", 262, false, at(tiling_of, &Tlg::enabled)),
        Text("vae_tiling.extra_tiling_args", 262, at(tiling_of, &Tlg::extra_tiling_args)),
        Float("vae_tiling.rel_size_h", 262, 0, kFMax, 0.0f, at(tiling_of, &Tlg::rel_size_h)),
        Float("vae_tiling.rel_size_w", 262, 0, kFMax, 0.0f, at(tiling_of, &Tlg::rel_size_w)),
        Float("vae_tiling.target_overlap", 262, 0, 0.99, 0.5f, at(tiling_of, &Tlg::target_overlap)),
        Bool("vae_tiling.temporal_tiling", 262, false, at(tiling_of, &Tlg::temporal_tiling)),
        Int("vae_tiling.tile_size_h", 262, 0, kI32Max, 0, at(tiling_of, &Tlg::tile_size_h)),
        Int("vae_tiling.tile_size_w", 262, 0, kI32Max, 0, at(tiling_of, &Tlg::tile_size_w)),

        // upscaler, video upscaler and detailer
        Tensor1("image", 272, at(upscaler_of, &vx::PostprocessConfig::input_image)),
        Bool("conv_direct", 8, false, at(upscaler_of, &vx::PostprocessConfig::direct_conv)),
        Int("tile_size", 8, 64, kI32Max, 128, at(upscaler_of, &vx::PostprocessConfig::tile_size)),
        Int("upscale_factor", 32, 1, kI32Max, 0, at(video_upscaler_of, &vx::VideoUpscalerConfig::upscale_factor)),
        Frames("frames", 64,
               at_list(video_upscale_of, &vx::VideoUpscaleConfig::frames, &vx::VideoUpscaleConfig::frame_count)),
        Int("window_size", 64, 1, kI32Max, 16, at(video_upscale_of, &vx::VideoUpscaleConfig::window_size)),
        Int("temporal_chunk_size", 64, 1, kI32Max, 5, at(video_upscale_of, &vx::VideoUpscaleConfig::chunk_size)),
        Text("adetail.prompt", 256, at(detailer_of, &vx::ADetailConfig::prompt)),
        Text("adetail.negative_prompt", 256, at(detailer_of, &vx::ADetailConfig::negative_prompt)),
        Text("adetail.args", 256, at(detailer_of, &vx::ADetailConfig::extra_args)),
        Int("adetail.detection_limit", 256, 1, kI32Max, 0, at(detailer_of, &vx::ADetailConfig::detection_limit)),
    };
    // The integer builder can only render a number, so the marker for the core count is put in
    // afterwards. Operation 32 gets its own entry, as the video upscaler record keeps 0 when
    // unset, while 1, 8 and 128 resolve to the core count.
    for (KeyRow& row : rows) {
        if (std::string(row.key) == "n_threads") {
            row.fallback = kCores;
            row.or_for(32, "0");
        }
    }
    return rows;
}

const std::vector<KeyRow>& rows() {
    // Built once on first use and then constant, so references to its rows stay valid for the
    // whole run.
    static const std::vector<KeyRow> table = expected_keys();
    return table;
}

std::string expected_default(const KeyRow& row, uint32_t op) {
    // The operation's own default is looked up before the marker is replaced. For `n_threads`,
    // operation 32 therefore yields "0" and operation 1 yields the core count.
    const std::string value = row.fallback_for(op);
    return value == kCores ? show(vx_get_num_physical_cores()) : value;
}

// ---- values to set ------------------------------------------------------------------------

// Tensors and lists that every setter accepts, kept alive for the whole run.
struct Samples {
    // Extents run channels, width, height, and for frames the number of frames: {3, 5, 4, 2} is
    // two images of 5 by 4. The rendered samples "5x4x3" and "n=2" follow from these numbers and
    // change with them.
    Tensor rgb    = make_tensor(kU8, {3, 5, 4});
    Tensor rgb2   = make_tensor(kU8, {3, 6, 2});
    Tensor frames = make_tensor(kU8, {3, 5, 4, 2});
    Tensor sound  = make_tensor(kF32, {2, 10});
};
Samples& samples() {
    // Created on first use, so no tensor is allocated before a test asks for one.
    static Samples s;
    return s;
}

// Sets the row's sample value: the integer or float maximum, the opposite of a
// boolean's default, a text or accepted name, a tensor or a short valid list.
// Returns the status and the rendering the resolved field should show.
std::pair<vx_status_t, std::string> set_sample(vx_opt* o, const KeyRow& row) {
    Samples& s = samples();
    const char* k = row.key;
    switch (row.kind) {
        case Kind::Bool: {
            // Any default other than "true" leads to true, so the value set always differs from
            // the one the field had.
            const bool v = row.fallback != "true";
            return {vx_opt_set_bool(o, k, v), show(v)};
        }
        case Kind::Int:
            // The maximum does double duty: it proves that the upper bound is accepted and it
            // differs from the defaults in the table. For `seed` the whole 64-bit value must come
            // through.
            return {vx_opt_set_int(o, k, row.int_max), std::to_string(row.int_max)};
        case Kind::Float:
            // The setter takes a double but the field is a float, so the expectation is narrowed
            // the same way: 0.99 for `vae_tiling.target_overlap` shows as 0.99000001.
            return {vx_opt_set_float(o, k, row.float_max), show(static_cast<float>(row.float_max))};
        case Kind::String:
            // A choice key refuses free text, so the row's own name is used and the number it
            // stands for is expected.
            if (row.name != nullptr) {
                return {vx_opt_set_string(o, k, row.name), std::to_string(row.name_value)};
            }
            return {vx_opt_set_string(o, k, "some text"), "'some text'"};
        case Kind::Tensor:
            // The stack has a fourth extent of 2 and resolves to a list, hence a count and not a
            // size.
            if (row.frames) {
                return {vx_opt_set_tensor(o, k, s.frames.get()), "n=2"};
            }
            return {vx_opt_set_tensor(o, k, s.rgb.get()), "5x4x3"};
        case Kind::Images: {
            // Two images of different size; the pointers are borrowed and the tensors stay with
            // `samples()`.
            vx_tensor_t* images[] = {s.rgb.get(), s.rgb2.get()};
            return {vx_opt_set_tensors(o, k, images, 2), "n=2"};
        }
        case Kind::Floats: {
            // Meets the rule in `kSigmas`: strictly decreasing, nonnegative and ending in zero.
            // Shortening it must keep the final 0.0f.
            const float sigmas[] = {3.0f, 1.5f, 0.0f};
            return {vx_opt_set_floats(o, k, sigmas, 3), "n=3"};
        }
        case Kind::Ints: {
            const int32_t layers[] = {7, 8};
            return {vx_opt_set_ints(o, k, layers, 2), "n=2"};
        }
        case Kind::Loras: {
            const vx_lora_t lora{false, 0.5f, "style.safetensors"};
            return {vx_opt_set_loras(o, k, &lora, 1), "n=1"};
        }
        case Kind::Embeddings: {
            const vx_embedding_t embedding{"tok", "tok.pt"};
            return {vx_opt_set_embeddings(o, k, &embedding, 1), "n=1"};
        }
        case Kind::Audios: {
            const vx_audio_t audio{16000, s.sound.get()};
            return {vx_opt_set_audios(o, k, &audio, 1), "n=1"};
        }
        case Kind::Videos: {
            const vx_video_t video{s.frames.get(), 12, {}};
            return {vx_opt_set_videos(o, k, &video, 1), "n=1"};
        }
    }
    // Reached only by a kind without a case above; the failing status then stops the test that
    // asked for a sample.
    return {VX_STATUS_INVALID_ARGUMENT, ""};
}

// The setter of each kind with a plain value: empty lists for the list kinds.
vx_status_t set_with_kind(vx_opt* o, const char* k, Kind kind) {
    // Serves two tests. One calls the setters that do not fit a key and expects a refusal for the
    // type; the other passes the key's own list kind and so replaces a stored list by an empty
    // one.
    switch (kind) {
        case Kind::Bool: return vx_opt_set_bool(o, k, true);
        case Kind::Int: return vx_opt_set_int(o, k, 1);
        case Kind::Float: return vx_opt_set_float(o, k, 0.5);
        case Kind::String: return vx_opt_set_string(o, k, "x");
        case Kind::Tensor: return vx_opt_set_tensor(o, k, samples().rgb.get());
        case Kind::Images: return vx_opt_set_tensors(o, k, nullptr, 0);
        case Kind::Floats: return vx_opt_set_floats(o, k, nullptr, 0);
        case Kind::Ints: return vx_opt_set_ints(o, k, nullptr, 0);
        case Kind::Loras: return vx_opt_set_loras(o, k, nullptr, 0);
        case Kind::Embeddings: return vx_opt_set_embeddings(o, k, nullptr, 0);
        case Kind::Audios: return vx_opt_set_audios(o, k, nullptr, 0);
        case Kind::Videos: return vx_opt_set_videos(o, k, nullptr, 0);
    }
    return VX_STATUS_INVALID_ARGUMENT;
}

// Resolution for the object's own operation. Operations whose required inputs
// are missing fail their final check with status 1, after every value was
// written, so the record is still read.
OptConfig resolve_for(vx_opt* o, uint32_t op) {
    OptConfig config;
    // The status is checked only for being one of the two expected ones. Resolving a video upscale
    // object without frames, for instance, need not succeed for its defaults to be read.
    const vx_status_t status = vx::api::resolve(o, static_cast<Operation>(op), config);
    EXPECT_TRUE(status == VX_STATUS_OK || status == VX_STATUS_INVALID_ARGUMENT) << vx_get_last_error();
    // The texts and lists in the record are plain pointers, so the callers read them while the
    // option object still exists.
    return config;
}

// The lowest operation the key serves.
uint32_t first_op(const KeyRow& row) {
    // Moves a single bit up until it hits the mask: 262 gives 2, 68 gives 4 and 272 gives 16. The
    // mask must not be 0, or the loop would find no bit to stop at.
    uint32_t op = 1;
    while ((row.purposes & op) == 0) {
        op <<= 1;
    }
    return op;
}

// The form shared by the refusals: for `fps` and a wrong setter it gives "fps: incorrect setter
// type".
std::string with_key(const KeyRow& row, const char* message) { return std::string(row.key) + ": " + message; }

std::vector<KeyRow> ranged_rows() {
    // The rows are copied, as the test suite takes its parameters by value.
    std::vector<KeyRow> ranged;
    for (const KeyRow& row : rows()) {
        if (row.kind == Kind::Int || row.kind == Kind::Float) {
            ranged.push_back(row);
        }
    }
    return ranged;
}

// GoogleTest allows only letters, digits and underscores in these names, and they must be unique
// within a suite. `cache.mode` becomes `cache_mode`, so two keys that differ only in a dot against
// an underscore would clash.
std::string test_name(const ::testing::TestParamInfo<KeyRow>& info) {
    std::string name = info.param.key;
    for (char& ch : name) {
        if (ch == '.') {
            ch = '_';
        }
    }
    return name;
}

// Two suites, because only the integer and float rows have a range; with one suite the range test
// would have to skip the rest of the rows.
class OptionKey : public ::testing::TestWithParam<KeyRow> {};
class OptionKeyRange : public ::testing::TestWithParam<KeyRow> {};


// Runs once per key and goes through the nine operations. An operation outside the mask must
// refuse the key; one inside it is taken through wrong setters, the default and a set value, in
// that order, on the same object.
TEST_P(OptionKey, MatchesItsRow) {
    const KeyRow& row = GetParam();
    const vx::api::ParamSpec* spec = vx::api::find_spec(row.key);
    // Fatal, since the lines below read through the pointer.
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->kind, row.kind);
    EXPECT_EQ(spec->purposes, row.purposes);
    EXPECT_EQ(spec->frames, row.frames);

    for (uint32_t op : kAllOps) {
        SCOPED_TRACE("operation " + std::to_string(op));
        Opt opt(create(op));
        if ((row.purposes & op) == 0) {
            // Excluded operations refuse the key with its own setter, and unset.
            EXPECT_EQ(set_sample(opt.get(), row).first, VX_STATUS_NOT_APPLICABLE);
            EXPECT_EQ(vx_get_last_error(), with_key(row, "parameter does not apply to this option object"));
            // Unsetting reports the same status rather than quietly doing nothing, even though the
            // object holds no value for the key.
            EXPECT_EQ(vx_opt_unset(opt.get(), row.key), VX_STATUS_NOT_APPLICABLE);
            EXPECT_TRUE(opt->values.empty());
            continue;
        }

        // Any other setter is the wrong one.
        for (uint32_t kind = 0; kind <= static_cast<uint32_t>(Kind::Videos); ++kind) {
            // The loop runs over the kinds by number, from 0 to `Videos`, which must stay the last
            // one: a kind placed after it would not be tried.
            if (static_cast<Kind>(kind) == row.kind) {
                continue;
            }
            EXPECT_EQ(set_with_kind(opt.get(), row.key, static_cast<Kind>(kind)), VX_STATUS_WRONG_TYPE) << kind;
            EXPECT_EQ(vx_get_last_error(), with_key(row, "incorrect setter type"));
        }
        // Shows that the refused setters stored nothing, which the next check needs, as it reads
        // the default from this same object.
        EXPECT_TRUE(opt->values.empty());

        // Unset, the field holds this operation's default.
        EXPECT_EQ(row.read(resolve_for(opt.get(), op), op), expected_default(row, op));

        // A value set reaches the field of every operation the key serves, so
        // each operation reads it from the record it uses.
        const auto [status, shown] = set_sample(opt.get(), row);
        // Fatal, because reading the fields after a failed setter would only repeat the failure
        // for each reader.
        ASSERT_EQ(status, VX_STATUS_OK) << vx_get_last_error();
        const OptConfig config = resolve_for(opt.get(), op);
        // One resolve must fill every record that the key serves, not just that of the current
        // operation. `sample.steps` set on an image object is read as operations 2, 4 and 256, and
        // the video request must show 2147483647 as well.
        for (uint32_t reader : kAllOps) {
            if ((row.purposes & reader) != 0) {
                EXPECT_EQ(row.read(config, reader), shown) << "read as operation " << reader;
            }
        }
    }
}

// Sets the lower bound, values just outside and the upper bound, and reads the field back in
// between. One operation is enough here, since the other test covers how a key reaches the rest.
TEST_P(OptionKeyRange, IsInclusiveAndOneStepBeyondIsRefused) {
    const KeyRow& row = GetParam();
    const vx::api::ParamSpec* spec = vx::api::find_spec(row.key);
    ASSERT_NE(spec, nullptr);
    const uint32_t op = first_op(row);
    Opt opt(create(op));
    // Resolves afresh on each call, so it shows what the object holds at that moment.
    auto read_back = [&] { return row.read(resolve_for(opt.get(), op), op); };

    if (row.kind == Kind::Int) {
        EXPECT_EQ(spec->int_min, row.int_min);
        EXPECT_EQ(spec->int_max, row.int_max);
        ASSERT_EQ(vx_opt_set_int(opt.get(), row.key, row.int_min), VX_STATUS_OK);
        EXPECT_EQ(read_back(), std::to_string(row.int_min));
        // `seed` starts at the lowest 64-bit value, where subtracting 1 would overflow a signed
        // integer; there is nothing below it to refuse. The check before adding 1 to the maximum
        // has the same reason.
        if (row.int_min > kI64Min) {
            // For `tile_size` this is 63 against a minimum of 64.
            EXPECT_EQ(vx_opt_set_int(opt.get(), row.key, row.int_min - 1), VX_STATUS_OUT_OF_RANGE);
            EXPECT_EQ(vx_get_last_error(), with_key(row, "integer outside supported range"));
        }
        ASSERT_EQ(vx_opt_set_int(opt.get(), row.key, row.int_max), VX_STATUS_OK);
        if (row.int_max < kI64Max) {
            EXPECT_EQ(vx_opt_set_int(opt.get(), row.key, row.int_max + 1), VX_STATUS_OUT_OF_RANGE);
            EXPECT_EQ(vx_get_last_error(), with_key(row, "integer outside supported range"));
        }
        EXPECT_EQ(read_back(), std::to_string(row.int_max)); // the refused value left the last one
        // The rest of the test is for floats, whose bounds cannot be stepped over by adding 1.
        return;
    }

    // Compared as exact doubles, so a bound like 0.99 must be kept by the library as a double;
    // stored as a float it would no longer be equal.
    EXPECT_EQ(spec->float_min, row.float_min);
    EXPECT_EQ(spec->float_max, row.float_max);
    const std::string refused = with_key(row, "float must be finite and within supported range");
    ASSERT_EQ(vx_opt_set_float(opt.get(), row.key, row.float_min), VX_STATUS_OK);
    EXPECT_EQ(read_back(), show(static_cast<float>(row.float_min)));
    // The first two are the nearest doubles outside the range. For a maximum of 1.0 that is about
    // 1.0000000000000002, which becomes exactly 1.0f when narrowed, so the setter has to compare
    // before it converts. NaN is listed apart from the infinities because it compares false with
    // any bound and needs the finite check.
    const double beyond[] = {std::nextafter(row.float_min, -HUGE_VAL), std::nextafter(row.float_max, HUGE_VAL),
                             HUGE_VAL, -HUGE_VAL, std::nan("")};
    for (double v : beyond) {
        EXPECT_EQ(vx_opt_set_float(opt.get(), row.key, v), VX_STATUS_OUT_OF_RANGE) << v;
        EXPECT_EQ(vx_get_last_error(), refused);
    }
    // Set only after the refusals, which shows that they leave the object usable.
    ASSERT_EQ(vx_opt_set_float(opt.get(), row.key, row.float_max), VX_STATUS_OK);
    EXPECT_EQ(read_back(), show(static_cast<float>(row.float_max)));
}

// The name function puts the key into the test name, for example
// `Keys/OptionKey.MatchesItsRow/attn_scale`, so one key can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Keys, OptionKey, ::testing::ValuesIn(rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Keys, OptionKeyRange, ::testing::ValuesIn(ranged_rows()), test_name);

TEST(OptionKeyTable, AddsEveryKeyOnceInItsGroupOrder) {
    const std::vector<vx::api::ParamSpec> specs = vx::api::make_specs();
    std::vector<std::string> built, expected;
    for (const vx::api::ParamSpec& spec : specs) {
        built.emplace_back(spec.key);
    }
    for (const KeyRow& row : rows()) {
        expected.emplace_back(row.key);
    }
    // Checked apart from the contents, so a key added to or dropped from both tables still has to
    // be confirmed here by hand.
    EXPECT_EQ(built.size(), 169u);
    // Comparing whole sequences finds a missing key, a doubled key and a changed order at once.
    EXPECT_EQ(built, expected);
}

TEST(OptionKeyTable, ListValidatorsReportTheirOwnMessage) {
    for (const KeyRow& row : rows()) {
        // Of the list kinds, these two have rows with a message of their own.
        if (row.kind != Kind::Floats && row.kind != Kind::Ints) {
            continue;
        }
        SCOPED_TRACE(row.key);
        const uint32_t op = first_op(row);
        Opt opt(create(op));
        // Strictly decreasing and nonnegative, but ending in 0.5 instead of zero, so it breaks
        // just one part of the rule.
        const float sigmas[]   = {2.0f, 0.5f};
        // The first index is valid and the second is not, so the validator has to look past the
        // first entry.
        const int32_t layers[] = {3, -1};
        const vx_status_t status = row.kind == Kind::Floats ? vx_opt_set_floats(opt.get(), row.key, sigmas, 2)
                                                                 : vx_opt_set_ints(opt.get(), row.key, layers, 2);
        // A bad list entry counts as an invalid argument, unlike a single number outside its
        // range, which gives the out-of-range status.
        EXPECT_EQ(status, VX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(vx_get_last_error(), with_key(row, row.message));
    }
}

TEST(OptionKeyTable, EmptyListsAreAcceptedAndResolveToNoList) {
    for (const KeyRow& row : rows()) {
        // Relies on the order of the kinds: the single-value kinds come before `Images` and the
        // list kinds from there on. Frames keys have the kind Tensor and are left out too.
        if (row.kind < Kind::Images) {
            continue;
        }
        SCOPED_TRACE(row.key);
        const uint32_t op = first_op(row);
        Opt opt(create(op));
        // A list with entries is stored first, so "none" at the end proves that the empty list
        // replaced it and was not simply ignored.
        ASSERT_EQ(set_sample(opt.get(), row).first, VX_STATUS_OK);
        ASSERT_EQ(set_with_kind(opt.get(), row.key, row.kind), VX_STATUS_OK); // null list, count 0
        EXPECT_EQ(row.read(resolve_for(opt.get(), op), op), "none");
    }
}

// ---- the key list of docs/option_keys.md --------------------------------------------------


// The cells of one table row of the list ("| a | b |"), "\|" kept inside a cell.
std::vector<std::string> doc_cells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    // Starts at 1 because the line opens with a bar, which also makes the look back at `line[i -
    // 1]` valid. A cell is stored when its closing bar is met, so text after the last bar is
    // dropped: "| a | b |" gives "a" and "b".
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|' && line[i - 1] != '\\') {
            const size_t first = cell.find_first_not_of(' ');
            const size_t last  = cell.find_last_not_of(' ');
            // A cell of blanks has no first character to keep, and `substr` would throw for that
            // position, so it becomes an empty text. For an escaped bar the backslash stays in the
            // cell.
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

std::string doc_type(const KeyRow& row) {
    // The words expected in the type column. Two kinds need more than the kind itself: a string
    // key with a known name is a "name", and a tensor key takes either "frames" or an "image".
    switch (row.kind) {
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::String: return row.name != nullptr ? "name" : "string";
        case Kind::Tensor: return row.frames ? "frames" : "image";
        case Kind::Images: return "image list";
        case Kind::Floats: return "float list";
        case Kind::Ints: return "int list";
        case Kind::Loras: return "LoRA list";
        case Kind::Embeddings: return "embedding list";
        case Kind::Audios: return "audio list";
        case Kind::Videos: return "video list";
    }
    return "?";
}

// The calls that read a key of these purposes (the video-upscaler objects,
// which no call takes, by their creators).
std::string doc_calls(uint32_t purposes) {
    // The index is the bit number of the operation, so the order must follow `kAllOps`: entry 0 is
    // operation 1 and entry 8 is operation 256.
    static const char* const kCalls[] = {"vx_ctx_create",       "vx_generate_image",          "vx_generate_video",
                                         "vx_upscaler_create",  "vx_upscale",                 "vx_vid_upscaler_opt_create",
                                         "vx_vid_upscale_opt_create", "vx_adetailer_create", "vx_adetail"};
    std::string calls;
    for (int bit = 0; bit < 9; ++bit) {
        if ((purposes & (1u << bit)) != 0) {
            // Mask 137 has the bits 0, 3 and 7 and gives "vx_ctx_create, vx_upscaler_create,
            // vx_adetailer_create". The document has to list the calls in this order with the same
            // separator.
            calls += (calls.empty() ? "" : ", ") + std::string(kCalls[bit]);
        }
    }
    return calls;
}

// Sets `text` (a documented default) with the setter of the row's kind.
vx_status_t set_text_value(vx_opt* o, const KeyRow& row, const std::string& text) {
    // The document gives the text as typed: a pair of double quotes stands for the empty string,
    // and for a boolean anything but "true" means false. Text that is no number makes the
    // conversion throw, which GoogleTest reports as a failure by default. Tensor and list keys
    // cannot have a written default, so they get a failing status.
    switch (row.kind) {
        case Kind::Bool: return vx_opt_set_bool(o, row.key, text == "true");
        case Kind::Int: return vx_opt_set_int(o, row.key, std::stoll(text));
        case Kind::Float: return vx_opt_set_float(o, row.key, std::stod(text));
        case Kind::String: return vx_opt_set_string(o, row.key, text == "\"\"" ? "" : text.c_str());
        default: return VX_STATUS_WRONG_TYPE;
    }
}


// The list the public header points to names every key of the table once,
// with its type and the calls that read it; a default written in backticks
// is what the unset key resolves to (setting it changes nothing), "none" is
// no value, "unset" a float left infinite for the model to choose.
TEST(OptionKeyList, DocumentsEveryKeyWithItsTypeCallsAndDefault) {
    // The path is built from the fixtures directory, so the document must stay at this place
    // relative to it.
    const std::string path = std::string(VX_TEST_FIXTURES_DIR) + "/../../docs/option_keys.md";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::map<std::string, std::vector<std::string>> documented;
    for (std::string line; std::getline(in, line);) {
        // Only lines that open with a bar and a backtick are key rows; this passes over the
        // headings, the table rulers and the prose.
        if (line.rfind("| `", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells = doc_cells(line);
        // The cells are key, type, default, calls and a last one that only must not be empty. A
        // bar inside a cell has to be escaped, or the row splits into more than five. The check is
        // fatal because the cells are used by index below.
        ASSERT_EQ(cells.size(), 5u) << line;
        // Cuts the backticks off both ends: the five characters of `fps` with its backticks leave
        // the three in the middle.
        const std::string key = cells[0].substr(1, cells[0].size() - 2);
        EXPECT_TRUE(documented.emplace(key, cells).second) << key << " is listed twice";
    }
    for (const KeyRow& row : rows()) {
        SCOPED_TRACE(row.key);
        const auto it = documented.find(row.key);
        ASSERT_NE(it, documented.end()) << "not in " << path;
        const std::vector<std::string>& doc = it->second;
        EXPECT_EQ(doc[1], doc_type(row));
        EXPECT_EQ(doc[3], doc_calls(row.purposes));
        EXPECT_FALSE(doc[4].empty());

        // The documented default is compared for the lowest operation only. For `clip_skip` that
        // is image generation with -1, not video with 0.
        const uint32_t op = first_op(row);
        Opt opt(create(op));
        // Read before anything is set on the object, as the setter below uses the same one.
        const std::string unset = row.read(resolve_for(opt.get(), op), op);
        const std::string& fallback = doc[2];
        if (fallback[0] == '`') {
            // Takes the text between the first two backticks, so a remark may follow it. With
            // "`-1` (0 for video)" the second backtick is at position 3, which leaves the two
            // characters "-1".
            const std::string value = fallback.substr(1, fallback.find('`', 1) - 1);
            ASSERT_EQ(set_text_value(opt.get(), row, value), VX_STATUS_OK) << vx_get_last_error();
            // Setting the documented default must show the same text as leaving the key unset;
            // both go through the library, so rounding to float affects them alike.
            EXPECT_EQ(row.read(resolve_for(opt.get(), op), op), unset) << "documented default " << value;
        } else if (fallback == "none") {
            // Lists and images show "none" and texts show "null", and the document uses one word
            // for both.
            EXPECT_TRUE(unset == "none" || unset == "null") << unset;
        } else if (row.kind == Kind::Float && fallback.rfind("unset", 0) == 0) {
            // Only float keys can be unset in this sense. The cell may go on after the word, as
            // just its beginning is compared.
            EXPECT_EQ(unset, "inf");
        }
    }
    // Each key of the table was found above, so equal sizes mean that the document names no key
    // beyond them.
    EXPECT_EQ(documented.size(), rows().size());
}

} // namespace
