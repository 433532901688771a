#include "runtime.h"

#include "core/log.h"

using json = nlohmann::json;

VxServer* VxServer::instance_ = nullptr;

VxServer::VxServer(int argc, char** argv, const char* config_path)
    : argc_(argc), argv_(argv), config_path_(config_path) {
    runtime.server = this;
    runtime.ctx_mutex = &ctx_mutex;
    runtime.lora_cache = &lora_cache;
    runtime.lora_cache_mutex = &lora_cache_mutex;
    runtime.upscaler_cache = &upscaler_cache;
    runtime.upscaler_cache_mutex = &upscaler_cache_mutex;
    runtime.job_manager = new AsyncJobManager();
    if (instance_ != nullptr) {
        LOG_ERROR("VxServer - double create");
    }
    instance_ = this;
}

VxServer::~VxServer() {
    {
        std::lock_guard<std::mutex> lock(runtime.job_manager->mutex);
        runtime.job_manager->stop = true;
    }
    runtime.job_manager->wakeup.notify_all();
    if (job_worker.joinable()) {
        job_worker.join();
    }
    if (init_future.valid()) {
        init_future.wait();
    }
    delete runtime.job_manager;
    runtime.job_manager = nullptr;
    if (instance_ == this) {
        instance_ = nullptr;
    }
}

VxServer* VxServer::instance() {
    return instance_;
}

void set_json_response(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The live job of the id; otherwise answers 410 or 404 and gives null. The
// caller holds the manager's mutex.
static AsyncGenerationJob* find_job_or_answer(AsyncJobManager& manager, const std::string& id,
                                              httplib::Response& res) {
    purge_expired_jobs(manager);
    auto it = manager.jobs.find(id);
    if (it != manager.jobs.end()) {
        return it->second.get();
    }
    if (manager.expired.count(id)) {
        set_json_response(res, 410, {{"error", "job expired"}});
    } else {
        set_json_response(res, 404, {{"error", "job not found"}});
    }
    return nullptr;
}

void VxServer::do_cancel(const std::string& id, httplib::Response& res) {
    AsyncJobManager& manager = *runtime.job_manager;
    std::lock_guard<std::mutex> lock(manager.mutex);
    AsyncGenerationJob* found = find_job_or_answer(manager, id, res);
    if (!found) {
        return;
    }
    AsyncGenerationJob& job = *found;
    switch (job.status) {
        case AsyncJobStatus::generating:
            set_json_response(res, 409, {{"error", "job is currently generating and cannot be interrupted yet"}});
            return;
        case AsyncJobStatus::queued:
            if (!cancel_queued_job(manager, job)) {
                set_json_response(res, 409, {{"error", "job queue state changed before cancellation"}});
                return;
            }
            set_json_response(res, 200, make_async_job_json(manager, job));
            return;
        default:
            set_json_response(res, 200, make_async_job_json(manager, job));
            return;
    }
}

void VxServer::do_job_info(const std::string& id, httplib::Response& res) {
    AsyncJobManager& manager = *runtime.job_manager;
    std::lock_guard<std::mutex> lock(manager.mutex);
    if (AsyncGenerationJob* job = find_job_or_answer(manager, id, res)) {
        set_json_response(res, 200, make_async_job_json(manager, *job));
    }
}

std::string req_id(const httplib::Request& req) {
    static const char* header = "Brelvik-Request-ID";
    if (!req.has_header(header)) {
        throw MissingRequestId();
    }
    return req.get_header_value(header);
}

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

std::string json_delta_as_string(const json& before, const json& after, int /*limit*/) {
    // Every value is shown cut to 30 characters, whatever the caller asks.
    constexpr int shown = 30;
    if (before == after) {
        return "";
    }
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
    if (text.size() == 2) {
        return "{}";
    }
    text.resize(text.size() - 2);
    return text + "}";
}
