/*
 * Runs an image generation from the request's parameters to base64 texts, and holds the helpers
 * around it: the owning image list, the callbacks of a running job, output formats, size checks
 * and the detailer passes. A generation takes the context mutex, makes sure a context exists,
 * calls the library, moves the result into a VXImageVec and applies the detailer; encoding follows
 * after the mutex is released. execute_img_gen_job does this for a queued job with progress,
 * previews and cancellation, generate_and_encode for a plain request. Parameters of the runtime
 * are copied out under the shared params mutex instead of being referred to.
 */
#include "job_execution.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "api/context.h"
#include "core/records/result_records.h"
#include "detailer/adetail_settings.h"
#include "generation_metadata.h"
#include "media_io.h"
#include "pipeline/diffusion_engine.h"
#include "request_bounds.h"
#include "request_sizes.h"
#include "runtime.h"

using json = nlohmann::json;

// ---- result image list ---------------------------------------------------------------

VXImageVec::~VXImageVec() {
    clear();
}

void VXImageVec::release_image(VXImage& image) {
    // When data_tensor is set, data points into that tensor's memory, so dropping the reference is
    // enough and freeing data as well would release it twice. Pixels without a tensor come from
    // malloc. The record is emptied afterwards, which makes a second release harmless.
    if (image.data_tensor != nullptr) {
        vx_tensor_free(image.data_tensor);
    } else if (image.data != nullptr) {
        std::free(image.data);
    }
    image = VXImage{};
}

void VXImageVec::clear() {
    for (VXImage& image : images) {
        release_image(image);
    }
    images.clear();
    infos.clear();
}

namespace {

// The document of a generation-info text of the library, file paths made
// relative to their folders; null for no text or a text that is no JSON.
json generation_info_document(const char* text, const std::string& lora_dir, const std::string& upscalers_dir) {
    // The last argument turns exceptions off: a broken text gives a discarded value, which the
    // next test changes to null.
    json document = text != nullptr ? json::parse(text, nullptr, false) : json();
    if (document.is_discarded()) {
        return json();
    }
    make_server_paths_relative(document, lora_dir, upscalers_dir);
    return document;
}

// The record of an image tensor (uint8 [channels, width, height]) holding one
// new reference of it; an empty record for none.
VXImage image_of_tensor(vx_tensor_t* tensor) {
    VXImage image;
    if (tensor == nullptr) {
        return image;
    }
    // The dimensions are stored channels first, so width is dimension 1 and height dimension 2.
    // The other places that read sizes from a tensor here use the same order.
    image.width       = static_cast<uint32_t>(vx_tensor_dim(tensor, 1));
    image.height      = static_cast<uint32_t>(vx_tensor_dim(tensor, 2));
    image.channel     = static_cast<uint32_t>(vx_tensor_dim(tensor, 0));
    image.data        = static_cast<uint8_t*>(vx_tensor_data(tensor));
    image.data_tensor = vx_tensor_retain(tensor);
    return image;
}

} // namespace

// Takes ownership of the result: it is freed here and the caller must not use it again. Each image
// tensor gets its own reference first, which keeps the pixels valid after the result is gone.
// images and infos end with the same length, and encode_images relies on that when it indexes
// both. A null result leaves the list empty.
void VXImageVec::adopt(vx_result* result, const std::string& lora_dir, const std::string& upscalers_dir) {
    clear();
    if (result == nullptr) {
        return;
    }
    const size_t count = vx_result_get_image_count(result);
    images.reserve(count);
    infos.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        infos.push_back(generation_info_document(vx_result_get_generation_info(result, i), lora_dir, upscalers_dir));
        images.push_back(image_of_tensor(vx_result_get_image(result, i)));
    }
    vx_result_free(result);
}

void VXImageVec::append_generation_info(size_t index, const std::string& info, const std::string& lora_dir,
                                        const std::string& upscalers_dir) {
    // Brings infos to the length of images, with null documents for the new places, so that an
    // image without a document can take one. An index past the images is an error of the caller
    // and throws.
    infos.resize(images.size());
    if (index >= infos.size()) {
        throw std::out_of_range("VXImageVec::append_generation_info: index " + std::to_string(index) +
                                " beyond " + std::to_string(infos.size()) + " images");
    }
    append_postprocess(infos[index], generation_info_document(info.c_str(), lora_dir, upscalers_dir));
}

// ---- job callbacks ------------------------------------------------------------------------

void reset_preview_callback() {
    vx_set_preview_callback(nullptr, "none", 1, false, false, nullptr);
}

// Routes the library's previews and progress to one job for as long as the guard lives. The
// preview callback takes no context, so it is cleared first and no setting of an earlier job stays
// active when this job wants none. The job must outlive the guard, because both callbacks write to
// it.
JobCallbacksGuard::JobCallbacksGuard(vx_ctx_t* context, AsyncGenerationJob& target) : ctx(context), job(&target) {
    reset_preview_callback();
    const bool image_job       = job->kind == AsyncJobKind::img_gen;
    const std::string& mode    = image_job ? job->request.preview : job->video_request.preview;
    const int32_t interval     = image_job ? job->request.preview_interval : job->video_request.preview_interval;
    // An interval of 0 or less becomes 1.
    if (mode != "none") {
        // An unknown mode is refused by the library: the job runs without previews.
        vx_set_preview_callback(preview_callback, mode.c_str(), std::max(1, interval), true, false, job);
    }
    vx_set_generation_progress_callback(ctx, progress_callback, this);
}

JobCallbacksGuard::~JobCallbacksGuard() {
    vx_set_generation_progress_callback(ctx, nullptr, nullptr);
    reset_preview_callback();
}

void JobCallbacksGuard::progress_callback(const vx_generation_progress_t* progress, void* data) {
    auto* guard = static_cast<JobCallbacksGuard*>(data);
    if (guard == nullptr || progress == nullptr) {
        return;
    }
    // The library may leave these texts null, and a std::string must not be built from a null
    // pointer.
    const std::string stage  = progress->stage ? progress->stage : "";
    const std::string detail = progress->detail ? progress->detail : "";
    const std::string unit   = progress->unit ? progress->unit : "";
    // During the detailer pass the reported stage stays "adetailer" and the library's own stage
    // name moves into the detail field, so the pass does not look like a second generation.
    // execute_img_gen_job sets the flag.
    if (guard->adetailer) {
        update_job_progress(*guard->job, "adetailer", stage, progress->pass, progress->step, progress->total, unit);
    } else {
        update_job_progress(*guard->job, stage, detail, progress->pass, progress->step, progress->total, unit);
    }
}

void preview_callback(int step, int frame_count, const vx_tensor_t* const* frames, bool /*noisy*/, void* data) {
    auto* job = static_cast<AsyncGenerationJob*>(data);
    if (job == nullptr || frame_count < 1 || frames == nullptr || frames[0] == nullptr) {
        return;
    }
    // Only the first frame is shown, also for a video preview of several frames.
    const vx_tensor_t* first = frames[0];
    const auto* pixels       = static_cast<const uint8_t*>(vx_tensor_data(first));
    if (pixels == nullptr) {
        return;
    }
    const vx_preview_info_t info = vx_get_preview_info();
    const std::vector<uint8_t> png =
        encode_image_to_vector(EncodedImageFormat::PNG, pixels, static_cast<int>(vx_tensor_dim(first, 1)),
                               static_cast<int>(vx_tensor_dim(first, 2)), static_cast<int>(vx_tensor_dim(first, 0)),
                               nullptr, 80);
    if (png.empty()) {
        return;
    }
    // The image is encoded before the lock is taken, so a reader of the preview waits just for a
    // few assignments. The text, step, pass and total change together under the mutex, and a
    // reader that holds it sees values of one preview.
    std::string b64 = base64_encode(png);
    std::lock_guard<std::mutex> lock(job->preview_mutex);
    job->preview_b64         = std::move(b64);
    // A negative step is stored by its size: -3 becomes 3.
    job->preview_step        = step < 0 ? -step : step;
    job->preview_pass        = info.count;
    job->preview_total_steps = info.id;
}

// Watches the job's cancel flag from a thread of its own, since the thread that runs the job is
// busy inside the library. The flag is looked at about every 10 ms, and the cancel call is
// repeated on each turn while it is set. The thread uses ctx and job directly, so both must stay
// valid until the destructor has joined it.
JobCancellationMonitor::JobCancellationMonitor(vx_ctx_t* ctx, const AsyncGenerationJob& job) {
    thread_ = std::thread([this, ctx, &job] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (job.cancel_requested.load(std::memory_order_acquire)) {
                vx_cancel_generation(ctx, VX_CANCEL_ALL);
            }
            cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; });
        }
    });
}

JobCancellationMonitor::~JobCancellationMonitor() {
    {
        // stop_ changes under the mutex, so the change cannot fall between the thread's test and
        // its wait. The predicate then ends the wait at once instead of after the interval.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Lets the library fetch the request's prompt images by ID during a generation. The guard keeps a
// pointer to the parameters, which must outlive it, and owns the tensor it handed out last.
PromptImageCallbackGuard::PromptImageCallbackGuard(vx_ctx_t* context, const VXGenerationParams& request_params)
    : ctx(context), params(&request_params) {
    vx_set_prompt_image_callback(ctx, load_image, this);
}

PromptImageCallbackGuard::~PromptImageCallbackGuard() {
    vx_set_prompt_image_callback(ctx, nullptr, nullptr);
    vx_tensor_free(tensor);
}

int PromptImageCallbackGuard::load_image(const char* id, void* data, vx_tensor_t** image) {
    auto* guard = static_cast<PromptImageCallbackGuard*>(data);
    if (guard == nullptr || id == nullptr || image == nullptr) {
        return 0;
    }
    const auto it = guard->params->prompt_images.find(id);
    if (it == guard->params->prompt_images.end()) {
        EX_LOG_ERROR("Unknown prompt image ID: %s", id);
        return 0;
    }
    // One tensor is kept at a time: the one from the previous call is released here, so a pointer
    // handed out is good until the next call or the end of the guard. The return value is 1 for an
    // image and 0 for a failure.
    vx_tensor_free(guard->tensor);
    guard->tensor = image_tensor(it->second);
    *image        = guard->tensor;
    return guard->tensor != nullptr ? 1 : 0;
}

// ---- output options -------------------------------------------------------------------

std::string base64_encode(const uint8_t* data, size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.resize((size + 2) / 3 * 4);
    char* o  = out.data();
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs of 0 or 1 byte.
    for (; i + 2 < size; i += 3) {
        const uint32_t g = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | uint32_t(data[i + 2]);
        *o++ = alphabet[g >> 18];
        *o++ = alphabet[(g >> 12) & 63];
        *o++ = alphabet[(g >> 6) & 63];
        *o++ = alphabet[g & 63];
    }
    // One or two bytes are left. The single byte 0x4D gives g = 0x4D0000, whose first two groups
    // are 19 and 16: "TQ==". With 0x61 after it the result is "TWE=", as the third group then
    // carries bits of the second byte.
    if (i < size) {
        const bool two   = i + 1 < size;
        const uint32_t g = (uint32_t(data[i]) << 16) | (two ? uint32_t(data[i + 1]) << 8 : 0u);
        *o++ = alphabet[g >> 18];
        *o++ = alphabet[(g >> 12) & 63];
        *o++ = two ? alphabet[(g >> 6) & 63] : '=';
        *o++ = '=';
    }
    return out;
}

std::string base64_encode(const std::vector<uint8_t>& bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

std::string normalize_output_format(const std::string& format) {
    std::string out = format;
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

const std::vector<std::string>& supported_img_output_formats() {
    // These names are compared after lower-casing, so "JPEG" is accepted, while "jpg" is not.
    static const std::vector<std::string> formats = {"png", "jpeg"};
    return formats;
}

const std::vector<std::string>& supported_vid_output_formats() {
    static const std::vector<std::string> formats = {"avi"};
    return formats;
}

namespace {

std::string formats_message(const std::vector<std::string>& formats) {
    std::string text = "invalid output_format, must be one of [";
    for (size_t i = 0; i < formats.size(); ++i) {
        text += (i ? ", " : "") + formats[i];
    }
    return text + "]";
}

template <typename Request>
bool assign_formats(Request& request, const std::string& format, int compression,
                    const std::vector<std::string>& formats, std::string& error) {
    // Both fields are written before the format is checked, so a refused request already holds the
    // new values. The compression is clamped and not refused: 150 becomes 100 and -5 becomes 0.
    request.output_format      = normalize_output_format(format);
    request.output_compression = std::clamp(compression, 0, 100);
    if (std::find(formats.begin(), formats.end(), request.output_format) != formats.end()) {
        return true;
    }
    error = formats_message(formats);
    return false;
}

} // namespace

std::string valid_vid_output_formats_message() {
    return formats_message(supported_vid_output_formats());
}

bool assign_output_options(ImgGenJobRequest& request, const std::string& format, int compression,
                           std::string& error) {
    return assign_formats(request, format, compression, supported_img_output_formats(), error);
}

bool assign_output_options(VidGenJobRequest& request, const std::string& format, int compression,
                           std::string& error) {
    return assign_formats(request, format, compression, supported_vid_output_formats(), error);
}

std::string video_mime_type(const std::string& format) {
    if (format == "webm") {
        return "video/webm";
    }
    if (format == "webp") {
        return "image/webp";
    }
    // The fallback for every other name, "avi" included.
    return "video/x-msvideo";
}

// ---- limits and detailer passes ----------------------------------------------------------

namespace {

// Names the side that is too large and the size asked of it.
std::string size_error(const std::string& side, const std::string& size) {
    return "generation dimensions must not exceed " + std::to_string(k_max_request_side) + ": " + side + " is " + size;
}

// The size error of the first of `sides` above the bound; empty when none is.
std::string first_above(std::initializer_list<std::pair<const char*, const std::optional<int32_t>*>> sides) {
    for (const auto& [name, side] : sides) {
        // A side that is not set is skipped, and there is no lower bound: zero and negative values
        // pass. The first side in list order that is too large gives the message.
        if (*side && **side > k_max_request_side) {
            return size_error(name, std::to_string(**side));
        }
    }
    return {};
}

// scale x side rounded (halves away from zero, single precision) must be a
// finite number of at most k_max_request_side.
bool scaled_side_fits(float scale, const std::optional<int32_t>& side) {
    const float scaled = std::round(scale * static_cast<float>(side ? *side : k_library_default_side));
    // NaN fails both tests. The finiteness test is needed for negative infinity, which would pass
    // the comparison.
    return std::isfinite(scaled) && scaled <= static_cast<float>(k_max_request_side);
}

// The library's reason for the last failed call on this thread; empty when
// it gave none.
std::string library_error() {
    const char* last = vx_get_last_error();
    return last != nullptr ? std::string(last) : std::string();
}

// Statuses that say the request (a value, or an input the loaded model
// cannot take) is at fault rather than the library or the machine.
bool is_request_fault(vx_status_t status) {
    // Decides whether a failed generation is marked as refused in execute_img_gen_job. A status
    // not listed counts as a failure of the server's side, so a new request-related status has to
    // be added here.
    switch (status) {
        case VX_STATUS_INVALID_ARGUMENT:
        case VX_STATUS_UNKNOWN_PARAMETER:
        case VX_STATUS_WRONG_TYPE:
        case VX_STATUS_OUT_OF_RANGE:
        case VX_STATUS_NOT_APPLICABLE:
            return true;
        default:
            return false;
    }
}

// The library's reason after ": ", or empty.
std::string library_cause() {
    // Made to be appended to a message: "x failed" stays as it is when the library gave no reason,
    // and becomes "x failed: reason" otherwise.
    const std::string last = library_error();
    return last.empty() ? last : ": " + last;
}

} // namespace

std::string detailer_failure(const std::string& cause) {
    static const std::string kFailed = "ADetailer failed";
    // A cause that already starts with the prefix is kept, so the prefix is not doubled:
    // "ADetailer failed: no face" stays unchanged, "no face" gets the prefix, and an empty cause
    // gives the prefix alone.
    if (cause.empty() || cause.compare(0, kFailed.size(), kFailed) == 0) {
        return cause.empty() ? kFailed : cause;
    }
    return kFailed + ": " + cause;
}

namespace {

// A pass is refused before anything is generated when its sizes are too
// large or the detailer would refuse its arguments: a value out of range as
// "ADetailer <key> must be ...", a text that does not read as "ADetailer
// failed: " and the reason.
bool check_pass(const ServerADetailerPass& pass, std::string& error) {
    // The assignment also clears an older error, so a pass that is accepted leaves the text empty.
    error = first_above({{"the detailer pass's width", &pass.width}, {"the detailer pass's height", &pass.height}});
    if (!error.empty()) {
        return false;
    }
    vx::detailer::SettingsProblem problem;
    if (!vx::detailer::check_adetail_args(pass.args.c_str(), &problem)) {
        error = (problem.range ? "ADetailer " : "ADetailer failed: ") + problem.message;
        return false;
    }
    return true;
}

// The detailer's own passes, or the one pass of the request's detailer texts.
std::vector<ServerADetailerPass> passes_of(const ImgGenJobRequest& request) {
    // The result is never empty. When the request lists passes, its own detailer texts are not
    // used; otherwise they form one pass whose sizes and strength stay unset.
    if (!request.adetailer_passes.empty()) {
        return request.adetailer_passes;
    }
    ServerADetailerPass pass;
    pass.prompt          = request.params.ad_prompt;
    pass.negative_prompt = request.params.ad_negative_prompt;
    pass.args            = request.params.extra_ad_args;
    return {pass};
}

std::string server_ad_model(ServerRuntime* runtime) {
    // The path is returned as a copy made under the lock, since the parameters can change once it
    // is released.
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    return runtime->gen_params->ad_model_path;
}

} // namespace

// Checks sizes and detailer arguments before anything is generated, from the plain sides to the
// hires pass to the detailer passes, and stops at the first problem with its text in error. It
// takes the params mutex for a moment through server_ad_model, so the caller should not hold that
// mutex exclusively.
bool validate_server_img_gen_request(ServerRuntime* runtime, const ImgGenJobRequest& request, std::string& error) {
    const VXGenerationParams& p = request.params;
    error = first_above({{"width", &p.width}, {"height", &p.height}});
    if (!error.empty()) {
        return false;
    }
    if (p.hires_enabled.value_or(false)) {
        error = first_above({{"hires.target_width", &p.hires_target_width}, {"hires.target_height", &p.hires_target_height}});
        if (!error.empty()) {
            return false;
        }
        // One positive target side is enough to skip the scale check. Zero or negative targets
        // count as not given, and the scale, 2 when unset, decides the size.
        const bool target = (p.hires_target_width && *p.hires_target_width > 0) ||
                            (p.hires_target_height && *p.hires_target_height > 0);
        if (!target) {
            const float scale = p.hires_scale.value_or(2.0f);
            for (const auto& [name, side] : {std::pair<const char*, const std::optional<int32_t>*>{"width", &p.width},
                                             {"height", &p.height}}) {
                if (!scaled_side_fits(scale, *side)) {
                    std::ostringstream shown;
                    // Shows the product that was refused: scale 2.5 and an unset height are shown
                    // with the library's default side in place of the height, as in the check
                    // itself.
                    shown << scale << " x " << (*side ? **side : k_library_default_side) << " (hires.scale x "
                          << name << ")";
                    error = size_error("the hires " + std::string(name), shown.str());
                    return false;
                }
            }
        }
        // The model's size limits hold for the hires pass as for the first.
        const int64_t limit = runtime->server->largest_side();
        const HiresTarget hires = hires_target(p);
        // A limit of 0 or less means that the model sets none. Testing this first also keeps a
        // negative number out of the unsigned cast, where it would become a huge limit.
        if (limit > 0 && std::max(hires.width, hires.height) > static_cast<uint64_t>(limit)) {
            error = "hires target dimensions must not exceed " + std::to_string(limit) + " for this model: " +
                    "the hires pass would make width " + std::to_string(hires.width) + " x height " +
                    std::to_string(hires.height);
            return false;
        }
    }
    const std::string detector = server_ad_model(runtime);
    // Without a detection model the detailer is skipped later on, so its arguments are not held
    // against the request.
    if (request.adetailer && !detector.empty()) {
        for (const ServerADetailerPass& pass : passes_of(request)) {
            if (!check_pass(pass, error)) {
                return false;
            }
        }
    }
    return true;
}

namespace {

std::string lora_dir_of(ServerRuntime* runtime) {
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    return runtime->ctx_params->lora_model_dir;
}

std::string upscalers_dir_of(ServerRuntime* runtime) {
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    return runtime->ctx_params->hires_upscalers_dir;
}

struct DetailerFree {
    void operator()(vx_adetailer* detailer) const { vx_adetailer_free(detailer); }
};
struct OptFree {
    void operator()(vx_opt* opt) const { vx_opt_free(opt); }
};
using OptPtr = std::unique_ptr<vx_opt, OptFree>;
struct ResultFree {
    void operator()(vx_result* result) const { vx_result_free(result); }
};
struct TensorRelease {
    void operator()(vx_tensor_t* tensor) const { vx_tensor_free(tensor); }
};

// A detailer on the server's detection model with the context's threads and
// back-end assignments; null when it cannot be made.
std::unique_ptr<vx_adetailer, DetailerFree> create_detailer(ServerRuntime* runtime, const std::string& model) {
    OptPtr options(vx_adetailer_opt_create());
    if (!options) {
        return nullptr;
    }
    std::string backend, params_backend;
    std::optional<int32_t> threads;
    {
        // The settings are copied in one short lock, so they belong together, and the lock is gone
        // before the detailer is created.
        std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
        threads        = runtime->ctx_params->n_threads;
        backend        = runtime->ctx_params->runtime_backend_assignment;
        params_backend = runtime->ctx_params->params_backend_assignment;
    }
    vx_opt* o = options.get();
    // The chain stops at the first setter that fails. The thread count is passed on only when it
    // is set, which leaves the option at its default otherwise.
    if (vx_opt_set_string(o, "model_path", model.c_str()) != VX_STATUS_OK ||
        (threads && vx_opt_set_int(o, "n_threads", *threads) != VX_STATUS_OK) ||
        vx_opt_set_string(o, "backend", backend.c_str()) != VX_STATUS_OK ||
        vx_opt_set_string(o, "params_backend", params_backend.c_str()) != VX_STATUS_OK) {
        return nullptr;
    }
    vx_adetailer* detailer = nullptr;
    if (vx_adetailer_create(o, &detailer) != VX_STATUS_OK) {
        return nullptr;
    }
    return std::unique_ptr<vx_adetailer, DetailerFree>(detailer);
}

// The option object of one pass over one image, redrawing at most
// `detections` detections; null when a setter fails.
OptPtr pass_options(VXGenerationParams& params, const ServerADetailerPass& pass, const json& info,
                    int32_t detections) {
    OptPtr options(params.to_image_opt(true));
    vx_opt* o = options.get();
    // Width, height and strength of the request are removed first and set again only from the
    // pass, so the unset calls must come before the setters. clip_skip and the scheduler are not
    // removed: the request's values hold unless the pass replaces them. The seed comes from the
    // image's own document, so images of one batch keep their different seeds, with -1 when
    // document_seed finds none.
    if (o == nullptr || vx_opt_unset(o, "width") != VX_STATUS_OK || vx_opt_unset(o, "height") != VX_STATUS_OK ||
        vx_opt_set_int(o, "adetail.detection_limit", detections) != VX_STATUS_OK ||
        vx_opt_unset(o, "strength") != VX_STATUS_OK ||
        vx_opt_set_string(o, "adetail.prompt", pass.prompt.c_str()) != VX_STATUS_OK ||
        vx_opt_set_string(o, "adetail.negative_prompt", pass.negative_prompt.c_str()) != VX_STATUS_OK ||
        vx_opt_set_string(o, "adetail.args", pass.args.c_str()) != VX_STATUS_OK ||
        vx_opt_set_int(o, "seed", document_seed(info, -1)) != VX_STATUS_OK ||
        (pass.width && vx_opt_set_int(o, "width", *pass.width) != VX_STATUS_OK) ||
        (pass.height && vx_opt_set_int(o, "height", *pass.height) != VX_STATUS_OK) ||
        (pass.strength && vx_opt_set_float(o, "strength", *pass.strength) != VX_STATUS_OK) ||
        (pass.clip_skip && vx_opt_set_int(o, "clip_skip", *pass.clip_skip) != VX_STATUS_OK) ||
        (pass.auto_scheduler && vx_opt_set_string(o, "sample.scheduler", "auto") != VX_STATUS_OK)) {
        return nullptr;
    }
    return options;
}

} // namespace

// Runs the detailer passes over the images in place. The context must exist and the caller must
// hold the context mutex, as both callers here do. It returns true without any work when the
// request does not ask for the detailer or no detection model is set. After a failure the list can
// be partly redrawn, because images finished earlier keep their new pixels; cause then holds the
// reason if the caller gave a place for it.
bool apply_server_adetailer(ServerRuntime* runtime, const ImgGenJobRequest& request, VXImageVec& images,
                            std::string* cause) {
    const std::string model = server_ad_model(runtime);
    if (!request.adetailer || model.empty()) {
        return true;
    }
    std::string error;
    auto fail = [cause](const std::string& reason) {
        if (cause != nullptr) {
            *cause = reason;
        }
        return false;
    };
    // Checked here because neither execute_img_gen_job nor generate_and_encode does so before it
    // generates.
    if (!validate_server_img_gen_request(runtime, request, error)) {
        EX_LOG_ERROR("%s", error.c_str());
        return fail(error);
    }
    const std::vector<ServerADetailerPass> passes = passes_of(request);
    const auto detailer = create_detailer(runtime, model);
    if (!detailer) {
        EX_LOG_ERROR("vx_adetailer_create failed");
        return fail("the detection model could not be loaded" + library_cause());
    }
    int32_t detections = 0;
    {
        std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
        detections = runtime->svr_params->max_ad_detections;
    }
    const std::string lora_dir      = lora_dir_of(runtime);
    const std::string upscalers_dir = upscalers_dir_of(runtime);
    VXGenerationParams params = request.params;
    const json no_document;
    // A pass goes over all images before the next pass starts, so the second pass works on the
    // output of the first.
    for (const ServerADetailerPass& pass : passes) {
        for (size_t i = 0; i < images.images.size(); ++i) {
            VXImage& image = images.images[i];
            if (image.data == nullptr) {
                continue;
            }
            // The named null document lets the reference bind without a copy when the image has no
            // document.
            const json& info = i < images.infos.size() ? images.infos[i] : no_document;
            auto options     = pass_options(params, pass, info, detections);
            std::unique_ptr<vx_tensor_t, TensorRelease> tensor(options ? image_tensor(image) : nullptr);
            vx_result* raw = nullptr;
            // The steps depend on each other: without options there is no tensor, and without a
            // tensor neither library call is made.
            const bool ran = tensor && vx_opt_set_tensor(options.get(), "image", tensor.get()) == VX_STATUS_OK &&
                             vx_adetail(detailer.get(), runtime->ctx.get(), options.get(), &raw) == VX_STATUS_OK;
            // Read straight after the failed call, before the releases below make further library
            // calls that could replace the text.
            const std::string reason = ran ? std::string() : library_error();
            tensor.reset();
            // Owned from here on, so the early return below frees it too, even if the call failed
            // after filling raw.
            std::unique_ptr<vx_result, ResultFree> result(raw);
            vx_tensor_t* detailed = ran && result && vx_result_get_image_count(result.get()) > 0
                                        ? vx_result_get_image(result.get(), 0)
                                        : nullptr;
            if (detailed == nullptr || vx_tensor_data(detailed) == nullptr) {
                EX_LOG_ERROR("ADetailer failed for image %d", static_cast<int>(i) + 1);
                return fail(reason);
            }
            const char* detailed_info = vx_result_get_generation_info(result.get(), 0);
            images.append_generation_info(i, detailed_info != nullptr ? detailed_info : "", lora_dir, upscalers_dir);
            // The old pixels go only after the new ones are known to exist. detailed belongs to
            // result, which is freed at the end of this turn; the reference taken in the last
            // assignment keeps its memory alive for the image.
            VXImageVec::release_image(image);
            image.width       = static_cast<uint32_t>(vx_tensor_dim(detailed, 1));
            image.height      = static_cast<uint32_t>(vx_tensor_dim(detailed, 2));
            image.channel     = static_cast<uint32_t>(vx_tensor_dim(detailed, 0));
            image.data        = static_cast<uint8_t*>(vx_tensor_data(detailed));
            image.data_tensor = vx_tensor_retain(detailed);
        }
    }
    return true;
}

// ---- job execution ----------------------------------------------------------------------

std::function<vx_status_t(vx_ctx_t*, const vx_opt*, vx_result**)> image_generation_call = vx_generate_image;

namespace {

// The runtime's context, created first when there is none (after an idle
// release or a freeing route); null when it cannot be made, with the reason
// in `error`. The caller holds the context mutex.
vx_ctx_t* ensured_ctx(ServerRuntime* runtime, std::string& error) {
    // The exception ends here and becomes a text, so callers go on to their own error handling.
    // They prefer this text to the library's message, because a context that could not be made
    // explains the failure that follows.
    try {
        runtime->server->ensure_ctx();
    } catch (const std::exception& e) {
        EX_LOG_ERROR("no generation context: %s", e.what());
        error = e.what();
    }
    return runtime->ctx.get();
}

// Adds the warnings of the result's documents (a LoRA that could not be
// loaded, ...) to the job's, each once.
void add_result_warnings(const json& generation_info, std::vector<std::string>& warnings) {
    for (const json& info : generation_info) {
        if (!info.is_object() || !info.contains("warnings") || !info.at("warnings").is_array()) {
            continue;
        }
        for (const json& warning : info.at("warnings")) {
            // Entries that are not strings are skipped. The search also covers warnings the job
            // had before, so a text that several images share is added once.
            if (warning.is_string() &&
                std::find(warnings.begin(), warnings.end(), warning.get_ref<const std::string&>()) == warnings.end()) {
                warnings.push_back(warning.get<std::string>());
            }
        }
    }
}

// Encodes each image of the list in the request's format (with its
// generation metadata when the request asks for it) and appends its base64
// text and its document; `after(i, encoded)` follows each image that has
// pixels.
void encode_images(const ImgGenJobRequest& request, const VXImageVec& images, std::vector<std::string>& images_b64,
                   json& generation_info, const std::function<void(size_t, bool)>& after) {
    const EncodedImageFormat format =
        request.output_format == "jpeg" ? EncodedImageFormat::JPEG : EncodedImageFormat::PNG;
    const json none; // the metadata of an image encoded without
    for (size_t i = 0; i < images.images.size(); ++i) {
        const VXImage& image = images.images[i];
        if (image.data == nullptr) {
            continue;
        }
        // Needs infos to be as long as images, which adopt provides.
        const json& info = images.infos[i];
        const std::vector<uint8_t> encoded =
            encode_image_to_vector(format, image.data, static_cast<int>(image.width), static_cast<int>(image.height),
                                   static_cast<int>(image.channel), request.params.embed_image_metadata ? info : none,
                                   request.output_compression);
        // The text and its document are added together or not at all, so equal positions in the
        // two outputs belong to the same image. After a failed image they no longer match the
        // positions in images: if the second of three fails, output 1 is image 2, counted from 0.
        if (!encoded.empty()) {
            images_b64.push_back(base64_encode(encoded));
            generation_info.push_back(info);
        }
        after(i, !encoded.empty());
    }
}

} // namespace

// Runs one queued job and returns whether it produced at least one encoded image. On false, error
// holds the reason, except for a job cancelled before it started, where it is left untouched.
bool execute_img_gen_job(ServerRuntime* runtime, AsyncGenerationJob& job, std::vector<std::string>& images_b64,
                         json& generation_info, std::string& error) {
    generation_info = json::array();
    ImgGenJobRequest& request = job.request;
    const OptPtr options(request.params.to_image_opt(false));
    const std::string lora_dir      = lora_dir_of(runtime);
    const std::string upscalers_dir = upscalers_dir_of(runtime);
    VXImageVec images;
    {
        std::unique_lock<std::mutex> ctx_lock(*runtime->ctx_mutex);
        // Checked after the lock is taken, because the job may have waited long for the context
        // and been cancelled meanwhile.
        if (job.cancel_requested.load()) {
            return false;
        }
        std::string unloaded; // why there is no context
        vx_ctx_t* ctx = ensured_ctx(runtime, unloaded);
        // These three objects are destroyed in reverse order, and all of them before ctx_lock,
        // which was declared first. No callback or cancel call of this job can therefore reach the
        // context once another job holds it. Moving the lock below them would break this.
        JobCancellationMonitor monitor(ctx, job);
        JobCallbacksGuard callbacks(ctx, job);
        PromptImageCallbackGuard prompt_images(ctx, request.params);
        vx_result* result = nullptr;
        if (!options) {
            error = "generate_vx_image failed";
            return false;
        }
        const vx_status_t status = image_generation_call(ctx, options.get(), &result);
        if (status != VX_STATUS_OK) {
            // adopt is not reached on this path, so the result is released here.
            vx_result_free(result);
            // A model that could not be loaded is the cause the client needs.
            error = !unloaded.empty() ? unloaded : "generate_vx_image failed" + library_cause();
            // The request is blamed only when a context was there; with a model that failed to
            // load, the status says nothing about the request.
            request.refused = unloaded.empty() && is_request_fault(status);
            return false;
        }
        images.adopt(result, lora_dir, upscalers_dir);
        // Compares the requested sides with the first image's document; a list without documents
        // is compared with null.
        const std::string resized = generated_size_warning(request.params.width, request.params.height,
                                                           images.infos.empty() ? json() : images.infos[0]);
        if (!resized.empty()) {
            // Published with the request's other warnings when the job ends.
            request.warnings.push_back(resized);
        }
        if (!job.cancel_requested.load() && !images.images.empty() && request.adetailer &&
            !server_ad_model(runtime).empty()) {
            // Previews are switched off before the detailer runs, so the last one stays that of
            // the whole image. The flag then sends the progress of the coming library calls to the
            // "adetailer" stage.
            reset_preview_callback();
            callbacks.adetailer = true;
            update_job_progress(job, "adetailer", "", -1, 0, 0, "");
            std::string cause;
            if (!apply_server_adetailer(runtime, request, images, &cause)) {
                error = detailer_failure(cause);
                return false;
            }
        }
        // The guards and the monitor end here, then the context is released:
        // encoding runs without it.
    }
    // A job cancelled during or after the generation ends here as well, and its images are dropped
    // without being encoded.
    if (job.cancel_requested.load() || images.images.empty()) {
        error = "generate_image returned no results";
        return false;
    }

    const int64_t n = static_cast<int64_t>(images.images.size());
    update_job_progress(job, "encoding", "image", -1, 0, n, "images");
    // The count follows the position in the list: after the second of four images it shows 2 of 4,
    // even if the first could not be encoded.
    encode_images(request, images, images_b64, generation_info, [&](size_t i, bool encoded) {
        if (encoded) {
            update_job_progress(job, "encoding", "image", -1, static_cast<int64_t>(i) + 1, n, "images");
        }
    });
    if (images_b64.empty()) {
        error = "generate_image returned empty encoded outputs";
        return false;
    }
    // Runs over the documents of the encoded images, so a warning of an image that was left out is
    // not added.
    add_result_warnings(generation_info, request.warnings);
    return true;
}

// The same path without a job: there is no cancellation, progress or preview, and the caller waits
// for the return. An image that cannot be encoded is logged and left out, and the others are still
// returned.
std::vector<std::string> generate_and_encode(ServerRuntime* runtime, ImgGenJobRequest& request,
                                             json& generation_info, std::string& error) {
    generation_info = json::array();
    // The text of the parameters is built only when the level lets it through; lower levels are
    // more verbose.
    if (log_level.load() <= VX_LOG_DEBUG) {
        EX_LOG_DEBUG("generate image request, gen_params: %s", request.params.to_string().c_str());
    }
    const OptPtr options(request.params.to_image_opt(false));
    const std::string lora_dir      = lora_dir_of(runtime);
    const std::string upscalers_dir = upscalers_dir_of(runtime);
    VXImageVec images;
    // Set to zero here and again after the generation, so that the time spent waiting and
    // generating is not left standing as idle time.
    runtime->server->idle_seconds = 0;
    std::string unloaded; // why there is no context
    {
        std::unique_lock<std::mutex> ctx_lock(*runtime->ctx_mutex);
        vx_ctx_t* ctx = ensured_ctx(runtime, unloaded);
        vx_result* result = nullptr;
        if (options) {
            image_generation_call(ctx, options.get(), &result); // an empty result says enough
        }
        images.adopt(result, lora_dir, upscalers_dir);
        std::string cause;
        if (!images.images.empty() && !apply_server_adetailer(runtime, request, images, &cause)) {
            error = detailer_failure(cause);
            return {};
        }
        vx_set_stage(vx::api::engine_of(ctx), VX_STAGE_READY, 1);
        runtime->server->idle_seconds = 0;
    }

    std::vector<std::string> images_b64;
    encode_images(request, images, images_b64, generation_info, [](size_t, bool encoded) {
        if (!encoded) {
            EX_LOG_ERROR("write image to mem failed");
        }
    });
    if (images.images.empty()) {
        // A model that could not be loaded is the cause the caller needs.
        error = unloaded.empty() ? "generate_image returned no results" : unloaded;
    }
    return images_b64;
}

// ---- request description and tuning helpers ------------------------------------------------

std::string VxServer::gen_detail(const VXGenerationParams& params) {
    // Two images of 512 x 768 with 20 steps read "2x[512x768;20]". Unset values show as 0, an
    // unset batch count as 1.
    return std::to_string(params.batch_count.value_or(1)) + "x[" + std::to_string(params.width.value_or(0)) + "x" +
           std::to_string(params.height.value_or(0)) + ";" +
           std::to_string(params.sample_params.sample_steps.value_or(0)) + "]";
}

int VxServer::guess_upscale_factor() const {
    const std::string& path = ctx_params.esrgan_path;
    if (path.empty()) {
        return 1;
    }
    // Searches the whole path, folder names included, for one of the marks.
    const auto has = [&path](std::initializer_list<const char*> marks) {
        return std::any_of(marks.begin(), marks.end(),
                           [&path](const char* mark) { return path.find(mark) != std::string::npos; });
    };
    // The marks for 4 come first, so a path with both kinds gives 4. "up_x2.bin" gives 2, a path
    // without a mark gives 4, and no path at all gives 1 above.
    if (has({"x4", "X4", "4x", "4X"})) {
        return 4;
    }
    if (has({"x2", "X2", "2x", "2X"})) {
        return 2;
    }
    return 4;
}

int VxServer::tile_tune(int side, double overlap) {
    // Works in units of 8 pixels. A side below 640 pixels is under 80 units and stays in one tile:
    // 512 gives 64, and 636 gives 79.5, rounded up to 80.
    const double latent = side / 8.0;
    if (latent < 80.0) {
        return static_cast<int>(std::ceil(latent));
    }
    // Side 1024 with overlap 0.25 is 128 units: o = 20, n = ceil(148 / 60) = 3 and t = ceil(128 /
    // 2.5) = 52. The divisor for t is how many tile lengths n overlapping tiles cover together.
    // overlap is a fraction, and ceil(overlap x 80) has to stay below 80, or the divisor for n is
    // no longer positive.
    const double o = std::ceil(overlap * 80.0);
    const double n = std::ceil((latent + o) / (80.0 - o));
    const int t    = static_cast<int>(std::ceil(latent / (n - (n - 1.0) * overlap)));
    // Rounds up to a multiple of 4: 52 stays 52 and 43 becomes 44.
    return (t + 3) / 4 * 4;
}
