// The server object: all state of the server in one place, and the bundle of
// pointers into it that route handlers, the job worker and the caches receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "async_jobs.h"

class VxServer;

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
    std::mutex* ctx_mutex = nullptr;
    std::vector<LoraEntry>* lora_cache = nullptr;
    std::mutex* lora_cache_mutex = nullptr;
    std::vector<UpscalerEntry>* upscaler_cache = nullptr;
    std::mutex* upscaler_cache_mutex = nullptr;
    AsyncJobManager* job_manager = nullptr; // owned by the server
};

class VxServer {
public:
    // Wires the runtime and creates the job manager with its built-in limits.
    VxServer(int argc, char** argv, const char* config_path);
    // Stops the job worker (after the queued jobs), deletes the job manager.
    ~VxServer();
    VxServer(const VxServer&) = delete;
    VxServer& operator=(const VxServer&) = delete;

    static VxServer* instance();

    // Answers for one job id; both write JSON with content type "application/json".
    void do_cancel(const std::string& id, httplib::Response& res);
    void do_job_info(const std::string& id, httplib::Response& res);

    std::mutex ctx_mutex;
    std::mutex lora_cache_mutex;
    std::mutex upscaler_cache_mutex;
    std::vector<LoraEntry> lora_cache;
    std::vector<UpscalerEntry> upscaler_cache;
    ServerRuntime runtime;
    std::thread job_worker;
    std::string current_model;
    httplib::Server http_server;
    nlohmann::json config_json;
    int argc_ = 0;
    char** argv_ = nullptr;
    const char* config_path_ = nullptr;
    std::future<void> init_future;
    std::atomic<int32_t> idle_seconds{0};
    std::atomic<bool> stop_idle{false};
    std::atomic<bool> reload_requested{false};

private:
    static VxServer* instance_;
};

// Writes a JSON answer: the status, the compact document, "application/json".
// Text that is not valid UTF-8 is replaced rather than failing the answer.
void set_json_response(httplib::Response& res, int status, const nlohmann::json& body);

// Raised by req_id when the request carries no request-id header.
struct MissingRequestId : std::runtime_error {
    MissingRequestId() : std::runtime_error("Incompleted request.") {}
};

// The value of the request's "Brelvik-Request-ID" header (possibly empty);
// throws MissingRequestId when there is none.
std::string req_id(const httplib::Request& req);

// One-line rendering of a JSON value for debug logs, long scalars cut to `limit`.
std::string short_dump(const nlohmann::json& value, int limit);
// One line describing how `after` differs from `before` (empty when equal);
// values are rendered as short_dump with the limit 30.
std::string json_delta_as_string(const nlohmann::json& before, const nlohmann::json& after, int limit);
