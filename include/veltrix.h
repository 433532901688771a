// Public C interface of the veltrix generation library.
#ifndef VELTRIX_H
#define VELTRIX_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Public enumerations are int-sized in both languages; in C++ the fixed
// underlying type makes every int value a valid value of the enumeration (one
// without a name included), so values arriving through this interface are
// always defined.
#ifdef __cplusplus
#define VX_ENUM(name) enum name : int
#else
#define VX_ENUM(name) enum name
#endif

// ---- status codes ------------------------------------------------------------
typedef VX_ENUM(vx_status_t) {
    VX_STATUS_OK                = 0,
    VX_STATUS_INVALID_ARGUMENT  = 1,
    VX_STATUS_UNKNOWN_PARAMETER = 2,
    VX_STATUS_WRONG_TYPE        = 3,
    VX_STATUS_OUT_OF_RANGE      = 4,
    VX_STATUS_NOT_APPLICABLE    = 5,
    VX_STATUS_OUT_OF_MEMORY     = 6,
    VX_STATUS_INIT_FAILED       = 7,
    VX_STATUS_FAILED            = 8,
    VX_STATUS_BUSY              = 9,
    VX_STATUS_CANCELLED         = 10,
} vx_status_t;

// ---- logging -----------------------------------------------------------------
typedef VX_ENUM(vx_log_level_t) {
    VX_LOG_DEBUG   = 0,
    VX_LOG_VERBOSE = 1,
    VX_LOG_INFO    = 2,
    VX_LOG_WARN    = 3,
    VX_LOG_ERROR   = 4,
} vx_log_level_t;

typedef void (*vx_log_cb_t)(vx_log_level_t level, const char* text, void* data);

// Installs the process-wide log callback; NULL switches output off.
void vx_set_log_callback(vx_log_cb_t cb, void* data);

// ---- progress and previews -----------------------------------------------------
typedef void (*vx_progress_cb_t)(int step, int steps, float time, void* data);

// Installs the process-wide progress callback. Without one, progress is drawn
// as a text bar on standard output.
void vx_set_progress_callback(vx_progress_cb_t cb, void* data);

// Number of preview passes begun since the preview callback was installed and
// the id of the latest one.
typedef struct vx_preview_info_t {
    int32_t count;
    int32_t id;
} vx_preview_info_t;

vx_preview_info_t vx_get_preview_info(void);

// Reference-counted tensor handle of the public interface.
typedef struct vx_tensor_t vx_tensor_t;

// ---- tensor handles --------------------------------------------------------------
// A handle holds a dense array of one element type together with its shape (at
// most 8 extents, extent 0 varying fastest). Element type codes: 1 uint8,
// 2 int32, 3 int64, 4 float, 5 double. Images are uint8 [channels, width,
// height], videos uint8 [channels, width, height, frames], sound float
// [channels, samples] with the channels of a sample interleaved.

// New handle (one reference) holding a copy of byte_size bytes; extents may be
// NULL when rank is 0 and data may be NULL when byte_size is 0. NULL on
// failure, with the reason in the last error.
vx_tensor_t* vx_tensor_create(int type, uint64_t rank, const int64_t* extents, const void* data,
                              uint64_t byte_size);
// Adds one reference and returns the handle (NULL is passed through).
vx_tensor_t* vx_tensor_retain(vx_tensor_t* tensor);
// Drops one reference; the last one frees the handle. NULL is ignored.
void vx_tensor_free(vx_tensor_t* tensor);
int vx_tensor_type(const vx_tensor_t* tensor);
uint64_t vx_tensor_rank(const vx_tensor_t* tensor);
uint64_t vx_tensor_byte_size(const vx_tensor_t* tensor);
// First element byte; NULL for a handle without elements. Valid while the
// handle lives.
void* vx_tensor_data(const vx_tensor_t* tensor);
// Extent of one axis; 0 when the axis is not below the rank.
int64_t vx_tensor_dim(const vx_tensor_t* tensor, uint64_t axis);

// A sound track: float samples [channels, samples] at sample_rate Hz.
typedef struct vx_audio_t {
    uint32_t sample_rate;
    vx_tensor_t* samples;
} vx_audio_t;

typedef void (*vx_preview_cb_t)(int step, int count, const vx_tensor_t* const* images,
                                bool noisy, void* data);

struct ggml_tensor;
typedef bool (*vx_backend_eval_cb_t)(struct ggml_tensor* t, bool ask, void* data);

// Callback the execution engine hands to the tensor library's scheduler for
// every graph segment it computes.
void vx_set_backend_eval_callback(vx_backend_eval_cb_t cb, void* data);

// ---- importance matrix -----------------------------------------------------------
// Statistics of the activations each weight matrix sees while graphs compute,
// used as importance values when weights are quantised on load. Collection
// runs from enable to disable (it installs the back-end evaluation callback).
bool vx_load_imatrix(const char* path);  // merges a saved file; false on a bad file
void vx_save_imatrix(const char* path);
void vx_enable_imatrix_collection(void);
void vx_disable_imatrix_collection(void);

// ---- last error ------------------------------------------------------------------
// Message of the last failing library call on the calling thread ("" after a
// successful call). Valid until the next library call on this thread.
const char* vx_get_last_error(void);

// ---- weight types ------------------------------------------------------------------
typedef VX_ENUM(vx_type_t) {
    VX_TYPE_F32     = 0,
    VX_TYPE_F16     = 1,
    VX_TYPE_Q4_0    = 2,
    VX_TYPE_Q4_1    = 3,
    VX_TYPE_Q5_0    = 6,
    VX_TYPE_Q5_1    = 7,
    VX_TYPE_Q8_0    = 8,
    VX_TYPE_Q8_1    = 9,
    VX_TYPE_Q2_K    = 10,
    VX_TYPE_Q3_K    = 11,
    VX_TYPE_Q4_K    = 12,
    VX_TYPE_Q5_K    = 13,
    VX_TYPE_Q6_K    = 14,
    VX_TYPE_Q8_K    = 15,
    VX_TYPE_IQ2_XXS = 16,
    VX_TYPE_IQ2_XS  = 17,
    VX_TYPE_IQ3_XXS = 18,
    VX_TYPE_IQ1_S   = 19,
    VX_TYPE_IQ4_NL  = 20,
    VX_TYPE_IQ3_S   = 21,
    VX_TYPE_IQ2_S   = 22,
    VX_TYPE_IQ4_XS  = 23,
    VX_TYPE_I8      = 24,
    VX_TYPE_I16     = 25,
    VX_TYPE_I32     = 26,
    VX_TYPE_I64     = 27,
    VX_TYPE_F64     = 28,
    VX_TYPE_IQ1_M   = 29,
    VX_TYPE_BF16    = 30,
    VX_TYPE_TQ1_0   = 34,
    VX_TYPE_TQ2_0   = 35,
    VX_TYPE_MXFP4   = 39,
    VX_TYPE_NVFP4   = 40,
    VX_TYPE_Q1_0    = 41,
    VX_TYPE_Q2_0    = 42,
    VX_TYPE_F8_E4M3 = 43,
    VX_TYPE_F8_E5M2 = 44,
    VX_TYPE_COUNT   = 45, // no type chosen
} vx_type_t;

// Name of a weight type ("NONE" for values outside 0..44).
const char* vx_type_name(vx_type_t type);
// Weight type of a name ("f16", "q8_0", "f8_e4m3", ...): exact comparison with
// the type names; VX_TYPE_COUNT for an unknown name. The text must not be NULL.
vx_type_t vx_type_from_name(const char* text);

// ---- generation enumerations ------------------------------------------------------
// Each enumeration runs from 0 without gaps; its *_COUNT value is no name of its
// own: parsers return it for a text they do not know, and requests use it for
// "not given" (sample method and scheduler: the model's default; prediction:
// automatic; sampler generator: follow the noise generator).

typedef VX_ENUM(vx_rng_type_t) {
    VX_RNG_STD_DEFAULT = 0,
    VX_RNG_CUDA        = 1,
    VX_RNG_CPU         = 2,
    VX_RNG_TYPE_COUNT  = 3,
} vx_rng_type_t;

typedef VX_ENUM(vx_sample_method_t) {
    VX_SAMPLE_METHOD_EULER          = 0,
    VX_SAMPLE_METHOD_EULER_A        = 1,
    VX_SAMPLE_METHOD_HEUN           = 2,
    VX_SAMPLE_METHOD_DPM2           = 3,
    VX_SAMPLE_METHOD_DPMPP2S_A      = 4,
    VX_SAMPLE_METHOD_DPMPP2M        = 5,
    VX_SAMPLE_METHOD_DPMPP2Mv2      = 6,
    VX_SAMPLE_METHOD_IPNDM          = 7,
    VX_SAMPLE_METHOD_IPNDM_V        = 8,
    VX_SAMPLE_METHOD_LCM            = 9,
    VX_SAMPLE_METHOD_DDIM_TRAILING  = 10,
    VX_SAMPLE_METHOD_TCD            = 11,
    VX_SAMPLE_METHOD_RES_MULTISTEP  = 12,
    VX_SAMPLE_METHOD_RES_2S         = 13,
    VX_SAMPLE_METHOD_ER_SDE         = 14,
    VX_SAMPLE_METHOD_EULER_CFG_PP   = 15,
    VX_SAMPLE_METHOD_EULER_A_CFG_PP = 16,
    VX_SAMPLE_METHOD_EULER_GE       = 17,
    VX_SAMPLE_METHOD_DPMPP2M_SDE    = 18,
    VX_SAMPLE_METHOD_DPMPP2M_SDE_BT = 19,
    VX_SAMPLE_METHOD_LMS            = 20,
    VX_SAMPLE_METHOD_COUNT          = 21,
} vx_sample_method_t;

typedef VX_ENUM(vx_scheduler_t) {
    VX_SCHEDULER_DISCRETE     = 0,
    VX_SCHEDULER_KARRAS       = 1,
    VX_SCHEDULER_EXPONENTIAL  = 2,
    VX_SCHEDULER_AYS          = 3,
    VX_SCHEDULER_GITS         = 4,
    VX_SCHEDULER_SGM_UNIFORM  = 5,
    VX_SCHEDULER_SIMPLE       = 6,
    VX_SCHEDULER_SMOOTHSTEP   = 7,
    VX_SCHEDULER_KL_OPTIMAL   = 8,
    VX_SCHEDULER_LCM          = 9,
    VX_SCHEDULER_BONG_TANGENT = 10,
    VX_SCHEDULER_LTX2         = 11,
    VX_SCHEDULER_LOGIT_NORMAL = 12,
    VX_SCHEDULER_FLUX2        = 13,
    VX_SCHEDULER_FLUX         = 14,
    VX_SCHEDULER_BETA         = 15,
    VX_SCHEDULER_LLADA_IMAGE  = 16,
    VX_SCHEDULER_COUNT        = 17,
} vx_scheduler_t;

typedef VX_ENUM(vx_prediction_t) {
    VX_PRED_EPS                = 0,
    VX_PRED_V                  = 1,
    VX_PRED_EDM_V              = 2,
    VX_PRED_SD3_FLOW           = 3,
    VX_PRED_FLUX_FLOW          = 4,
    VX_PRED_SEFI_FLOW          = 5,
    VX_PRED_MINIT2I_FLOW       = 6,
    VX_PRED_SENSENOVA_U1_FLOW  = 7,
    VX_PRED_FLUX3_FLOW         = 8,
    VX_PRED_MINIMAX_H3_AV_FLOW = 9,
    VX_PRED_MING_IMAGE_FLOW    = 10,
    VX_PREDICTION_COUNT        = 11,
} vx_prediction_t;

typedef VX_ENUM(vx_preview_t) {
    VX_PREVIEW_NONE  = 0,
    VX_PREVIEW_PROJ  = 1,
    VX_PREVIEW_TAE   = 2,
    VX_PREVIEW_VAE   = 3,
    VX_PREVIEW_COUNT = 4,
} vx_preview_t;

typedef VX_ENUM(vx_lora_apply_mode_t) {
    VX_LORA_APPLY_AUTO        = 0,
    VX_LORA_APPLY_IMMEDIATELY = 1,
    VX_LORA_APPLY_AT_RUNTIME  = 2,
    VX_LORA_APPLY_MODE_COUNT  = 3,
} vx_lora_apply_mode_t;

typedef VX_ENUM(vx_hires_upscaler_t) {
    VX_HIRES_UPSCALER_NONE                       = 0,
    VX_HIRES_UPSCALER_LATENT                     = 1,
    VX_HIRES_UPSCALER_LATENT_NEAREST             = 2,
    VX_HIRES_UPSCALER_LATENT_NEAREST_EXACT       = 3,
    VX_HIRES_UPSCALER_LATENT_ANTIALIASED         = 4,
    VX_HIRES_UPSCALER_LATENT_BICUBIC             = 5,
    VX_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED = 6,
    VX_HIRES_UPSCALER_LANCZOS                    = 7,
    VX_HIRES_UPSCALER_NEAREST                    = 8,
    VX_HIRES_UPSCALER_MODEL                      = 9,
    VX_HIRES_UPSCALER_COUNT                      = 10,
} vx_hires_upscaler_t;

typedef VX_ENUM(vx_control_type_t) {
    VX_CONTROL_NONE       = 0,
    VX_CONTROL_OPENPOSE   = 1,
    VX_CONTROL_DEPTH      = 2,
    VX_CONTROL_SCRIBBLE   = 3,
    VX_CONTROL_CANNY      = 4,
    VX_CONTROL_NORMAL     = 5,
    VX_CONTROL_SEGMENT    = 6,
    VX_CONTROL_TILE       = 7,
    VX_CONTROL_REPAINT    = 8,
    VX_CONTROL_TYPE_COUNT = 9,
} vx_control_type_t;

typedef VX_ENUM(vx_cache_mode_t) {
    VX_CACHE_DISABLED   = 0,
    VX_CACHE_EASYCACHE  = 1,
    VX_CACHE_UCACHE     = 2,
    VX_CACHE_DBCACHE    = 3,
    VX_CACHE_TAYLORSEER = 4,
    VX_CACHE_CACHE_DIT  = 5,
    VX_CACHE_SPECTRUM   = 6,
    VX_CACHE_MODE_COUNT = 7,
} vx_cache_mode_t;

// Names of the enumeration values: static text, "NONE" for a value without a
// name (the count and anything outside the range, negative values included).
// The parsers compare the whole text exactly (case-sensitive, no trimming) and
// return the count for an unknown text; the text must not be NULL. Besides the
// names, vx_scheduler_from_name accepts "normal" for VX_SCHEDULER_DISCRETE and
// vx_control_type_from_name the preprocessor words "hed", "softedge", "pidi",
// "ted" (scribble), "lineart", "anime_lineart", "mlsd" (canny), "seg"
// (segment), "inpaint" and "outpaint" (repaint); vx_cache_mode_from_name accepts
// "cache-dit" for VX_CACHE_CACHE_DIT.
const char* vx_rng_type_name(vx_rng_type_t type);
vx_rng_type_t vx_rng_type_from_name(const char* text);
const char* vx_sample_method_name(vx_sample_method_t method);
vx_sample_method_t vx_sample_method_from_name(const char* text);
const char* vx_scheduler_name(vx_scheduler_t scheduler);
vx_scheduler_t vx_scheduler_from_name(const char* text);
const char* vx_prediction_name(vx_prediction_t prediction);
vx_prediction_t vx_prediction_from_name(const char* text);
const char* vx_preview_name(vx_preview_t preview);
vx_preview_t vx_preview_from_name(const char* text);
const char* vx_lora_apply_mode_name(vx_lora_apply_mode_t mode);
vx_lora_apply_mode_t vx_lora_apply_mode_from_name(const char* text);
const char* vx_hires_upscaler_name(vx_hires_upscaler_t upscaler);
vx_hires_upscaler_t vx_hires_upscaler_from_name(const char* text);
const char* vx_control_type_name(vx_control_type_t type);
vx_control_type_t vx_control_type_from_name(const char* text);
const char* vx_cache_mode_name(vx_cache_mode_t mode);
vx_cache_mode_t vx_cache_mode_from_name(const char* text);

// Latent format forced on the autoencoder; AUTO lets the model decide.
typedef VX_ENUM(vx_vae_format_t) {
    VX_VAE_FORMAT_AUTO  = -1,
    VX_VAE_FORMAT_FLUX  = 0,
    VX_VAE_FORMAT_SD3   = 1,
    VX_VAE_FORMAT_FLUX2 = 2,
    VX_VAE_FORMAT_WAN   = 3,
} vx_vae_format_t;

// ---- request lists ------------------------------------------------------------------
// One LoRA adapter of a request; `path` NULL counts as empty.
typedef struct vx_lora_t {
    bool is_high_noise; // applies to the stand-alone high-noise diffusion model
    float multiplier;
    const char* path;
} vx_lora_t;

// One textual-inversion embedding: its name in prompts and its file.
typedef struct vx_embedding_t {
    const char* name;
    const char* path;
} vx_embedding_t;

// One reference video: uint8 frames [channels, width, height, frames] at fps
// frames per second, with an optional sound track (audio.samples may be NULL).
typedef struct vx_video_t {
    vx_tensor_t* frames;
    int32_t fps;
    vx_audio_t audio;
} vx_video_t;

// ---- option objects -------------------------------------------------------------------
// Every operation takes its settings from one option object, created for that
// operation alone. Values are set under option keys by the setter of the key's
// kind; each setter checks the key, its purpose, its kind and the value before
// storing anything, returns a status and leaves the reason in the last error.
// The object copies texts and lists and holds a reference of its own on every
// tensor handle it is given; the caller keeps (and may free) its own. One
// thread at a time may use an object.
//
// The keys, with their types, defaults, meanings and the calls that read
// them, are listed in option_keys.md: docs/option_keys.md in the source tree,
// share/doc/veltrix/option_keys.md where the library is installed. A key the
// library does not know is refused with VX_STATUS_UNKNOWN_PARAMETER, and the
// last error names the closest key.
typedef struct vx_opt vx_opt;

// NULL when the object cannot be made (the reason is in the last error).
vx_opt* vx_ctx_opt_create(void);
vx_opt* vx_img_gen_opt_create(void);
vx_opt* vx_vid_gen_opt_create(void);
vx_opt* vx_upscaler_opt_create(void);
vx_opt* vx_upscale_opt_create(void);
vx_opt* vx_vid_upscaler_opt_create(void);
vx_opt* vx_vid_upscale_opt_create(void);
vx_opt* vx_adetailer_opt_create(void);
vx_opt* vx_adetail_opt_create(void);
// Frees the object, its values and its tensor references; NULL is ignored.
void vx_opt_free(vx_opt* params);

vx_status_t vx_opt_set_bool(vx_opt* params, const char* key, bool value);
vx_status_t vx_opt_set_int(vx_opt* params, const char* key, int64_t value);
vx_status_t vx_opt_set_float(vx_opt* params, const char* key, double value);
// NULL text is refused; vx_opt_unset restores a key's default.
vx_status_t vx_opt_set_string(vx_opt* params, const char* key, const char* value);
vx_status_t vx_opt_set_tensor(vx_opt* params, const char* key, vx_tensor_t* tensor);
vx_status_t vx_opt_set_tensors(vx_opt* params, const char* key, vx_tensor_t* const* tensors, size_t count);
vx_status_t vx_opt_set_floats(vx_opt* params, const char* key, const float* values, size_t count);
vx_status_t vx_opt_set_ints(vx_opt* params, const char* key, const int32_t* values, size_t count);
vx_status_t vx_opt_set_loras(vx_opt* params, const char* key, const vx_lora_t* loras, size_t count);
vx_status_t vx_opt_set_embeddings(vx_opt* params, const char* key, const vx_embedding_t* embeddings,
                                  size_t count);
vx_status_t vx_opt_set_audios(vx_opt* params, const char* key, const vx_audio_t* audios, size_t count);
vx_status_t vx_opt_set_videos(vx_opt* params, const char* key, const vx_video_t* videos, size_t count);
// Removes the key's value (0 also when it was not set).
vx_status_t vx_opt_unset(vx_opt* params, const char* key);

// ---- cancellation and generation progress -------------------------------------------
typedef VX_ENUM(vx_cancel_mode_t) {
    VX_CANCEL_ALL            = 0, // stop as soon as possible, return nothing
    VX_CANCEL_KEEP_COMPLETED = 1, // sample no further image; decode and return the sampled ones
    VX_CANCEL_NONE           = 2, // keep running (every generation starts so)
} vx_cancel_mode_t;

// What a context's generation progress callback receives. The texts belong to
// the library and are valid only during the call.
typedef struct vx_generation_progress_t {
    const char* stage;  // "preparing", "sampling", ...
    const char* detail; // label of the current pass, "" when none
    const char* unit;   // "steps", "" for stage reports
    int32_t pass;       // the context's pass counter
    int64_t step;
    int64_t total;
} vx_generation_progress_t;

typedef void (*vx_generation_progress_cb_t)(const vx_generation_progress_t* progress, void* data);

// Loads an image named inside a prompt into *image (a U8 [channels, width,
// height] handle that stays the callback side's); nonzero on success.
typedef int (*vx_prompt_image_cb_t)(const char* reference, void* data, vx_tensor_t** image);

// ---- system --------------------------------------------------------------------------
// Physical CPU cores, the default thread count.
int vx_get_num_physical_cores(void);

// Writes "name\tdescription\n" per compute device into buf (cut to size-1
// bytes plus NUL) and returns the full length, so that a caller can ask with a
// NULL buffer first.
size_t vx_list_devices(char* buf, size_t size);

// ---- contexts, generation and results -------------------------------------------------
// A context owns one loaded model. Create it from a context option object;
// it runs one generation at a time (a second call while one runs answers
// VX_STATUS_BUSY at once). NULL is accepted where a context is read and then
// answers false, "Unknown" or nothing.
typedef struct vx_ctx_t vx_ctx_t;

vx_status_t vx_ctx_create(const vx_opt* params, vx_ctx_t** ctx_out);
// Takes no lock: no other call may be using the context.
void vx_ctx_free(vx_ctx_t* ctx);
// Stops the running generation as the mode says (a mode outside 0..2 is
// VX_CANCEL_ALL); may be called from any thread. Every generation starts in
// VX_CANCEL_NONE, so a mode stored before its pipeline starts has no effect.
void vx_cancel_generation(vx_ctx_t* ctx, vx_cancel_mode_t mode);
bool vx_ctx_supports_image_generation(vx_ctx_t* ctx);
bool vx_ctx_supports_video_generation(vx_ctx_t* ctx);
// Display name of the loaded model version; static text.
const char* vx_get_model_version_name(vx_ctx_t* ctx);

// Installs the process-wide preview callback: mode "none", "proj", "tae" or
// "vae" (exact), a preview every `interval` steps, of the denoised and/or the
// noisy latent. Shared by all contexts.
vx_status_t vx_set_preview_callback(vx_preview_cb_t cb, const char* mode, int32_t interval, bool denoised,
                                    bool noisy, void* data);
// The two context callbacks wait for a running generation on another thread
// and change nothing when called from inside one (from a callback).
void vx_set_prompt_image_callback(vx_ctx_t* ctx, vx_prompt_image_cb_t cb, void* data);
void vx_set_generation_progress_callback(vx_ctx_t* ctx, vx_generation_progress_cb_t cb, void* data);

// Build identity: the short commit id (7 hex digits), and
// "<branch>-<release>-<release commit>-<commits since>-g<commit>".
const char* vx_commit(void);
const char* vx_version(void);

// The output of one generation: images (or video frames) as U8 [channels,
// width, height] handles, a generation-info JSON text per image (one for a
// whole video), and for a video its fps and optional sound. Everything a
// result hands out belongs to it until vx_result_free (retain a tensor to
// keep it longer). Accessors answer NULL or 0 on a bad argument and leave the
// reason in the last error.
typedef struct vx_result vx_result;

// params of purpose image (video) generation; *result_out is NULL unless 0 is
// returned. Statuses: 1, 5 (the request does not fit the loaded model; the
// last error names the option key), 6, 7 (model files could not be
// refreshed), 8, 9 (the context is busy), 10 (cancelled with VX_CANCEL_ALL).
vx_status_t vx_generate_image(vx_ctx_t* ctx, const vx_opt* params, vx_result** result_out);
vx_status_t vx_generate_video(vx_ctx_t* ctx, const vx_opt* params, vx_result** result_out);

// The Canny edge map of a U8 image as a new handle (the input is unchanged).
vx_status_t vx_preprocess_canny(const vx_tensor_t* image, float high_threshold, float low_threshold, float weak,
                                float strong, bool inverse, vx_tensor_t** image_out);

void vx_result_free(vx_result* result);
int32_t vx_result_get_kind(const vx_result* result); // 1 images, 2 video
size_t vx_result_get_image_count(const vx_result* result);
vx_tensor_t* vx_result_get_image(const vx_result* result, size_t index);
const char* vx_result_get_generation_info(const vx_result* result, size_t index);
// NULL (without error) for a result without sound.
const vx_audio_t* vx_result_get_audio(const vx_result* result);
int32_t vx_result_get_fps(const vx_result* result);
// The frames of a video as one U8 [channels, width, height, frames] tensor,
// built on the first call.
const vx_video_t* vx_result_get_video(vx_result* result);

// ---- image upscaler ------------------------------------------------------------------
// A learned image upscaler (ESRGAN-type or MoSR) loaded from one checkpoint,
// with back-ends and threads of its own. Calls on one upscaler must not
// overlap.
typedef struct vx_upscaler vx_upscaler;

// params of purpose upscaler setup ("model_path" required; the file is opened
// as given). *upscaler_out is NULL unless 0 is returned. Statuses: 1, 5, 6,
// 7 (the file could not be loaded as an upscaler; the log says why).
vx_status_t vx_upscaler_create(const vx_opt* params, vx_upscaler** upscaler_out);
// NULL is ignored; the last error is left as it was.
void vx_upscaler_free(vx_upscaler* upscaler);
// params of purpose upscale run ("image": a U8 RGB image). The result holds
// one image, the input enlarged by the upscaler's scale. Statuses: 1, 4 (the
// enlarged size would not fit), 5, 6, 8.
vx_status_t vx_upscale(vx_upscaler* upscaler, const vx_opt* params, vx_result** result_out);
// The enlargement factor; 0 for a NULL upscaler.
int32_t vx_upscaler_get_scale(vx_upscaler* upscaler);
// The enlargement factor of the checkpoint at path, read from its tensor
// table alone; 0 when it is no upscaler this library can use. The last error
// is left as it was.
int32_t vx_upscaler_probe_scale(const char* path);

// ---- object detailer ----------------------------------------------------------------
// A YOLOv8 detector that finds objects in a finished image; vx_adetail
// redraws each found object by inpainting on a generation context and blends
// it back. One thread at a time may use a detailer.
typedef struct vx_adetailer vx_adetailer;

// params of purpose detailer setup ("model_path" required; "n_threads",
// "backend", "params_backend"). *adetailer_out is NULL unless 0 is returned.
// Statuses: 1, 5, 6, 7 (the file could not be loaded as a detector; the log
// says why).
vx_status_t vx_adetailer_create(const vx_opt* params, vx_adetailer** adetailer_out);
// NULL is ignored.
void vx_adetailer_free(vx_adetailer* adetailer);
// params of purpose detailing run ("image" required; "adetail.prompt",
// "adetail.negative_prompt", "adetail.args", "adetail.detection_limit" (most
// detections one pass redraws; unset: as many as max_detections) and the
// generation keys of that purpose; canvas 512 x 512 and strength 0.4 unless
// set). ctx must hold a model that generates images. The result holds one
// image at the input's size (four channels for a four-channel input, else
// three) and its generation info. Statuses: 1 (also a refused "adetail.args" text, the
// reason in the last error), 5, 6, 8, 10 (cancelled between detections), and
// the status of a failed inpainting generation (9 when the context is busy).
vx_status_t vx_adetail(vx_adetailer* adetailer, vx_ctx_t* ctx, const vx_opt* params, vx_result** result_out);

// ---- former names ---------------------------------------------------------------------
// The names these declarations had before every public name took the vx_
// prefix, kept for programs written against them: the types as typedefs, the
// values as macros, the functions as wrappers that the compiler reports as
// deprecated where they are used. Defining VX_NO_DEPRECATED_NAMES leaves them
// out (the library and its own programs are built so).
#ifndef VX_NO_DEPRECATED_NAMES
#if defined(__cplusplus)
#define VX_DEPRECATED(replacement) [[deprecated("use " replacement)]]
#elif defined(__GNUC__) || defined(__clang__)
#define VX_DEPRECATED(replacement) __attribute__((deprecated("use " replacement)))
#else
#define VX_DEPRECATED(replacement)
#endif

typedef vx_rng_type_t rng_type_t;
#define STD_DEFAULT_RNG VX_RNG_STD_DEFAULT
#define CUDA_RNG        VX_RNG_CUDA
#define CPU_RNG         VX_RNG_CPU
#define RNG_TYPE_COUNT  VX_RNG_TYPE_COUNT

typedef vx_sample_method_t sample_method_t;
#define EULER_SAMPLE_METHOD          VX_SAMPLE_METHOD_EULER
#define EULER_A_SAMPLE_METHOD        VX_SAMPLE_METHOD_EULER_A
#define HEUN_SAMPLE_METHOD           VX_SAMPLE_METHOD_HEUN
#define DPM2_SAMPLE_METHOD           VX_SAMPLE_METHOD_DPM2
#define DPMPP2S_A_SAMPLE_METHOD      VX_SAMPLE_METHOD_DPMPP2S_A
#define DPMPP2M_SAMPLE_METHOD        VX_SAMPLE_METHOD_DPMPP2M
#define DPMPP2Mv2_SAMPLE_METHOD      VX_SAMPLE_METHOD_DPMPP2Mv2
#define IPNDM_SAMPLE_METHOD          VX_SAMPLE_METHOD_IPNDM
#define IPNDM_V_SAMPLE_METHOD        VX_SAMPLE_METHOD_IPNDM_V
#define LCM_SAMPLE_METHOD            VX_SAMPLE_METHOD_LCM
#define DDIM_TRAILING_SAMPLE_METHOD  VX_SAMPLE_METHOD_DDIM_TRAILING
#define TCD_SAMPLE_METHOD            VX_SAMPLE_METHOD_TCD
#define RES_MULTISTEP_SAMPLE_METHOD  VX_SAMPLE_METHOD_RES_MULTISTEP
#define RES_2S_SAMPLE_METHOD         VX_SAMPLE_METHOD_RES_2S
#define ER_SDE_SAMPLE_METHOD         VX_SAMPLE_METHOD_ER_SDE
#define EULER_CFG_PP_SAMPLE_METHOD   VX_SAMPLE_METHOD_EULER_CFG_PP
#define EULER_A_CFG_PP_SAMPLE_METHOD VX_SAMPLE_METHOD_EULER_A_CFG_PP
#define EULER_GE_SAMPLE_METHOD       VX_SAMPLE_METHOD_EULER_GE
#define DPMPP2M_SDE_SAMPLE_METHOD    VX_SAMPLE_METHOD_DPMPP2M_SDE
#define DPMPP2M_SDE_BT_SAMPLE_METHOD VX_SAMPLE_METHOD_DPMPP2M_SDE_BT
#define LMS_SAMPLE_METHOD            VX_SAMPLE_METHOD_LMS
#define SAMPLE_METHOD_COUNT          VX_SAMPLE_METHOD_COUNT

typedef vx_scheduler_t scheduler_t;
#define DISCRETE_SCHEDULER     VX_SCHEDULER_DISCRETE
#define KARRAS_SCHEDULER       VX_SCHEDULER_KARRAS
#define EXPONENTIAL_SCHEDULER  VX_SCHEDULER_EXPONENTIAL
#define AYS_SCHEDULER          VX_SCHEDULER_AYS
#define GITS_SCHEDULER         VX_SCHEDULER_GITS
#define SGM_UNIFORM_SCHEDULER  VX_SCHEDULER_SGM_UNIFORM
#define SIMPLE_SCHEDULER       VX_SCHEDULER_SIMPLE
#define SMOOTHSTEP_SCHEDULER   VX_SCHEDULER_SMOOTHSTEP
#define KL_OPTIMAL_SCHEDULER   VX_SCHEDULER_KL_OPTIMAL
#define LCM_SCHEDULER          VX_SCHEDULER_LCM
#define BONG_TANGENT_SCHEDULER VX_SCHEDULER_BONG_TANGENT
#define LTX2_SCHEDULER         VX_SCHEDULER_LTX2
#define LOGIT_NORMAL_SCHEDULER VX_SCHEDULER_LOGIT_NORMAL
#define FLUX2_SCHEDULER        VX_SCHEDULER_FLUX2
#define FLUX_SCHEDULER         VX_SCHEDULER_FLUX
#define BETA_SCHEDULER         VX_SCHEDULER_BETA
#define LLADA_IMAGE_SCHEDULER  VX_SCHEDULER_LLADA_IMAGE
#define SCHEDULER_COUNT        VX_SCHEDULER_COUNT

typedef vx_prediction_t prediction_t;
#define EPS_PRED               VX_PRED_EPS
#define V_PRED                 VX_PRED_V
#define EDM_V_PRED             VX_PRED_EDM_V
#define SD3_FLOW_PRED          VX_PRED_SD3_FLOW
#define FLUX_FLOW_PRED         VX_PRED_FLUX_FLOW
#define SEFI_FLOW_PRED         VX_PRED_SEFI_FLOW
#define MINIT2I_FLOW_PRED      VX_PRED_MINIT2I_FLOW
#define SENSENOVA_U1_FLOW_PRED VX_PRED_SENSENOVA_U1_FLOW
#define FLUX3_FLOW_PRED        VX_PRED_FLUX3_FLOW
#define H3_AV_FLOW_PRED        VX_PRED_MINIMAX_H3_AV_FLOW
#define MING_IMAGE_FLOW_PRED   VX_PRED_MING_IMAGE_FLOW
#define PREDICTION_COUNT       VX_PREDICTION_COUNT

typedef vx_preview_t preview_t;
#define PREVIEW_NONE  VX_PREVIEW_NONE
#define PREVIEW_PROJ  VX_PREVIEW_PROJ
#define PREVIEW_TAE   VX_PREVIEW_TAE
#define PREVIEW_VAE   VX_PREVIEW_VAE
#define PREVIEW_COUNT VX_PREVIEW_COUNT

typedef vx_lora_apply_mode_t lora_apply_mode_t;
#define LORA_APPLY_AUTO        VX_LORA_APPLY_AUTO
#define LORA_APPLY_IMMEDIATELY VX_LORA_APPLY_IMMEDIATELY
#define LORA_APPLY_AT_RUNTIME  VX_LORA_APPLY_AT_RUNTIME
#define LORA_APPLY_MODE_COUNT  VX_LORA_APPLY_MODE_COUNT

// A former name-parser: the prefixed parser under its old name.
#define VX_FORMER_NAME_PARSER(type, former, parser) \
    VX_DEPRECATED(#parser) static inline type former(const char* text) { return parser(text); }
VX_FORMER_NAME_PARSER(vx_type_t, str_to_vx_type, vx_type_from_name)
VX_FORMER_NAME_PARSER(vx_rng_type_t, str_to_rng_type, vx_rng_type_from_name)
VX_FORMER_NAME_PARSER(vx_sample_method_t, str_to_sample_method, vx_sample_method_from_name)
VX_FORMER_NAME_PARSER(vx_scheduler_t, str_to_scheduler, vx_scheduler_from_name)
VX_FORMER_NAME_PARSER(vx_prediction_t, str_to_prediction, vx_prediction_from_name)
VX_FORMER_NAME_PARSER(vx_preview_t, str_to_preview, vx_preview_from_name)
VX_FORMER_NAME_PARSER(vx_lora_apply_mode_t, str_to_lora_apply_mode, vx_lora_apply_mode_from_name)
VX_FORMER_NAME_PARSER(vx_hires_upscaler_t, str_to_vx_hires_upscaler, vx_hires_upscaler_from_name)
VX_FORMER_NAME_PARSER(vx_control_type_t, str_to_vx_control_type, vx_control_type_from_name)
VX_FORMER_NAME_PARSER(vx_cache_mode_t, str_to_vx_cache_mode, vx_cache_mode_from_name)
#undef VX_FORMER_NAME_PARSER
VX_DEPRECATED("vx_load_imatrix")
static inline bool load_imatrix(const char* path) { return vx_load_imatrix(path); }
VX_DEPRECATED("vx_save_imatrix")
static inline void save_imatrix(const char* path) { vx_save_imatrix(path); }
VX_DEPRECATED("vx_enable_imatrix_collection")
static inline void enable_imatrix_collection(void) {
    vx_enable_imatrix_collection();
}
VX_DEPRECATED("vx_disable_imatrix_collection")
static inline void disable_imatrix_collection(void) {
    vx_disable_imatrix_collection();
}
#undef VX_DEPRECATED
#endif // VX_NO_DEPRECATED_NAMES

#ifdef __cplusplus
}
#endif

#endif // VELTRIX_H
