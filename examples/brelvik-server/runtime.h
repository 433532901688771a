// The server object: all state of the server in one place, and the bundle of
// pointers into it that route handlers, the job worker and the caches receive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "async_jobs.h"
#include "connection_pool.h"
#include "common.h"
#include "request_sizes.h"

class VxServer;

// The shortest time a finished job stays readable: a smaller
// "completed-ttl-seconds" (0 included) is raised to it.
constexpr int32_t k_min_ttl_seconds = 5;

// The server's own settings.
struct VXSvrParams {
    std::string models_root_path; // relative model paths are joined to it
    std::string listen_ip = "127.0.0.1";
    int32_t listen_port = 1234;
    int32_t max_pending_jobs = 64;       // most queued or generating jobs
    int32_t completed_ttl_seconds = 600; // how long a finished job stays readable (at least k_min_ttl_seconds)
    int32_t max_finished_jobs = 1024;    // most finished jobs kept readable
    int32_t max_finished_mb = 1024;      // most MiB their results may hold together
    int32_t max_request_mb = 64;         // largest image request body, MiB
    int32_t max_request_elements = 100000; // most JSON values (objects, arrays, strings, numbers, literals) of one body
    int32_t max_request_mpixels = 12;    // pixel budget of one request (every image it holds or makes), 2^20 units
    int32_t max_prompt_length = 8192;    // bytes of each prompt text of a request
    int32_t max_prompt_tags = 32;        // <lora:...> and <image:...> tags in each prompt text
    int32_t max_pending_mb = 256;        // most request bytes the queued and generating jobs may hold
    int32_t max_ad_detections = 32;      // most detections one detailer pass redraws
    int32_t header_timeout_seconds = 5;  // request line and headers; also the longest wait for body bytes
    int32_t body_timeout_seconds = 60;   // the whole body of an image request
    int32_t max_connections = 1024;      // open connections that may send a body (a reserve comes on top)
    int32_t max_connections_per_peer = 256; // of them, from one peer address
    std::string serve_html_path;         // HTML file served at "/"
    std::string log_path;                // file that receives a copy of what the console shows
    int32_t log_max_mb = 64;             // log file size, MiB, at which it is rotated once
    int32_t free_after = 0;              // idle minutes before the context is freed; 0 or less: never
    std::vector<std::string> model_dirs;
    bool normal_exit = false; // "--help": a stopped parse ends the process with status 0
    int log_level = VX_LOG_INFO;
    bool color = false;
    bool debug_req = false; // stored only
    bool delay_init = false;
    // Comma-separated origins (scheme://host[:port]) besides the server's own
    // from which browsers may call the server.
    std::string allowed_origins;

    // The option table bound to this record; it must not outlive the record.
    ArgOptions get_options();
    // Logs the first problem at error level.
    bool validate() const;
    bool resolve_and_validate() const;
    std::string to_string() const;
    // What the images of one request may hold.
    RequestImageLimits request_image_limits() const;
};

// One scanned LoRA file.
struct LoraEntry {
    std::string name;         // file name without its last extension
    std::string path;         // relative to the LoRA folder, '/' separated; requests name the LoRA by it
    std::string full_path;    // as the folder scan yields it
    std::string display_path; // a copy of name
    std::string root_dir;     // the LoRA folder the scan started from
};

// One scanned upscaler model.
struct UpscalerEntry {
    std::string name;      // file name without its last extension
    std::string file_name; // file name with its extension
    std::string full_path; // absolute, lexically normalised when possible
    std::string label;     // "ESRGAN_4x", or "ESRGAN_<probed_scale>x"
    int32_t scale = 4;
    int32_t probed_scale = 0; // 0: not an upscaler the probe recognises
    uint64_t file_size = 0;
    std::filesystem::file_time_type write_time{};
};

// Pointers into one VxServer, valid for the server's whole life.
struct ServerRuntime {
    VxServer* server = nullptr;
    // The generation context or none. It is created, replaced and freed only
    // under *ctx_mutex (set_ctx); readers that do not hold the mutex (status
    // routes, the idle check) take a reference with get_ctx, so the context
    // they read lives until they drop it.
    std::shared_ptr<vx_ctx_t> ctx;
    std::shared_ptr<vx_ctx_t> get_ctx() const { return std::atomic_load(&ctx); }
    // Takes over `created` (freed with vx_ctx_free once nobody holds it).
    void set_ctx(vx_ctx_t* created) {
        // The abilities are noted before the context is published: a reader
        // that sees the new context also sees what it can do.
        int modes = 0;
        if (created) {
            modes = (vx_ctx_supports_image_generation(created) ? k_image_mode : 0) |
                    (vx_ctx_supports_video_generation(created) ? k_video_mode : 0);
        }
        ctx_modes.store(modes);
        std::atomic_store(&ctx, created ? std::shared_ptr<vx_ctx_t>(created, vx_ctx_free) : nullptr);
    }
    // What the context could do when it was made (k_image_mode, k_video_mode),
    // for readers that must not wait for ctx_mutex.
    static constexpr int k_image_mode = 1;
    static constexpr int k_video_mode = 2;
    std::atomic<int> ctx_modes{0};
    std::mutex* ctx_mutex = nullptr;
    VXSvrParams* svr_params = nullptr;
    VXContextParams* ctx_params = nullptr;
    VXGenerationParams* gen_params = nullptr;
    // Held shared by every reader of the three records and config_json, and
    // exclusively by whatever rewrites them (reload, model switch).
    std::shared_mutex* params_mutex = nullptr;
    std::vector<LoraEntry>* lora_cache = nullptr;
    std::mutex* lora_cache_mutex = nullptr;
    std::vector<UpscalerEntry>* upscaler_cache = nullptr;
    std::mutex* upscaler_cache_mutex = nullptr;
    AsyncJobManager* job_manager = nullptr; // owned by the server
};

// What the origin and host checks made of one request.
struct AccessCheck {
    std::string origin;             // the request's Origin header
    bool origin_allowed = false;    // the server's own origin or a configured one
    bool configured_origin = false; // listed in allowed_origins
    std::string refusal;            // why the request is refused with 403; empty: allowed
};

class VxServer {
public:
    // Installs the library log callback, wires the runtime and creates the job
    // manager with its built-in limits; then reads the configuration file and
    // the command line and starts the job worker. Without an argument vector
    // (argv null) the object stays bare: no parse and no worker, for callers
    // that drive the pieces themselves.
    VxServer(int argc, char** argv, const char* config_path);
    // Stops the job worker (after the queued jobs), deletes the job manager and
    // removes the library log callback when it still points here.
    ~VxServer();
    VxServer(const VxServer&) = delete;
    VxServer& operator=(const VxServer&) = delete;

    static VxServer* instance();

    // The deployment defaults, written before every parse and model switch.
    void set_brelvik_defaults();

    // ---- configuration file (server_config.cpp) ----
    // Reads the file and applies its "server" object and the default model's
    // entry; a file that cannot be read or parsed is logged and skipped.
    // False when the file could not be read or applied completely, with
    // the reason in *why when given (the parser's message for a syntax error).
    bool parse_config(const char* path, std::string* why = nullptr);
    // Applies one object's keys (its "server" object when it has one) as options.
    void parse_json_config(const nlohmann::json& value);
    // The model entry of the name, the "default-model" entry for the empty
    // name; null when there is none. The caller holds params_mutex (or is
    // alone).
    nlohmann::json model_json(const std::string& name) const;
    // "default-model", else the first entry's name; empty without "models".
    std::string default_model_name() const;
    // Makes the named model entry the current one; false when no entry has
    // the name. A switch builds the new settings aside (deployment defaults,
    // the "server" object, the entry, the command line), then frees the
    // context, commits them and creates the new context. Errors of the entry
    // leave everything as it was; errors of the context creation raise.
    bool switch_to_model(const std::string& name);
    // The request with the model's "constrains" applied (a caller that no
    // longer needs the request moves it in).
    nlohmann::json apply_constrains(nlohmann::json request, const std::string& model_name);
    // The largest side the current model's "constrains" allow: the smaller
    // "max" of their "width" and "height" bounds; 0 when they bound neither.
    int64_t largest_side();
    // Joins relative model paths of the context parameters to the models root.
    void fix_relative_paths();
    // One object per named model entry, in file order: {"name", "width",
    // "height"} and the entry's "tag" when it has one; each side is
    // {"min", "max", "default"} (or {"choices", "default"} for a list of
    // sizes) after the entry's "constrains" and settings. The caller holds
    // params_mutex.
    nlohmann::json configured_models_json() const;
    // The settings a switch to `entry` commits, built on `svr` (a copy of the
    // running server settings) and fresh context and generation records;
    // false when the stored command line no longer parses.
    bool build_model_settings(const nlohmann::json& entry, VXSvrParams& svr, VXContextParams& ctx,
                              VXGenerationParams& gen) const;

    // ---- start-up, run loop and reload ----
    // The deployment defaults, the configuration file and the command line
    // into the three records, then their checks, the log level and file.
    // Without `error` (start-up) a refused command line or check ends the
    // process; with it the reason is written there and false returned.
    bool parse_config_and_args(std::string* error = nullptr);
    // parse_config_and_args for a running server: on failure the running
    // settings are put back and the reason is in *error.
    bool reload_config(std::string* error);
    // Sets up HTTP, then binds and listens until stopped without reload;
    // raises std::runtime_error "Error binding port: N".
    void run();
    // Ends the current listen; with `reload` the run loop listens again, on
    // the same socket while the address stays (connections wait meanwhile).
    void stop(bool reload);
    // The origin, cross-site and Host checks of the pre-routing handler.
    AccessCheck check_access(const httplib::Request& req);
    // The last failure of a background context creation; empty after a success.
    std::string last_init_error() const;

    // ---- generation context ----
    // Makes sure a context exists; raises std::runtime_error when it cannot.
    // The caller holds ctx_mutex and not params_mutex.
    void ensure_ctx();
    // Starts ensure_ctx on a background thread and returns at once; while a
    // creation is still on its way (waiting for a generation, say) no second
    // one is started.
    void initialize_ctx();
    // Waits for the background creation, if one was started.
    void done_init();
    // Waits for the background creation, then frees the context.
    void drop_context();
    // Frees the context without waiting: now when nothing uses it, otherwise
    // by the next holder of ctx_mutex (ensure_ctx) or the idle thread once the
    // running generation or creation lets go. True when it was freed now.
    bool request_drop_context();
    // The configured model files that cannot be opened for reading, one
    // "<key>: <path> (<reason>)" each, by the configuration key naming them.
    std::vector<std::string> missing_models() const;
    // Gives the job manager the queue cap and time to live of the options.
    void apply_job_limits();

    // ---- job execution helpers (job_execution.cpp) ----
    // "<batch>x[<width>x<height>;<steps>]", unset values as 1, 0, 0 and 0.
    static std::string gen_detail(const VXGenerationParams& params);
    // 1 without an upscaler path, else 4 or 2 by the x4/4x and x2/2x marks of its name.
    int guess_upscale_factor() const;
    // Latent tile size for an image side and an overlap fraction.
    static int tile_tune(int side, double overlap);

    // Answers for one job id; both write JSON with content type "application/json".
    void do_cancel(const std::string& id, httplib::Response& res);
    void do_job_info(const std::string& id, httplib::Response& res);

    VXSvrParams svr_params;
    VXContextParams ctx_params;
    VXGenerationParams gen_params; // the defaults requests start from
    std::shared_mutex params_mutex;
    std::mutex ctx_mutex;
    std::mutex lora_cache_mutex;
    std::mutex upscaler_cache_mutex;
    std::vector<LoraEntry> lora_cache;
    std::vector<UpscalerEntry> upscaler_cache;
    ServerRuntime runtime;
    std::thread job_worker;
    std::string current_model;
    httplib::Server http_server;
    // The HTTP workers, made by run(). They outlive each listen, so that a
    // reload binds again at once while the connections of the last listen
    // finish on their own; shut down (waiting for them) when run() returns.
    std::unique_ptr<ConnectionPool> http_workers;
    nlohmann::json config_json;
    // The reports of the unknown keys of config_json (config_key_reports),
    // made by each start-up parse and reload.
    std::vector<std::string> config_warnings;
    int argc_ = 0;
    char** argv_ = nullptr;
    const char* config_path_ = nullptr;
    std::shared_future<void> init_future;
    // Upscale factor of an upscaler model file from its tensor table, 0 when
    // the file is no upscaler the library recognises (vx_upscaler_probe_scale;
    // tests may replace it).
    std::function<int32_t(const std::string& path)> upscaler_probe;
    std::atomic<int32_t> idle_seconds{0};
    // The length of one of those seconds: a real second, unless the
    // environment's VX_SERVER_IDLE_SECOND_MS sets another (tests of the idle
    // release run the minute on a quick clock).
    std::chrono::milliseconds idle_second{1000};
    std::atomic<bool> stop_idle{false};
    std::atomic<bool> reload_requested{false};

private:
    void install_http_handlers();
    // Opens, replaces or closes the log file after the settings' log path.
    void apply_log_file();
    // Counts idle seconds and frees the context after free_after minutes;
    // turns a received signal into a stop.
    void idle_loop();
    // Cancels the queued jobs, asks the running one to stop and lets the job
    // worker end: the server is going away.
    void stop_jobs();

    static VxServer* instance_;
    std::atomic<bool> shutdown_requested_{false};
    std::atomic<bool> drop_requested_{false}; // the context is to be freed (request_drop_context)
    // The address the last listen was bound to; a reload whose address
    // cannot be bound goes back to it.
    std::string bound_ip_;
    int bound_port_ = -1;
    bool owns_log_file_ = false; // log_file was opened by this server
    mutable std::mutex init_error_mutex_;
    std::string init_error_;
    std::mutex init_mutex_; // guards init_future: start, wait and replace
};

// True when a listening socket could be bound to the address right now
// (the socket is closed again at once).
bool listen_address_available(const std::string& ip, int port);

// Takes the first "--config" and the argument after it out of argv (argc
// lowered by 2) and returns that argument; nothing when there is no such pair.
std::optional<std::string> extract_config_from_args(int& argc, char** argv);
// The version line, "Usage: <program> [options]" and the three tables.
void print_usage(const char* program, const std::vector<ArgOptions>& tables);
// Handler of SIGINT and SIGTERM: records the signal; the idle thread stops
// the server.
extern "C" void brv_signal_handler(int signal_number);
// Whether a stopping signal has arrived: from then on no job is queued.
bool server_shutdown_begun();

// Whether a graphics device (discrete or integrated) can compute.
bool has_gpu_device();
// The deployment defaults on any three records (set_brelvik_defaults uses it).
void apply_brelvik_defaults(VXSvrParams& svr, VXContextParams& ctx, VXGenerationParams& gen);
// Adds "; brelvik-server default: <value>" to the help text of every option
// whose value the deployment defaults replace (the usage shows both).
void note_brelvik_defaults(std::vector<ArgOptions>& tables);
// Applies a configuration object's keys (its "server" object when it has
// one) through the three option tables: long option names without "--",
// values of the option's kind. Unknown keys are logged; a value of the wrong
// JSON type raises the JSON library's type error and ends the application.
void apply_json_options(const nlohmann::json& config, VXSvrParams& svr, VXContextParams& ctx,
                        VXGenerationParams& gen);
// A setting that names a model file or a folder of them, by its
// configuration key (the long option name without "--").
struct ModelPathSetting {
    const char* key;
    std::string* value;
    bool folder;
};
// Every such setting of the two records except "tokenizer", which may name
// several files (for_each_tokenizer_file).
std::vector<ModelPathSetting> model_path_settings(VXContextParams& ctx, VXGenerationParams& gen);
// Calls `visit` with each file the "tokenizer" option names (one file, or
// the FILE of each slot=FILE entry); the option takes what visit leaves.
void for_each_tokenizer_file(std::string& option, const std::function<void(std::string& file)>& visit);
// Joins every relative path of those settings (and of "tokenizer") to the
// models root path; absolute paths and an empty root leave them as they are.
void fix_relative_model_paths(const std::string& models_root_path, VXContextParams& ctx, VXGenerationParams& gen);
// The side the library generates when a request leaves width or height unset.
constexpr int32_t k_library_default_side = 512;
// The sides the capabilities list where no constraint of a model bounds them
// (their "limits"): smaller sizes are accepted and the model rounds them up
// (request_sizes.h holds the range a request may ask for, whose top they share).
constexpr int32_t k_listed_min_side = 64;
constexpr int32_t k_listed_max_side = k_max_request_side;
// When the model's constraints bound the size ("width" or "height" with "min"
// and "max"), writes each side the request leaves out as the one that would
// be generated (constraint default, else the server default, else the
// library's), so that the bounds apply to the generated size.
void fill_size_for_constraints(nlohmann::json& request, const nlohmann::json& constrains,
                               std::optional<int32_t> default_width, std::optional<int32_t> default_height);
// Applies one constraint to `target[key]`; a dotted key descends into objects.
void apply_constrain(nlohmann::json& target, const std::string& key, const nlohmann::json& constraint);

// The library's log callback (data: the server): hands each library line
// unchanged to the front-end sink with the server's minimum level and colour.
void vx_log_cb(vx_log_level_t level, const char* text, void* data);

// Model files the caches list: the last extension, lower-cased, is ".gguf",
// ".pt", ".pth" or ".safetensors".
bool is_supported_model_ext(const std::filesystem::path& path);

// Rescan the LoRA folder (recursively) or the upscaler folder and publish the
// new list. A folder that is not there empties the list; a scan error is
// logged and keeps the previous list. Callers do not hold params_mutex.
void refresh_lora_cache(ServerRuntime* runtime);
void refresh_upscaler_cache(ServerRuntime* runtime);
// The full path of the cached LoRA whose relative path is exactly `name`;
// empty when there is none.
std::string get_lora_full_path(ServerRuntime* runtime, const std::string& name);

// Writes a JSON answer: the status, the compact document, "application/json".
// Text that is not valid UTF-8 is replaced rather than failing the answer.
void set_json_response(httplib::Response& res, int status, const nlohmann::json& body);

// The refusal of a request with a body on a reserve connection (see
// ConnectionPool): 503, to be tried again in a second. The pre-routing
// handler has marked the answer of every reserve connection to close it.
void answer_too_many_connections(httplib::Response& res);

// Raised by req_id when the request carries no request-id header.
struct MissingRequestId : std::runtime_error {
    MissingRequestId()
        : std::runtime_error("Incompleted request.: the \"Brelvik-Request-ID\" header is missing; send it empty "
                             "(curl -H 'Brelvik-Request-ID;') to have the server choose the job id") {}
};

// The value of the request's "Brelvik-Request-ID" header (possibly empty);
// throws MissingRequestId when there is none.
std::string req_id(const httplib::Request& req);

// One-line rendering of a JSON value for debug logs, long scalars cut to `limit`.
std::string short_dump(const nlohmann::json& value, int limit);
// One line describing how `after` differs from `before` (empty when equal);
// values are rendered as short_dump with the limit 30.
std::string json_delta_as_string(const nlohmann::json& before, const nlohmann::json& after, int limit);
