// The run loop: HTTP set-up (error handler, origin and host checks, routes,
// socket options), the idle thread that frees the model after a quiet period
// and turns signals into a stop, and the bind-and-listen loop that a reload
// goes round again.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>

#include "core/graph/ggml_extend_backend.h"
#include "crash_reporter.h"
#include "routes_brelvik.h"
#include "routes_veltrix.h"
#include "runtime.h"

using json = nlohmann::json;

namespace {

const char* const k_banner = "Veltrix Server is running (BRELVIK extensions enabled)";

// The last signal received, and whether one has arrived at all; the handler
// does nothing else.
std::atomic<int> g_signal{0};
std::atomic<bool> g_shutdown_begun{false};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The host part of a Host header or an origin's authority: "[::1]:1234"
// gives "[::1]", "localhost:1234" gives "localhost".
std::string host_part(const std::string& authority) {
    if (!authority.empty() && authority[0] == '[') {
        const size_t end = authority.find(']');
        return lower(end == std::string::npos ? authority : authority.substr(0, end + 1));
    }
    return lower(authority.substr(0, authority.find(':')));
}

// "[::1]" for an IPv6 literal, the text itself otherwise.
std::string as_host(const std::string& address) {
    return address.find(':') != std::string::npos && (address.empty() || address[0] != '[') ? "[" + address + "]"
                                                                                           : lower(address);
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        while (!item.empty() && item.back() == '/') item.pop_back();
        if (!item.empty()) items.push_back(lower(item));
        start = end + 1;
    }
    return items;
}

// The options of every listening socket (and of the probe of a reload).
void listen_socket_options(socket_t sock) {
#ifdef __linux__
    // Linux refuses a port another socket listens on whatever this flag
    // says, but without it a reload cannot bind the port again while
    // connections of the last listen wait out TIME_WAIT.
    int reuse = 1;
#else
    int reuse = 0;
#endif
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof(reuse));
}

// Descriptors kept for what is not a connection (model files, the log,
// the listening socket, ...).
constexpr rlim_t k_reserved_descriptors = 128;

// The connection bounds of the settings, lowered to fit the descriptor
// limit, which this raises as far as allowed for them.
ConnectionBounds connection_bounds(const VXSvrParams& svr) {
    ConnectionBounds bounds;
    bounds.max_connections = size_t(std::max(svr.max_connections, 1));
    bounds.max_per_peer    = size_t(std::max(svr.max_connections_per_peer, 1));
    bounds.idle_workers    = std::max<size_t>(bounds.idle_workers, std::thread::hardware_concurrency());
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return bounds;
    }
    const rlim_t wanted = bounds.max_connections + bounds.reserve + k_reserved_descriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    const rlim_t open = limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur;
    const size_t room = open > k_reserved_descriptors ? size_t(open - k_reserved_descriptors) : 0;
    if (room < bounds.max_connections + bounds.reserve) {
        bounds.reserve         = std::min(bounds.reserve, room / 2);
        bounds.max_connections = std::max<size_t>(room - bounds.reserve, 1);
        EX_LOG_WARN("the descriptor limit (%llu) allows %zu connections", (unsigned long long)open,
                    bounds.max_connections);
    }
    return bounds;
}

// A body on a route that reads none (GET, HEAD): with no length bound and
// no total time, a slow sender would hold its worker as long as it likes.
bool has_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) {
        return true;
    }
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// The cancel route takes no body: the HTTP layer drops one within the
// header timeout.
bool drops_body(const httplib::Request& req) {
    const std::string head = "/veltrix/v1/jobs/", tail = "/cancel";
    return req.method == "POST" && req.path.size() > head.size() + tail.size() && req.path.rfind(head, 0) == 0 &&
           req.path.compare(req.path.size() - tail.size(), tail.size(), tail) == 0;
}

// The image route, which judges what the headers and a small body show on
// any connection before it refuses a request for the load.
bool is_image_route(const httplib::Request& req) {
    return req.method == "POST" && req.path == "/veltrix/v1/img_gen";
}

// The task queue of one listen: connections go to the server's lasting pool,
// and the end of the listen does not wait for them.
class ListenTasks final : public httplib::TaskQueue {
public:
    explicit ListenTasks(httplib::TaskQueue& pool) : pool_(pool) {}
    bool enqueue(std::function<void()> fn) override { return pool_.enqueue(std::move(fn)); }
    bool enqueue_accepted(socket_t sock, std::function<void()> fn) override {
        return pool_.enqueue_accepted(sock, std::move(fn));
    }
    void shutdown() override {}
    void on_idle() override { pool_.on_idle(); }

private:
    httplib::TaskQueue& pool_;
};

// Routes that change what the server holds or does: every POST, and the
// firm's control routes.
bool changes_state(const httplib::Request& req) {
    if (req.method == "POST") {
        return true;
    }
    for (const char* path : {"/brelvik/v1/reload", "/brelvik/v1/prepare", "/brelvik/v1/free-resources"}) {
        if (req.path == path) {
            return true;
        }
    }
    return req.path.rfind("/brelvik/v1/cancel/", 0) == 0;
}

} // namespace

bool listen_address_available(const std::string& ip, int port) {
    httplib::Server probe;
    probe.set_socket_options(listen_socket_options);
    const bool bound = probe.bind_to_port(ip, port);
    probe.stop();
    return bound;
}

extern "C" void brv_signal_handler(int signal_number) {
    g_signal.store(signal_number);
    g_shutdown_begun.store(true);
}

bool server_shutdown_begun() {
    return g_shutdown_begun.load();
}

AccessCheck VxServer::check_access(const httplib::Request& req) {
    std::vector<std::string> configured;
    std::string listen_host;
    int port = 0;
    {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        configured = split_list(svr_params.allowed_origins);
        listen_host = as_host(svr_params.listen_ip);
        port = svr_params.listen_port;
    }
    const std::vector<std::string> loopback = {"localhost", "127.0.0.1", "[::1]", listen_host};

    AccessCheck check;
    const std::string origin = req.get_header_value("Origin");
    check.origin = origin;
    if (!origin.empty()) {
        const std::string wanted = lower(origin);
        check.configured_origin = std::find(configured.begin(), configured.end(), wanted) != configured.end();
        bool own = false;
        for (const std::string& host : loopback) {
            own = own || wanted == "http://" + host + ":" + std::to_string(port);
        }
        check.origin_allowed = check.configured_origin || own;
    }

    // A Host header naming anything but this server (DNS rebinding) is refused.
    const std::string host_header = req.get_header_value("Host");
    if (!host_header.empty()) {
        const std::string host = host_part(host_header);
        bool known = std::find(loopback.begin(), loopback.end(), host) != loopback.end();
        for (const std::string& item : configured) {
            const size_t scheme = item.find("://");
            known = known || host_part(scheme == std::string::npos ? item : item.substr(scheme + 3)) == host;
        }
        if (!known) {
            check.refusal = "host not allowed";
            return check;
        }
    }
    if (!origin.empty() && !check.origin_allowed) {
        check.refusal = "origin not allowed";
        return check;
    }
    // Requests a page of another site makes (links, images, forms) carry no
    // Origin on GET but do carry Sec-Fetch-Site.
    const std::string site = lower(req.get_header_value("Sec-Fetch-Site"));
    if (site == "cross-site" && !check.configured_origin && req.path != "/") {
        check.refusal = "cross-site request refused";
    } else if (changes_state(req) && !site.empty() && site != "same-origin" && site != "none" &&
               !check.configured_origin) {
        // A page on another port of this host is "same-site": it must not
        // queue, cancel, reload or free anything either. Only the server's
        // own pages, the user's own navigation ("none") and clients that are
        // no browser (no Sec-Fetch-Site) may.
        check.refusal = "cross-origin request refused";
    }
    return check;
}

void VxServer::stop(bool reload) {
    reload_requested = reload;
    if (!reload) {
        shutdown_requested_ = true;
    }
    bool same_address = false;
    if (reload) {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        same_address = svr_params.listen_ip == bound_ip_ && svr_params.listen_port == bound_port_;
    }
    if (same_address) {
        // The listening socket stays open: connections that come before the
        // next listen wait in its queue instead of being refused.
        http_server.stop_accepting();
    } else {
        http_server.stop();
    }
}

void VxServer::idle_loop() {
    // Twenty slices make an idle second: signals and stops are seen within a slice.
    const auto slice = std::max(std::chrono::milliseconds(1), idle_second / 20);
    int slices = 0;
    while (!stop_idle) {
        std::this_thread::sleep_for(slice);
        const int signal_number = g_signal.exchange(0);
        if (signal_number != 0) {
            // SIGINT and SIGTERM are the normal way to stop the server.
            EX_LOG_INFO("### signal_handler(%d)", signal_number);
            stop(false);
            // Nobody could fetch what the queue would still make.
            stop_jobs();
        }
        if (shutdown_requested_) {
            // A stop that fell between two listens: close the socket again.
            http_server.stop();
        }
        if (drop_requested_) {
            // A freeing asked for while the context was in use.
            request_drop_context();
        }
        if (++slices < 20) {
            continue;
        }
        slices = 0;

        const int32_t previous = idle_seconds++;
        int32_t free_after = 0;
        {
            std::shared_lock<std::shared_mutex> lock(params_mutex);
            free_after = svr_params.free_after;
        }
        if (!runtime.get_ctx() || free_after <= 0 || previous / 60 < free_after || !runtime.job_manager) {
            continue;
        }
        std::unique_lock<std::mutex> jobs(runtime.job_manager->mutex, std::try_to_lock);
        if (!jobs.owns_lock() || idle_seconds / 60 < free_after) {
            continue;
        }
        // Never wait for the context while holding the job manager: a running
        // generation or creation holds it, and job routes must not stall.
        std::unique_lock<std::mutex> ctx_lock(ctx_mutex, std::try_to_lock);
        if (!ctx_lock.owns_lock()) {
            continue;
        }
        EX_LOG_INFO("idle timeout: free resources");
        runtime.set_ctx(nullptr);
        idle_seconds = 0;
    }
}

void VxServer::install_http_handlers() {
    http_server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        char message[1024];
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            snprintf(message, sizeof(message), "Exception caught: %s", e.what());
        } catch (...) {
            snprintf(message, sizeof(message), "Unknown exception caught");
        }
        set_json_response(res, 500, {{"error", "server_error"}, {"message", message}});
        EX_LOG_ERROR("ERR: %s", message);
    });

    http_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const AccessCheck check = check_access(req);
        if (check.origin.empty()) {
            res.set_header("Access-Control-Allow-Origin", "*");
        } else if (check.origin_allowed) {
            res.set_header("Access-Control-Allow-Origin", check.origin);
            res.set_header("Access-Control-Allow-Credentials", "true");
            res.set_header("Vary", "Origin");
        }
        if (check.origin.empty() || check.origin_allowed) {
            res.set_header("Access-Control-Allow-Methods", "*");
            res.set_header("Access-Control-Allow-Headers", "*");
        }
        if (!check.refusal.empty()) {
            set_json_response(res, 403, {{"error", check.refusal}});
            return httplib::Server::HandlerResponse::Handled;
        }
        // A connection past the bounds answers once and goes, and has no
        // body read but a small one of the image route, which judges it:
        // polls and cancels get through a flood of slow uploads.
        if (ConnectionPool::serving_reserve()) {
            res.set_header("Connection", "close");
            if (has_body(req) && !drops_body(req) && !is_image_route(req)) {
                answer_too_many_connections(res);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (req.method == "OPTIONS") {
            res.status = 204;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Only the image and cancel routes take a body, and read (or drop) it
    // themselves within a bounded time; the HTTP layer would read one for
    // any other route without a bound on its total time.
    http_server.set_pre_request_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "POST" && has_body(req)) {
            set_json_response(res, 413, {{"error", "request body too large"}, {"message", "this route takes no body"}});
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    std::string banner = k_banner;
    {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        register_index_endpoints(http_server, svr_params, banner);
    }
    register_veltrix_api_endpoints(http_server, &runtime);
    register_brelvik_api_endpoints(http_server, runtime);

    http_server.set_socket_options(listen_socket_options);
    // The accept loop wakes this often without connections, so that a
    // reload keeping the listening socket ends the listen promptly.
    http_server.set_idle_interval(0, 100000);
    {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        http_workers = std::make_unique<ConnectionPool>(connection_bounds(svr_params));
    }
    httplib::TaskQueue* pool = http_workers.get();
    http_server.new_task_queue = [pool] { return new ListenTasks(*pool); };
}

void VxServer::run() {
    CrashReporter crash_reporter;
    {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        EX_LOG_VERBOSE("version: %s", version_string().c_str());
        EX_LOG_VERBOSE("%s", vx_get_system_info());
        EX_LOG_VERBOSE("%s", svr_params.to_string().c_str());
        EX_LOG_VERBOSE("%s", ctx_params.to_string().c_str());
        EX_LOG_VERBOSE("%s", gen_params.to_string().c_str());
    }
    refresh_lora_cache(&runtime);

    {
        // With a configured model the context is made before binding,
        // "--delay-init" or not; a model whose files cannot all be opened is
        // not made at all (ensure_ctx logs which), so that the first job
        // says why instead of running without them.
        std::lock_guard<std::mutex> ctx_lock(ctx_mutex);
        bool has_model = false;
        {
            std::shared_lock<std::shared_mutex> lock(params_mutex);
            has_model = !ctx_params.model_path.empty() || !ctx_params.diffusion_model_path.empty();
        }
        if (has_model) {
            try {
                ensure_ctx();
            } catch (const std::exception&) {
                // Logged; the first job tries again and fails with the reason.
            }
        }
    }

    install_http_handlers();

    stop_idle = false;
    std::thread idle([this] { idle_loop(); });
    auto stop_idle_thread = [&] {
        stop_idle = true;
        if (idle.joinable()) {
            idle.join();
        }
    };
    std::signal(SIGINT, brv_signal_handler);
    std::signal(SIGTERM, brv_signal_handler);

    int applied_header_timeout = -1;
    while (!shutdown_requested_) {
        reload_requested = false;
        idle_seconds = 0;
        std::string ip;
        int port = 0;
        bool delay_init = false;
        int header_timeout = 0;
        {
            std::shared_lock<std::shared_mutex> lock(params_mutex);
            ip = svr_params.listen_ip;
            port = svr_params.listen_port;
            delay_init = svr_params.delay_init;
            header_timeout = svr_params.header_timeout_seconds;
        }
        // The read timeout bounds the request line and headers as a whole
        // and every wait for more bytes of a body; the keep-alive wait for a
        // next request is no longer. Connections of the last listen may still
        // be served: the setting is written only when it changes.
        if (header_timeout != applied_header_timeout) {
            http_server.set_read_timeout(header_timeout, 0);
            http_server.set_keep_alive_timeout(header_timeout);
            applied_header_timeout = header_timeout;
        }
        EX_LOG_INFO("listening on: %s:%d\n", ip.c_str(), port);
        // A reload on the same address listens on the same socket again.
        bool bound = http_server.is_bound() && ip == bound_ip_ && port == bound_port_;
        if (!bound) {
            // Closes a socket held for another address, and clears the mark a
            // failed listen or bind leaves, which refuses any later bind.
            http_server.stop();
            bound = http_server.bind_to_port(ip, port);
        }
        if (!bound && bound_port_ >= 0 && (ip != bound_ip_ || port != bound_port_)) {
            // A reload's new address was taken after the reload checked it:
            // serve on the old one rather than end with the queue.
            EX_LOG_ERROR("bind_to_port(%s:%d) failed, staying on %s:%d", ip.c_str(), port, bound_ip_.c_str(),
                         bound_port_);
            {
                std::unique_lock<std::shared_mutex> lock(params_mutex);
                svr_params.listen_ip = bound_ip_;
                svr_params.listen_port = bound_port_;
            }
            ip = bound_ip_;
            port = bound_port_;
            http_server.stop();
            bound = http_server.bind_to_port(ip, port);
        }
        if (!bound) {
            EX_LOG_ERROR("bind_to_port(%s:%d) failed", ip.c_str(), port);
            stop_idle_thread();
            http_workers.reset();
            throw std::runtime_error("Error binding port: " + std::to_string(port));
        }
        {
            std::unique_lock<std::shared_mutex> lock(params_mutex);
            bound_ip_ = ip;
            bound_port_ = port;
        }
        // Where clients reach the server, once the address is really held.
        const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
        // Shown whatever the log level: the one line a user starting the
        // server waits for.
        if (log_fn) {
            log_fn(VX_LOG_INFO, "listening on http://" + host + ":" + std::to_string(port) + "\n", VX_LOG_INFO,
                   log_color);
        }
        if (!delay_init) {
            EX_LOG_INFO("Initializing...");
            initialize_ctx();
        }
        EX_LOG_INFO("Listening...");
        bool listened = false;
        if (!shutdown_requested_) {
            listened = http_server.listen_after_bind();
        } else {
            http_server.stop();
        }
        EX_LOG_INFO("done listening%s", reload_requested ? ", reloading..." : ".");
        // A listen ends without error only when stopped: by a shutdown, which
        // ends the loop, or by a reload, even one whose request the top of
        // the loop took already (its stop came before this listen began).
        if (!listened && !reload_requested) {
            break;
        }
    }
    stop_idle_thread();
    // Waits for the connections still open (each within its timeouts).
    http_workers.reset();
}
