// A server object with its job worker and the product routes listening on
// 127.0.0.1 at a free port, a client for it, and a stand-in for the library's
// image generation that the tests steer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/option_values.h"
#include "api/result.h"
#include "async_jobs.h"
#include "job_execution.h"
#include "routes_veltrix.h"
#include "runtime.h"

namespace route_test {

using json = nlohmann::json;

// The text option `key` of an option object ("" when unset).
inline std::string option_text(const vx_opt* options, const char* key) {
    const auto it = options->values.find(key);
    if (it == options->values.end()) {
        return "";
    }
    const std::string* text = std::get_if<std::string>(&it->second.value);
    return text ? *text : "";
}

inline int64_t option_int(const vx_opt* options, const char* key, int64_t fallback) {
    const auto it = options->values.find(key);
    if (it == options->values.end()) {
        return fallback;
    }
    const int64_t* value = std::get_if<int64_t>(&it->second.value);
    return value ? *value : fallback;
}

// A result of `count` 8 x 8 RGB images, image i filled with the value i + 1,
// each with a small generation-info document.
inline vx_result* fixed_result(int count, int side = 8) {
    auto* images = static_cast<vx::Image*>(std::calloc(static_cast<size_t>(count), sizeof(vx::Image)));
    std::vector<json> infos;
    for (int i = 0; i < count; ++i) {
        const size_t bytes = size_t(side) * side * 3;
        images[i].width    = static_cast<uint32_t>(side);
        images[i].height   = static_cast<uint32_t>(side);
        images[i].channels = 3;
        images[i].data     = static_cast<uint8_t*>(std::malloc(bytes));
        std::memset(images[i].data, i + 1, bytes);
        infos.push_back({{"seed", std::to_string(100 + i)}, {"index", i}});
    }
    vx_result* result = nullptr;
    EXPECT_TRUE(vx::make_image_result(images, count, infos, &result));
    return result;
}

// Stands in for the library while it lives: records each request's prompt,
// can hold a generation until released, throws for the prompt "boom".
class StubGeneration {
public:
    StubGeneration() {
        image_generation_call = [this](vx_ctx_t*, const vx_opt* options, vx_result** out) -> vx_status_t {
            const std::string prompt = option_text(options, "prompt");
            {
                std::unique_lock<std::mutex> lock(mutex_);
                prompts_.push_back(prompt);
                running_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return !hold_; });
                running_ = false;
            }
            if (prompt == "boom") {
                throw std::runtime_error("the stub blew up");
            }
            *out = fixed_result(static_cast<int>(option_int(options, "batch_count", 1)));
            return VX_STATUS_OK;
        };
    }
    ~StubGeneration() {
        release();
        image_generation_call = vx_generate_image;
    }
    // Generations wait until release().
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        cv_.notify_all();
    }
    // Waits until a generation has started (and is held).
    bool wait_running() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return running_; });
    }
    std::vector<std::string> prompts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return prompts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_    = false;
    bool running_ = false;
    std::vector<std::string> prompts_;
};

// The server object (bare: no configuration read), its worker and the
// product routes on a free port.
class RouteServer {
public:
    explicit RouteServer(const std::function<void(VxServer&)>& configure = {}) : server(0, nullptr, nullptr) {
        if (configure) {
            configure(server);
        }
        server.apply_job_limits();
        server.job_worker = std::thread(async_job_worker, &server.runtime);
        register_veltrix_api_endpoints(server.http_server, &server.runtime);
        port = server.http_server.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server.http_server.listen_after_bind(); });
        server.http_server.wait_until_ready();
    }
    ~RouteServer() {
        server.http_server.stop();
        if (listener_.joinable()) {
            listener_.join();
        }
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(std::chrono::seconds(300));
        return c;
    }

    // POST img_gen with the request id header (none when id is null).
    httplib::Result post(const std::string& body, const char* id = "") const {
        httplib::Headers headers;
        if (id != nullptr) {
            headers.emplace("Brelvik-Request-ID", id);
        }
        return client().Post("/veltrix/v1/img_gen", headers, body, "application/json");
    }

    // Polls the job until it is finished; its last document.
    json wait(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(600)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        json doc;
        while (std::chrono::steady_clock::now() < until) {
            auto res = client().Get("/veltrix/v1/jobs/" + id);
            if (!res || res->status != 200) {
                return json();
            }
            doc = json::parse(res->body);
            const std::string status = doc["status"];
            if (status != "queued" && status != "generating") {
                return doc;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return doc;
    }

    VxServer server;
    int port = -1;

private:
    std::thread listener_;
};

} // namespace route_test
