// Running one generation job on the server's context: the job-side callbacks
// (progress, previews, prompt images) and the cancellation monitor, the list
// of generated images, the server's request limits and detailer passes, and
// the encoding of the results into what the job stores.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_jobs.h"
#include "common.h"

struct ServerRuntime;

// ---- result image list ---------------------------------------------------------------
// The images of one generation with the generation-info document of each (a
// JSON value from the library's text on; null for none). An image whose
// data_tensor is set owns one reference of it (its storage holds the pixels);
// otherwise its pixels are a C-heap block the list frees.
struct VXImageVec {
    std::vector<VXImage> images;
    std::vector<nlohmann::json> infos;

    VXImageVec() = default;
    VXImageVec(const VXImageVec&) = delete;
    VXImageVec& operator=(const VXImageVec&) = delete;
    ~VXImageVec();

    // Replaces the content by the result's images (retained tensors, no pixel
    // copies) and infos (parsed, LoRA paths and warnings made relative to
    // lora_dir, the hires upscaler's path to upscalers_dir), then frees the
    // result. A null or empty result leaves the list empty.
    void adopt(vx_result* result, const std::string& lora_dir, const std::string& upscalers_dir = "");
    // Merges a post-processing document (the library's text) into the info of
    // image `index`; std::out_of_range for an index beyond the images.
    void append_generation_info(size_t index, const std::string& info, const std::string& lora_dir,
                                const std::string& upscalers_dir = "");
    // Frees the pixels of one image and clears its record.
    static void release_image(VXImage& image);
    void clear();
};

// ---- job callbacks ------------------------------------------------------------------------

// Installs, for one job, the process-wide preview callback (unless the job's
// preview mode is "none") and the context's progress callback; the destructor
// removes both. While `adetailer` is set, progress reports are stored under
// the stage "adetailer" with the library's stage as their detail.
struct JobCallbacksGuard {
    vx_ctx_t* ctx = nullptr;
    AsyncGenerationJob* job = nullptr;
    bool adetailer = false;

    JobCallbacksGuard(vx_ctx_t* ctx, AsyncGenerationJob& job);
    ~JobCallbacksGuard();
    JobCallbacksGuard(const JobCallbacksGuard&) = delete;
    JobCallbacksGuard& operator=(const JobCallbacksGuard&) = delete;

    static void progress_callback(const vx_generation_progress_t* progress, void* data);
};

// The preview callback (data: the job): keeps the first image as base64 PNG
// with the absolute step and the library's preview pass and step count.
void preview_callback(int step, int frame_count, const vx_tensor_t* const* frames, bool noisy, void* data);

// Switches previews off: no callback, mode "none", interval 1, no flags.
void reset_preview_callback();

// A thread that asks the library to cancel the context's generation (every
// 10 ms) while the job's cancel_requested is set. The destructor stops and
// joins it at once.
class JobCancellationMonitor {
public:
    JobCancellationMonitor(vx_ctx_t* ctx, const AsyncGenerationJob& job);
    ~JobCancellationMonitor();
    JobCancellationMonitor(const JobCancellationMonitor&) = delete;
    JobCancellationMonitor& operator=(const JobCancellationMonitor&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Answers the library's requests for images named in a prompt from the
// request's prompt_images while a generation runs; the destructor removes the
// callback and frees the last handle it gave out.
struct PromptImageCallbackGuard {
    vx_ctx_t* ctx = nullptr;
    const VXGenerationParams* params = nullptr;
    vx_tensor_t* tensor = nullptr;

    PromptImageCallbackGuard(vx_ctx_t* ctx, const VXGenerationParams& params);
    ~PromptImageCallbackGuard();
    PromptImageCallbackGuard(const PromptImageCallbackGuard&) = delete;
    PromptImageCallbackGuard& operator=(const PromptImageCallbackGuard&) = delete;

    static int load_image(const char* id, void* data, vx_tensor_t** image);
};

// ---- output options -------------------------------------------------------------------

// Standard base64 with '=' padding and no line breaks.
std::string base64_encode(const uint8_t* data, size_t size);
std::string base64_encode(const std::vector<uint8_t>& bytes);
std::string normalize_output_format(const std::string& format);
const std::vector<std::string>& supported_img_output_formats(); // "png", "jpeg"
const std::vector<std::string>& supported_vid_output_formats(); // "avi"
std::string valid_vid_output_formats_message();
// Stores the lower-cased format and the compression clamped to 0..100; false
// with the error text when the format is not supported.
bool assign_output_options(ImgGenJobRequest& request, const std::string& format, int compression,
                           std::string& error);
bool assign_output_options(VidGenJobRequest& request, const std::string& format, int compression,
                           std::string& error);
std::string video_mime_type(const std::string& format);

// ---- limits and detailer passes ----------------------------------------------------------

// The server's limits of an image request (sizes up to 4096, hires targets,
// detailer arguments that a pass would refuse); false with the error text at
// the first violation.
bool validate_server_img_gen_request(ServerRuntime* runtime, const ImgGenJobRequest& request, std::string& error);
// Runs the detailer passes over the images when the server has a detection
// model and the request asks for them; true when there was nothing to do.
// On failure `cause` (may be null) says why.
bool apply_server_adetailer(ServerRuntime* runtime, const ImgGenJobRequest& request, VXImageVec& images,
                            std::string* cause = nullptr);
// The job's error when the detailer failed: "ADetailer failed", then the
// cause after ": " (a cause that starts with those words stands alone).
std::string detailer_failure(const std::string& cause);

// ---- job execution ----------------------------------------------------------------------

// The library's image generation entry the jobs call (vx_generate_image);
// tests and benchmarks put a stand-in here.
extern std::function<vx_status_t(vx_ctx_t*, const vx_opt*, vx_result**)> image_generation_call;

// Generates the job's image request on the runtime's context and encodes the
// images: base64 texts in `images_b64`, the generation-info documents in
// `generation_info` (an array, same order). False with an error text (none
// when the job was cancelled before it started).
bool execute_img_gen_job(ServerRuntime* runtime, AsyncGenerationJob& job, std::vector<std::string>& images_b64,
                         nlohmann::json& generation_info, std::string& error);
// One-call generation without job callbacks: generates the request on the
// runtime's context (made first when there is none), runs the detailer
// passes, marks the context ready and encodes the images; the base64 texts
// come back, the generation-info documents go to `generation_info`. A
// generation without images, or a failed detailer pass, gives no image and
// an error text.
std::vector<std::string> generate_and_encode(ServerRuntime* runtime, ImgGenJobRequest& request,
                                             nlohmann::json& generation_info, std::string& error);
