/*
 * Owns the server's start and shutdown, its settings table, the LoRA and upscaler lists, and the
 * answers for job status and cancellation. The constructor fills one ServerRuntime with pointers
 * to the server's own settings, caches and mutexes, and the worker thread and the free functions
 * below work through that struct. Settings are read under params_mutex, the two lists are scanned
 * without a cache lock and published under their own mutexes, and job state is touched under the
 * manager's mutex. The destructor relies on a fixed order: stop the jobs, join the worker, then
 * release the context and the manager that the worker uses.
 */
#include "runtime.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "connection_bounds.h"
#include "core/util.h"

using json = nlohmann::json;

// Does not own the server. It holds the one constructed last, or null once that one has been
// destroyed.
VxServer* VxServer::instance_ = nullptr;

// With a null argv neither the configuration is parsed nor the worker started, which leaves an
// object whose settings can be filled in by hand. The members handed to the runtime by address tie
// it to this object, so the server must stay where it was built.
VxServer::VxServer(int argc, char** argv, const char* config_path)
    : argc_(argc), argv_(argv), config_path_(config_path) {
    // folder_state takes an empty folder as absent, so until a folder is set a refresh yields an
    // empty LoRA list and not an error.
    ctx_params.lora_model_dir.clear();
    vx_set_log_callback(vx_log_cb, this);
    runtime.server = this;
    runtime.ctx_mutex = &ctx_mutex;
    runtime.svr_params = &svr_params;
    runtime.ctx_params = &ctx_params;
    runtime.gen_params = &gen_params;
    runtime.params_mutex = &params_mutex;
    runtime.lora_cache = &lora_cache;
    runtime.lora_cache_mutex = &lora_cache_mutex;
    runtime.upscaler_cache = &upscaler_cache;
    runtime.upscaler_cache_mutex = &upscaler_cache_mutex;
    // Owned by this object through the raw pointer and deleted in the destructor, after the worker
    // has been joined.
    runtime.job_manager = new AsyncJobManager();
    // Kept as a replaceable callable; refresh_upscaler_cache calls it only for files whose scale
    // it cannot carry over from the previous scan.
    upscaler_probe = [](const std::string& path) { return vx_upscaler_probe_scale(path.c_str()); };
    // Shortens the length of an idle second: "50" makes it 50 ms. Zero, a negative number, text
    // without leading digits (strtol gives 0) and values above 1000 leave the default in place.
    if (const char* second = std::getenv("VX_SERVER_IDLE_SECOND_MS")) {
        const long ms = std::strtol(second, nullptr, 10);
        if (ms > 0 && ms <= 1000) {
            idle_second = std::chrono::milliseconds(ms);
        }
    }
    // Comes after the runtime is filled in and the arguments are parsed, because the worker
    // receives the runtime's address and may use it as soon as the thread exists.
    if (argv_ != nullptr) {
        parse_config_and_args();
        job_worker = std::thread(async_job_worker, &runtime);
        EX_LOG_DEBUG("VxServer ctor, runtime = %p, async_worker joinable: %d", static_cast<void*>(&runtime),
                     job_worker.joinable() ? 1 : 0);
    }
    // A second server is reported but still becomes the current instance. The earlier one then no
    // longer matches instance_, so its destructor leaves the pointer and the log callback alone.
    if (instance_ != nullptr) {
        EX_LOG_ERROR("VxServer - double create");
    }
    instance_ = this;
}

// Only signals and does not wait: the running job may still be at work on return, and the
// destructor joins the worker for that reason.
void VxServer::stop_jobs() {
    AsyncJobManager* manager = runtime.job_manager;
    {
        std::lock_guard<std::mutex> lock(manager->mutex);
        // Jobs still waiting are cancelled and the running one is asked to
        // stop, so that shutting down does not generate the whole queue.
        const std::deque<std::string> waiting = manager->pending;
        // Walks the copy, so the loop stays valid whatever cancelling does to the manager's own
        // pending queue. An id with no job, or with a job that has left the queued state, is
        // passed over.
        for (const std::string& id : waiting) {
            auto job = manager->jobs.find(id);
            if (job != manager->jobs.end() && job->second->status == AsyncJobStatus::queued) {
                cancel_queued_job(*manager, *job->second);
            }
        }
        for (auto& [id, job] : manager->jobs) {
            if (job->status == AsyncJobStatus::generating) {
                job->cancel_requested = true;
            }
        }
        // Set while the mutex is held, so a thread that tests the flag under the same mutex and
        // then waits cannot miss the change. The notification follows after the unlock, so the
        // woken thread need not block on the mutex at once.
        manager->stop = true;
    }
    manager->wakeup.notify_all();
}

VxServer::~VxServer() {
    AsyncJobManager* manager = runtime.job_manager;
    stop_jobs();
    // Not joinable when the server was built without argv. Otherwise the join must precede the
    // steps below, since the worker holds a pointer to the runtime and with it to the context and
    // the manager.
    if (job_worker.joinable()) {
        job_worker.join();
    }
    done_init();
    {
        // The context is exchanged under its mutex here as well, in its own scope so that the lock
        // is gone before the manager is deleted.
        std::lock_guard<std::mutex> lock(ctx_mutex);
        runtime.set_ctx(nullptr);
    }
    delete manager;
    runtime.job_manager = nullptr;
    if (owns_log_file_) {
        log_file.close();
    }
    // A newer server may have registered itself as callback data in the meantime; clearing the
    // callback then would silence that server's log.
    if (instance_ == this) {
        // The library must not call back into a server that is gone.
        vx_set_log_callback(nullptr, nullptr);
        instance_ = nullptr;
    }
}

// The constructor registers this function with the server as data. The pointer is only tested for
// null and no field is read through it; a null text is logged as an empty string.
void vx_log_cb(vx_log_level_t level, const char* text, void* data) {
    const VxServer* server = static_cast<const VxServer*>(data);
    if (!server || !log_fn) {
        return;
    }
    // The process-wide level and colour: a reload rewrites the server's
    // settings while the library logs from other threads.
    log_fn(level, text ? text : "", log_level.load(), log_color.load());
}

VxServer* VxServer::instance() {
    return instance_;
}

void VxServer::set_brelvik_defaults() {
    apply_brelvik_defaults(svr_params, ctx_params, gen_params);
}

// Raises values below the floor, so a setting that never went through validate cannot give a limit
// of zero. The MiB values are widened to 64 bits before the shift: 256 becomes 268435456 bytes,
// and 4096 would no longer fit in 32 bits.
void VxServer::apply_job_limits() {
    runtime.job_manager->set_limits(static_cast<uint64_t>(std::max(svr_params.max_pending_jobs, 1)),
                                    std::max<int64_t>(svr_params.completed_ttl_seconds, k_min_ttl_seconds),
                                    static_cast<uint64_t>(std::max(svr_params.max_pending_mb, 1)) << 20,
                                    static_cast<uint64_t>(std::max(svr_params.max_finished_jobs, 1)),
                                    static_cast<uint64_t>(std::max(svr_params.max_finished_mb, 1)) << 20);
}

// The table holds addresses of this object's fields, and parsing writes straight into them. The
// object must therefore neither move nor be destroyed while the returned options are in use.
ArgOptions VXSvrParams::get_options() {
    ArgOptions options;
    options.string_options = {
        {"-l", "--listen-ip", "server listen ip (default: 127.0.0.1)", 0, &listen_ip, nullptr},
        {"", "--serve-html-path", "path to HTML file to serve at root (optional)", 0, &serve_html_path, nullptr},
        {"", "--models-root-path", "path to models tree", 0, &models_root_path, nullptr},
        {"", "--log-path", "path to debug log", 0, &log_path, nullptr},
        {"", "--allowed-origins",
         "comma-separated origins (scheme://host[:port]) that browsers may call the server from besides its own",
         0, &allowed_origins, nullptr},
    };
    options.int_options = {
        {"", "--listen-port", "server listen port (default: 1234)", &listen_port, nullptr},
        {"", "--free-after", "free resources after N minutes (0 - disable)", &free_after, nullptr},
        {"", "--max-pending-jobs", "maximum number of pending async jobs (default: 64)", &max_pending_jobs, nullptr},
        {"", "--completed-ttl-seconds",
         "retention time for completed async jobs in seconds (default: 600; values below 5 are taken as 5)",
         &completed_ttl_seconds, nullptr},
        {"", "--max-finished-jobs",
         "most finished jobs kept readable; past it the oldest expire early (default: 1024)", &max_finished_jobs,
         nullptr},
        {"", "--max-finished-mb",
         "most MiB the results of the finished jobs may hold together; past it the oldest expire early "
         "(default: 1024)",
         &max_finished_mb, nullptr},
        {"", "--max-request-mb", "largest image request body in MiB (default: 64)", &max_request_mb, nullptr},
        {"", "--max-request-elements",
         "most JSON values (objects, arrays, strings, numbers, literals) one image request body may hold "
         "(default: 100000)",
         &max_request_elements, nullptr},
        {"", "--max-request-mpixels",
         "pixel budget of one request, in units of 2^20: its input images, preprocessing targets, generated, "
         "hires and detailer sizes together (default: 12)",
         &max_request_mpixels, nullptr},
        {"", "--max-prompt-length", "most bytes each prompt text of a request may hold (default: 8192)",
         &max_prompt_length, nullptr},
        {"", "--max-prompt-tags",
         "most <lora:...> and <image:...> tags each prompt text of a request may hold (default: 32)",
         &max_prompt_tags, nullptr},
        {"", "--max-pending-mb", "most MiB of request bodies the pending jobs may hold together (default: 256)",
         &max_pending_mb, nullptr},
        {"", "--max-ad-detections", "most detections one detailer pass redraws (default: 32)", &max_ad_detections,
         nullptr},
        {"", "--header-timeout-seconds",
         "time a client has for its request line and headers, and longest pause within a body (default: 5)",
         &header_timeout_seconds, nullptr},
        {"", "--log-max-mb",
         "size of the log file in MiB at which it is renamed to <log-path>.1 and a new one started (default: 64)",
         &log_max_mb, nullptr},
        {"", "--body-timeout-seconds", "time a client has for the whole body of an image request (default: 60)",
         &body_timeout_seconds, nullptr},
        {"", "--max-connections",
         "most open connections that may send a request body; " + std::to_string(ConnectionBounds().reserve) +
             " more are kept for requests without one (polls, cancels) or with a small one that is judged, and "
             "past those a connection is closed at once; lowered to fit the descriptor limit (default: 1024)",
         &max_connections, nullptr},
        {"", "--max-connections-per-peer",
         "most of those connections one peer address may hold; its further ones go to the reserve, or are "
         "closed at once (default: 256)",
         &max_connections_per_peer, nullptr},
    };
    options.bool_options = {
        {"", "--color", "colors the logging tags according to level", true, &color, nullptr},
        {"", "--debug-req", "write $TEMP/veltrix_last_req.json on generation requests", true, &debug_req, nullptr},
        {"", "--delay-init", "delay initalization until first generation", true, &delay_init, nullptr},
    };
    // The callbacks below capture pointers to single members and not the whole object; the same
    // lifetime rule applies to them.
    bool* exit_flag = &normal_exit;
    // Stops the parse without a message of its own: the caller prints the usage.
    options.manual_options.push_back({"-h", "--help", "show this help message and exit",
                                      [exit_flag](int32_t, const char* const*, int32_t, bool& ok) -> int32_t {
                                          *exit_flag = true;
                                          ok = true;
                                          return -1;
                                      }});
    std::vector<std::string>* dirs = &model_dirs;
    options.manual_options.push_back(
        {"", "--model-dir", "model root; repeat to search multiple directories (default: models)",
         ManualFunction::make_function([dirs](int argc, const char* const* argv, int index) -> int32_t {
             // A missing or empty value is refused with -1 and, unlike help, leaves normal_exit
             // untouched, so the two ways of stopping can be told apart.
             if (index + 1 >= argc || argv[index + 1] == nullptr || argv[index + 1][0] == '\0') {
                 return -1;
             }
             // Appends, so repeated options add up in the order given: "--model-dir a --model-dir
             // b" adds a and then b. The 1 returned stands for the one value taken after the
             // option.
             dirs->push_back(argv_to_utf8(index + 1, argv));
             return 1;
         })});
    add_log_options(options, log_level);
    return options;
}

// Stops at the first setting that fails, logs that one and returns false, so several bad settings
// come to light one run at a time. The test that touches the file system stands last.
bool VXSvrParams::validate() const {
    if (listen_ip.empty()) {
        EX_LOG_ERROR("error: the following arguments are required: listen_ip");
        return false;
    }
    // Port 0 passes; to the socket layer it means that the system picks a free port.
    if (listen_port < 0 || listen_port > 65535) {
        EX_LOG_ERROR("error: listen_port should be in the range [0, 65535]");
        return false;
    }
    if (max_pending_jobs <= 0) {
        EX_LOG_ERROR("error: max_pending_jobs must be greater than 0");
        return false;
    }
    // Sizes and times with a range of their own.
    const struct {
        const char* name;
        int32_t value, lo, hi;
    } ranged[] = {
        {"max_request_mb", max_request_mb, 1, 2047},
        {"max_request_mpixels", max_request_mpixels, 1, 4096},
        {"max_request_elements", max_request_elements, 1, 1 << 30},
        {"max_prompt_length", max_prompt_length, 1, 1 << 30},
        {"max_prompt_tags", max_prompt_tags, 0, 1 << 30},
        {"max_pending_mb", max_pending_mb, 1, 1 << 20},
        {"max_finished_jobs", max_finished_jobs, 1, 1 << 20},
        {"max_finished_mb", max_finished_mb, 1, 1 << 20},
        {"max_ad_detections", max_ad_detections, 1, 1000},
        {"header_timeout_seconds", header_timeout_seconds, 1, 3600},
        {"body_timeout_seconds", body_timeout_seconds, 1, 86400},
        {"max_connections", max_connections, 1, 1 << 20},
        {"max_connections_per_peer", max_connections_per_peer, 1, 1 << 20},
        {"log_max_mb", log_max_mb, 1, 1 << 20},
    };
    // Both bounds are inclusive: max_request_mb accepts 2047 and refuses 2048, which keeps the
    // size in bytes (2047 << 20 = 2146435072) below 2^31. Only max_prompt_tags may be 0, which
    // allows no tags at all.
    for (const auto& r : ranged) {
        if (r.value < r.lo || r.value > r.hi) {
            EX_LOG_ERROR("error: %s must be between %d and %d", r.name, r.lo, r.hi);
            return false;
        }
    }
    // Values from 0 up to the minimum pass here and are raised later, in apply_job_limits.
    if (completed_ttl_seconds < 0) {
        EX_LOG_ERROR("error: completed_ttl_seconds must be non-negative");
        return false;
    }
    if (!serve_html_path.empty()) {
        // A failure other than a missing file raises a file-system error.
        const auto type = std::filesystem::status(serve_html_path).type();
        if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::unknown) {
            EX_LOG_ERROR("error: serve_html_path file does not exist: %s", serve_html_path.c_str());
            return false;
        }
    }
    return true;
}

// The cast comes before the shift so that the product is formed in 64 bits: 12 gives 12582912
// pixels, and the accepted maximum of 4096 gives 2^32, too large for 32 bits.
RequestImageLimits VXSvrParams::request_image_limits() const {
    RequestImageLimits limits;
    limits.max_pixels = uint64_t(std::max(max_request_mpixels, 1)) << 20;
    return limits;
}

bool VXSvrParams::resolve_and_validate() const {
    return validate();
}

// Prints a selection for the log; the request, connection and timeout limits do not appear in it.
std::string VXSvrParams::to_string() const {
    std::ostringstream out;
    out << "VXSvrParams {\n"
        << "  log_level: " << log_level_name(log_level) << ",\n"
        << "  listen_ip: " << listen_ip << ",\n"
        << "  listen_port: \"" << listen_port << "\",\n"
        << "  max_pending_jobs: " << max_pending_jobs << ",\n"
        << "  completed_ttl_seconds: " << completed_ttl_seconds << ",\n"
        << "  serve_html_path: \"" << serve_html_path << "\",\n"
        << "  models_root_path: \"" << models_root_path << "\",\n"
        << "}";
    return out.str();
}

// Compares only the last extension and ignores its case: "Ink.GGUF" is accepted, "ink.gguf.tmp" is
// not.
bool is_supported_model_ext(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".gguf" || ext == ".pt" || ext == ".pth" || ext == ".safetensors";
}

namespace {

namespace fs = std::filesystem;

// The scans need absent and error apart: an absent folder replaces the cached list with an empty
// one, while an error keeps the list from the last good scan.
enum class FolderState { folder, absent, error };

// A folder that is not there (or is no folder) is absent; a status that
// cannot be read is an error, left in `ec`.
FolderState folder_state(const std::string& folder, std::error_code& ec) {
    if (folder.empty()) {
        return FolderState::absent;
    }
    const fs::file_status st = fs::status(folder, ec);
    // Tested before ec, because status may set ec for a missing path too. Clearing it keeps a
    // plain absence from looking like a failure to the caller.
    if (st.type() == fs::file_type::not_found) {
        ec.clear();
        return FolderState::absent;
    }
    if (ec) {
        return FolderState::error;
    }
    return st.type() == fs::file_type::directory ? FolderState::folder : FolderState::absent;
}

// A regular file with a model extension that stays inside `folder` (links
// followed, none leading out of it: no /proc or device entries).
bool is_model_file(const std::string& folder, const fs::directory_entry& entry) {
    // The text test goes first and spares files of other kinds the path resolution below.
    if (!is_supported_model_ext(entry.path())) {
        return false;
    }
    // The check takes a path relative to the folder: "/m/loras/a/ink.pt" in "/m/loras" is passed
    // as "a/ink.pt".
    return resolve_in_folder(folder, entry.path().lexically_relative(folder).generic_string()) ==
           FolderFile::regular;
}

std::string read_params_text(ServerRuntime* runtime, const std::string VXContextParams::*field) {
    // The shared lock lasts until the copy for the caller is made, so a scan can then run for long
    // without blocking a change of the settings.
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    return runtime->ctx_params->*field;
}

} // namespace

// Collects into a local list and replaces the cache only at the end, so readers see the old list
// or the new one and never a half-filled one. Each failure path returns before that point.
void refresh_lora_cache(ServerRuntime* runtime) {
    const std::string folder = read_params_text(runtime, &VXContextParams::lora_model_dir);
    auto scan_failed = [&](const std::string& why) {
        EX_LOG_WARN("error while scanning lora directory '%s': %s", folder.c_str(), why.c_str());
    };
    std::vector<LoraEntry> found;
    std::error_code ec;
    const FolderState state = folder_state(folder, ec);
    if (state == FolderState::error) {
        scan_failed(ec.message());
        return;
    }
    if (state == FolderState::folder) {
        try {
            // The folder itself must be readable; sub-folders that are not are skipped.
            fs::directory_iterator top(folder, ec);
            // Without this test an unreadable top folder would be skipped by
            // skip_permission_denied below, look empty, and wipe the cached list.
            if (ec) {
                scan_failed(ec.message());
                return;
            }
            fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
            // A failed increment sets ec and ends the loop, so ec has to be looked at again
            // afterwards to tell a broken walk from a finished one.
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!is_model_file(folder, *it)) {
                    continue;
                }
                // For "style/ink.safetensors" below the folder, name is "ink" and path is
                // "style/ink.safetensors". Names can repeat across sub-folders; the path is what
                // get_lora_full_path looks up.
                LoraEntry entry;
                entry.name = it->path().stem().string();
                entry.path = it->path().lexically_relative(folder).generic_string();
                // On POSIX a backslash is an ordinary character that generic_string leaves in
                // place. The lookup key gets forward slashes in any case, while full_path keeps
                // the real spelling for opening the file.
                std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
                entry.full_path = it->path().string();
                entry.display_path = entry.name;
                entry.root_dir = folder;
                found.push_back(std::move(entry));
            }
            if (ec) {
                scan_failed(ec.message());
                return;
            }
        } catch (const std::exception& e) {
            scan_failed(e.what());
            return;
        }
    }
    // Directory order is unspecified, so sorting gives a stable list. It is done before the lock,
    // which then covers only the exchange.
    std::sort(found.begin(), found.end(), [](const LoraEntry& a, const LoraEntry& b) { return a.path < b.path; });
    std::lock_guard<std::mutex> lock(*runtime->lora_cache_mutex);
    *runtime->lora_cache = std::move(found);
}

// Matches the relative path exactly, case and extension included, against the last scan. A file
// added since then, like an unknown name, gives an empty string until the next refresh.
std::string get_lora_full_path(ServerRuntime* runtime, const std::string& name) {
    std::lock_guard<std::mutex> lock(*runtime->lora_cache_mutex);
    for (const LoraEntry& entry : *runtime->lora_cache) {
        if (entry.path == name) {
            return entry.full_path;
        }
    }
    return "";
}

// Looks at the folder itself and not at sub-folders. The previous list is copied first, because
// probing a file for its scale may take time and should neither be repeated needlessly nor run
// under the cache lock.
void refresh_upscaler_cache(ServerRuntime* runtime) {
    std::vector<UpscalerEntry> old;
    {
        std::lock_guard<std::mutex> lock(*runtime->upscaler_cache_mutex);
        old = *runtime->upscaler_cache;
    }
    const std::string folder = read_params_text(runtime, &VXContextParams::hires_upscalers_dir);
    auto scan_failed = [&](const std::string& why) {
        EX_LOG_WARN("error while scanning upscalers directory '%s': %s", folder.c_str(), why.c_str());
    };
    std::vector<UpscalerEntry> found;
    std::error_code ec;
    const FolderState state = folder_state(folder, ec);
    if (state == FolderState::error) {
        scan_failed(ec.message());
        return;
    }
    if (state == FolderState::folder) {
        try {
            fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (!is_model_file(folder, *it)) {
                    continue;
                }
                UpscalerEntry entry;
                entry.name = it->path().stem().string();
                entry.file_name = it->path().filename().string();
                std::error_code abs_ec;
                const fs::path absolute = fs::absolute(it->path(), abs_ec);
                // This path is also the key for finding the file in the old list, so it is
                // normalised to come out the same from scan to scan. If no absolute path can be
                // formed, the path as walked is used.
                entry.full_path = abs_ec ? it->path().string() : absolute.lexically_normal().string();
                entry.label = "ESRGAN_4x";
                std::error_code size_ec, time_ec;
                entry.file_size = fs::file_size(it->path(), size_ec);
                // A file whose size cannot be read, for instance because it was deleted during the
                // scan, is left out and the scan goes on.
                if (size_ec) {
                    continue;
                }
                entry.write_time = fs::last_write_time(it->path(), time_ec);
                // Path, size and write time must all agree. If the write time could not be read,
                // the match is ignored and the file is probed again.
                auto same = std::find_if(old.begin(), old.end(), [&](const UpscalerEntry& o) {
                    return o.full_path == entry.full_path && o.file_size == entry.file_size &&
                           o.write_time == entry.write_time;
                });
                // A file unchanged since the last scan keeps its probed scale.
                entry.probed_scale = !time_ec && same != old.end() ? same->probed_scale
                                                                   : runtime->server->upscaler_probe(entry.full_path);
                // A probed scale of 2 gives the label "ESRGAN_2x". A result below 1 leaves the
                // entry's default scale and the label set above.
                if (entry.probed_scale >= 1) {
                    entry.scale = entry.probed_scale;
                    entry.label = "ESRGAN_" + std::to_string(entry.probed_scale) + "x";
                }
                found.push_back(std::move(entry));
            }
            if (ec) {
                scan_failed(ec.message());
                return;
            }
        } catch (const std::exception& e) {
            scan_failed(e.what());
            return;
        }
    }
    std::sort(found.begin(), found.end(),
              [](const UpscalerEntry& a, const UpscalerEntry& b) { return a.name < b.name; });
    std::lock_guard<std::mutex> lock(*runtime->upscaler_cache_mutex);
    *runtime->upscaler_cache = std::move(found);
}

// The replace handler turns invalid UTF-8, which file names or prompts may contain, into the
// replacement character; the default handler would throw while the answer is being built.
void set_json_response(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void answer_too_many_connections(httplib::Response& res) {
    set_json_response(res, 503,
                      {{"error", "too many connections"},
                       {"message", "the server holds as many connections as it serves bodies on; try again later"}});
    res.set_header("Retry-After", "1");
}

// The live job of the id; otherwise answers 410 or 404 and gives null. The
// caller holds the manager's mutex.
static std::shared_ptr<AsyncGenerationJob> find_job_or_answer(AsyncJobManager& manager, const std::string& id,
                                                              httplib::Response& res) {
    // Expired jobs are dropped before the lookup, so a job past its retention time is not handed
    // out merely because nothing has purged it yet.
    purge_expired_jobs(manager);
    auto it = manager.jobs.find(id);
    if (it != manager.jobs.end()) {
        // The shared pointer keeps the job alive for the caller even if the manager drops it
        // later.
        return it->second;
    }
    if (manager.answers_expired(id)) {
        set_json_response(res, 410, {{"error", "job expired"}});
    } else {
        set_json_response(res, 404, {{"error", "job not found"}});
    }
    return nullptr;
}

// One lock spans lookup, state test and cancellation, so the worker cannot start the job in
// between. It is a unique_lock because answer_job_document is given the lock itself.
void VxServer::do_cancel(const std::string& id, httplib::Response& res) {
    AsyncJobManager& manager = *runtime.job_manager;
    std::unique_lock<std::mutex> lock(manager.mutex);
    const std::shared_ptr<AsyncGenerationJob> job = find_job_or_answer(manager, id, res);
    if (!job) {
        return;
    }
    switch (job->status) {
        case AsyncJobStatus::generating:
            // A running job is refused and left as it is; cancel_requested is not set on this
            // path.
            set_json_response(res, 409, {{"error", "job is currently generating and cannot be interrupted yet"}});
            return;
        case AsyncJobStatus::queued:
            if (!cancel_queued_job(manager, *job)) {
                set_json_response(res, 409, {{"error", "job queue state changed before cancellation"}});
                return;
            }
            answer_job_document(manager, job, lock, res);
            return;
        default:
            // The job has already ended, so cancelling it changes nothing and returns its
            // document. A client may therefore repeat a cancel.
            answer_job_document(manager, job, lock, res);
            return;
    }
}

void VxServer::do_job_info(const std::string& id, httplib::Response& res) {
    AsyncJobManager& manager = *runtime.job_manager;
    std::unique_lock<std::mutex> lock(manager.mutex);
    // For a null job the 404 or 410 has already been written to the response.
    if (const std::shared_ptr<AsyncGenerationJob> job = find_job_or_answer(manager, id, res)) {
        answer_job_document(manager, job, lock, res);
    }
}

// Only an absent header throws; a header that is present but empty returns an empty string.
std::string req_id(const httplib::Request& req) {
    static const char* header = "Brelvik-Request-ID";
    if (!req.has_header(header)) {
        throw MissingRequestId();
    }
    return req.get_header_value(header);
}

// The limit applies to each single value inside objects and arrays and not to the whole text, so a
// large container still gives a long result. The output is meant for reading, not for parsing
// back.
std::string short_dump(const json& value, int limit) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::string:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
        case json::value_t::binary: {
            std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
            // A limit of 8 or less turns cutting off. With 30, a string of 40 letters dumps to 42
            // characters with its quotes; 26 are kept and the dots and closing quote bring it to
            // 30. Other values keep 27 and gain three dots.
            if (limit > 8 && text.size() > static_cast<size_t>(limit)) {
                if (text[0] == '"') {
                    text = text.substr(0, limit - 4) + "...\"";
                } else {
                    text = text.substr(0, limit - 3) + "...";
                }
            }
            return text;
        }
        case json::value_t::object: {
            if (value.empty()) {
                return "{}";
            }
            std::string text = "{ ";
            for (const auto& item : value.items()) {
                text += "\"" + item.key() + "\": " + short_dump(item.value(), limit) + ", ";
            }
            // Drops the last ", ", which is surely there because the empty object returned
            // earlier: one member gives { "a": 1}.
            text.resize(text.size() - 2);
            return text + "}";
        }
        case json::value_t::array: {
            if (value.empty()) {
                return "[]";
            }
            std::string text = "[ ";
            for (const auto& element : value) {
                text += short_dump(element, limit) + ", ";
            }
            text.resize(text.size() - 2);
            return text + "]";
        }
        default:
            return "### Unexpected json type " + std::to_string(static_cast<int>(value.type())) + " ###";
    }
}

// Lists added keys first, then removed and changed ones. From {"a":1,"b":2} to {"b":3,"c":4} it
// gives { ADD "c": 4, DEL "a", "b": 2 => 3}. Nested objects are not compared member by member but
// shown whole on both sides.
std::string json_delta_as_string(const json& before, const json& after, int /*limit*/) {
    // Every value is shown cut to 30 characters, whatever the caller asks.
    constexpr int shown = 30;
    if (before == after) {
        return "";
    }
    // Without two objects there are no keys to match, so the values are shown side by side: 1 and
    // 2 give "1 => 2".
    if (!before.is_object() || !after.is_object()) {
        return short_dump(before, shown) + " => " + short_dump(after, shown);
    }
    std::string text = "{ ";
    for (const auto& item : after.items()) {
        if (!before.contains(item.key())) {
            text += "ADD \"" + item.key() + "\": " + short_dump(item.value(), shown) + ", ";
        }
    }
    for (const auto& item : before.items()) {
        auto other = after.find(item.key());
        if (other == after.end()) {
            text += "DEL \"" + item.key() + "\", ";
        } else if (*other != item.value()) {
            text += "\"" + item.key() + "\": " + short_dump(item.value(), shown) + " => " + short_dump(*other, shown) +
                    ", ";
        }
    }
    // Only the opening "{ " is there, so no entry was written; the resize below would cut away the
    // brace itself.
    if (text.size() == 2) {
        return "{}";
    }
    text.resize(text.size() - 2);
    return text + "}";
}
