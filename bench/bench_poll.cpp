// Polling while a generation holds the context: 32 client threads ask for one
// job's status over HTTP for 10 s while the worker sits in a generation (a
// stand-in that holds the context until the end); requests a second and the
// p50 and p99 latencies (goal p99 under 20 ms).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "async_jobs.h"
#include "bench_common.h"
#include "job_execution.h"
#include "routes_veltrix.h"
#include "runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place and picks one sample without interpolating: with 1000 values
// and p = 0.99 the index is 990. The min keeps p = 1 on the last element, and an empty vector
// gives 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * double(values.size())));
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int threads = 32;
    vx_bench::print_load("start");
    // An empty sink keeps log output out of the measured requests.
    log_fn = [](int, const std::string&, int, bool) {};

    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by the mutex: running tells main that the worker has entered the
    // generation, release lets the worker leave it.
    bool running = false, release = false;
    // Replaces the generation call before the worker starts. It reports that it is running, then
    // blocks; the wait gives up the mutex, so main can take it meanwhile. The lambda refers to
    // locals of main, which is why the real function is put back at the end.
    image_generation_call = [&](vx_ctx_t*, const vx_opt*, vx_result**) -> vx_status_t {
        std::unique_lock<std::mutex> lock(mutex);
        running = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return VX_STATUS_FAILED;
    };

    VxServer server(0, nullptr, nullptr);
    server.apply_job_limits();
    server.job_worker = std::thread(async_job_worker, &server.runtime);
    register_veltrix_api_endpoints(server.http_server, &server.runtime);
    // Binding before the listener thread starts makes the chosen free port known here, ready for
    // the clients.
    const int port = server.http_server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.http_server.listen_after_bind(); });
    server.http_server.wait_until_ready();

    {
        httplib::Client client("127.0.0.1", port);
        // The request ID sent here is the job name the pollers ask for in their path.
        auto res = client.Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "held"}},
                               R"({"prompt": "held", "width": 512, "height": 512})", "application/json");
        if (!res || res->status != 202) {
            std::fprintf(stderr, "the job was not accepted\n");
            return 1;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a worker that signalled before this wait began. Polling starts only
        // once the generation is under way.
        cv.wait(lock, [&] { return running; });
    }

    std::atomic<bool> stop{false};
    // One vector per thread, all created up front, so the pollers append without a lock.
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> pollers;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pollers.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", port);
            while (!stop.load()) {
                const auto r0 = Clock::now();
                auto res      = client.Get("/veltrix/v1/jobs/held");
                // Recorded before the status check, so failed requests count in the latencies and
                // in the total too.
                latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
                if (!res || res->status != 200) {
                    failures++;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Pollers look at the flag only between requests, so each finishes the one in flight. The
    // elapsed time is taken after the joins and covers those last requests.
    stop = true;
    for (std::thread& p : pollers) {
        p.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (const auto& l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    const size_t requests = all.size();
    const double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
    std::printf("%d threads polling for %.1f s during a generation: %zu requests (%d failed), %.0f requests/s, "
                "p50 %.2f ms, p99 %.2f ms (goal p99 under 20 ms)\n",
                threads, elapsed, requests, failures.load(), double(requests) / elapsed, p50, p99);

    {
        // Setting the flag under the mutex keeps the worker from missing the wake-up between its
        // test and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Stopping the server makes the listener's call return; the join below would otherwise block.
    server.http_server.stop();
    listener.join();
    vx_bench::print_load("end");
    image_generation_call = vx_generate_image;
    return 0;
}
