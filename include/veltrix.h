// Public C interface of the veltrix generation library.
#ifndef VELTRIX_H
#define VELTRIX_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- status codes ------------------------------------------------------------
typedef enum vx_status_t {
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
typedef enum vx_log_level_t {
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

// ---- last error ------------------------------------------------------------------
// Message of the last failing library call on the calling thread ("" after a
// successful call). Valid until the next library call on this thread.
const char* vx_get_last_error(void);

// ---- weight types ------------------------------------------------------------------
typedef enum vx_type_t {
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

// ---- system --------------------------------------------------------------------------
// Physical CPU cores, the default thread count.
int vx_get_num_physical_cores(void);

// Writes "name\tdescription\n" per compute device into buf (cut to size-1
// bytes plus NUL) and returns the full length, so that a caller can ask with a
// NULL buffer first.
size_t vx_list_devices(char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif // VELTRIX_H
