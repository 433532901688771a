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
bool load_imatrix(const char* path);  // merges a saved file; false on a bad file
void save_imatrix(const char* path);
void enable_imatrix_collection(void);
void disable_imatrix_collection(void);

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
vx_type_t str_to_vx_type(const char* text);

// ---- generation enumerations ------------------------------------------------------
// Each enumeration runs from 0 without gaps; its *_COUNT value is no name of its
// own: parsers return it for a text they do not know, and requests use it for
// "not given" (sample method and scheduler: the model's default; prediction:
// automatic; sampler generator: follow the noise generator).

typedef VX_ENUM(rng_type_t) {
    STD_DEFAULT_RNG = 0,
    CUDA_RNG        = 1,
    CPU_RNG         = 2,
    RNG_TYPE_COUNT  = 3,
} rng_type_t;

typedef VX_ENUM(sample_method_t) {
    EULER_SAMPLE_METHOD          = 0,
    EULER_A_SAMPLE_METHOD        = 1,
    HEUN_SAMPLE_METHOD           = 2,
    DPM2_SAMPLE_METHOD           = 3,
    DPMPP2S_A_SAMPLE_METHOD      = 4,
    DPMPP2M_SAMPLE_METHOD        = 5,
    DPMPP2Mv2_SAMPLE_METHOD      = 6,
    IPNDM_SAMPLE_METHOD          = 7,
    IPNDM_V_SAMPLE_METHOD        = 8,
    LCM_SAMPLE_METHOD            = 9,
    DDIM_TRAILING_SAMPLE_METHOD  = 10,
    TCD_SAMPLE_METHOD            = 11,
    RES_MULTISTEP_SAMPLE_METHOD  = 12,
    RES_2S_SAMPLE_METHOD         = 13,
    ER_SDE_SAMPLE_METHOD         = 14,
    EULER_CFG_PP_SAMPLE_METHOD   = 15,
    EULER_A_CFG_PP_SAMPLE_METHOD = 16,
    EULER_GE_SAMPLE_METHOD       = 17,
    DPMPP2M_SDE_SAMPLE_METHOD    = 18,
    DPMPP2M_SDE_BT_SAMPLE_METHOD = 19,
    LMS_SAMPLE_METHOD            = 20,
    SAMPLE_METHOD_COUNT          = 21,
} sample_method_t;

typedef VX_ENUM(scheduler_t) {
    DISCRETE_SCHEDULER     = 0,
    KARRAS_SCHEDULER       = 1,
    EXPONENTIAL_SCHEDULER  = 2,
    AYS_SCHEDULER          = 3,
    GITS_SCHEDULER         = 4,
    SGM_UNIFORM_SCHEDULER  = 5,
    SIMPLE_SCHEDULER       = 6,
    SMOOTHSTEP_SCHEDULER   = 7,
    KL_OPTIMAL_SCHEDULER   = 8,
    LCM_SCHEDULER          = 9,
    BONG_TANGENT_SCHEDULER = 10,
    LTX2_SCHEDULER         = 11,
    LOGIT_NORMAL_SCHEDULER = 12,
    FLUX2_SCHEDULER        = 13,
    FLUX_SCHEDULER         = 14,
    BETA_SCHEDULER         = 15,
    LLADA_IMAGE_SCHEDULER  = 16,
    SCHEDULER_COUNT        = 17,
} scheduler_t;

typedef VX_ENUM(prediction_t) {
    EPS_PRED               = 0,
    V_PRED                 = 1,
    EDM_V_PRED             = 2,
    SD3_FLOW_PRED          = 3,
    FLUX_FLOW_PRED         = 4,
    SEFI_FLOW_PRED         = 5,
    MINIT2I_FLOW_PRED      = 6,
    SENSENOVA_U1_FLOW_PRED = 7,
    FLUX3_FLOW_PRED        = 8,
    H3_AV_FLOW_PRED        = 9,
    MING_IMAGE_FLOW_PRED   = 10,
    PREDICTION_COUNT       = 11,
} prediction_t;

typedef VX_ENUM(preview_t) {
    PREVIEW_NONE  = 0,
    PREVIEW_PROJ  = 1,
    PREVIEW_TAE   = 2,
    PREVIEW_VAE   = 3,
    PREVIEW_COUNT = 4,
} preview_t;

typedef VX_ENUM(lora_apply_mode_t) {
    LORA_APPLY_AUTO        = 0,
    LORA_APPLY_IMMEDIATELY = 1,
    LORA_APPLY_AT_RUNTIME  = 2,
    LORA_APPLY_MODE_COUNT  = 3,
} lora_apply_mode_t;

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
// names, str_to_scheduler accepts "normal" for DISCRETE_SCHEDULER and
// str_to_vx_control_type the preprocessor words "hed", "softedge", "pidi",
// "ted" (scribble), "lineart", "anime_lineart", "mlsd" (canny), "seg"
// (segment), "inpaint" and "outpaint" (repaint); str_to_vx_cache_mode accepts
// "cache-dit" for VX_CACHE_CACHE_DIT.
const char* vx_rng_type_name(rng_type_t type);
rng_type_t str_to_rng_type(const char* text);
const char* vx_sample_method_name(sample_method_t method);
sample_method_t str_to_sample_method(const char* text);
const char* vx_scheduler_name(scheduler_t scheduler);
scheduler_t str_to_scheduler(const char* text);
const char* vx_prediction_name(prediction_t prediction);
prediction_t str_to_prediction(const char* text);
const char* vx_preview_name(preview_t preview);
preview_t str_to_preview(const char* text);
const char* vx_lora_apply_mode_name(lora_apply_mode_t mode);
lora_apply_mode_t str_to_lora_apply_mode(const char* text);
const char* vx_hires_upscaler_name(vx_hires_upscaler_t upscaler);
vx_hires_upscaler_t str_to_vx_hires_upscaler(const char* text);
const char* vx_control_type_name(vx_control_type_t type);
vx_control_type_t str_to_vx_control_type(const char* text);
const char* vx_cache_mode_name(vx_cache_mode_t mode);
vx_cache_mode_t str_to_vx_cache_mode(const char* text);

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
// Swap a ControlNet file in or out; false while the context is busy or when
// the file cannot be loaded.
bool vx_ctx_load_control_net(vx_ctx_t* ctx, const char* path);
bool vx_ctx_unload_control_net(vx_ctx_t* ctx);
// True with a ControlNet file or a control branch inside the main model.
bool vx_ctx_has_control_net(vx_ctx_t* ctx);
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

#ifdef __cplusplus
}
#endif

#endif // VELTRIX_H
