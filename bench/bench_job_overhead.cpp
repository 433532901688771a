// Server-side cost of a job outside generation and encoding: 200 image jobs
// go through the job queue and the worker (request reading, option object,
// callbacks and monitor, result list, storing the result, the status
// document) on a stand-in generation that hands back a fixed 512x512 image at
// once. The time of the stand-in and of each job's encoding stage (PNG and
// base64, as the job's progress clock records it) are taken out; the goal is
// under 5 ms a job. The same encoding timed on its own is printed beside.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/result.h"
#include "async_jobs.h"
#include "bench_common.h"
#include "job_execution.h"
#include "media_io.h"
#include "runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 512;

std::vector<uint8_t> picture() {
    std::vector<uint8_t> pixels(size_t(kSide) * kSide * 3);
    uint32_t state = 7;
    for (size_t i = 0; i < pixels.size(); ++i) {
        state     = state * 1664525u + 1013904223u;
        pixels[i] = uint8_t(((i / 3) % kSide) / 2 + (state >> 29));
    }
    return pixels;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

} // namespace

int main() {
    vx_bench::print_load("start");
    log_fn = [](int, const std::string&, int, bool) {}; // quiet
    const std::vector<uint8_t> pixels = picture();
    const nlohmann::json info =
        nlohmann::json::parse(R"({"seed":"1","prompt":"a lighthouse","width":512,"height":512})");

    double stub_ms = 0.0;
    image_generation_call = [&](vx_ctx_t*, const vx_opt*, vx_result** out) -> vx_status_t {
        const auto t0 = Clock::now();
        auto* images  = static_cast<vx::Image*>(std::calloc(1, sizeof(vx::Image)));
        images[0]     = {kSide, kSide, 3, static_cast<uint8_t*>(std::malloc(pixels.size()))};
        std::memcpy(images[0].data, pixels.data(), pixels.size());
        const bool ok = vx::make_image_result(images, 1, {info}, out);
        stub_ms += ms_since(t0);
        return ok ? VX_STATUS_OK : VX_STATUS_FAILED;
    };

    VxServer server(0, nullptr, nullptr);
    server.apply_job_limits();
    server.job_worker = std::thread(async_job_worker, &server.runtime);

    const int jobs = 200;
    const std::string body = R"({"prompt": "a lighthouse on a cliff", "width": 512, "height": 512, "seed": 1,
                                "sample_params": {"sample_steps": 20, "sample_method": "euler"}})";
    size_t document_bytes = 0;
    double document_ms    = 0.0;
    double encoding_ms    = 0.0; // the job's own "encoding" stage: PNG, base64, storing
    const auto t0 = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        ImgGenJobRequest request;
        request.body = nlohmann::json::parse(body);
        auto job     = async_add_job(&server.runtime, std::move(request));
        if (!job) {
            std::fprintf(stderr, "job %d was not queued\n", i);
            return 1;
        }
        async_wait_job(&server.runtime, job);
        std::lock_guard<std::mutex> lock(server.runtime.job_manager->mutex);
        if (job->status != AsyncJobStatus::completed) {
            std::fprintf(stderr, "job %d: %s\n", i, job->error_message.c_str());
            return 1;
        }
        {
            std::lock_guard<std::mutex> progress(job->progress_mutex);
            encoding_ms += double(job->finished_at - job->stage_started) / 1e6;
        }
        const auto d0 = Clock::now();
        document_bytes += dump_job_json(make_async_job_json(*server.runtime.job_manager, *job)).size();
        document_ms += ms_since(d0);
    }
    const double total_ms = ms_since(t0);

    // The encoding the jobs did, timed on its own.
    const auto e0 = Clock::now();
    size_t sink   = 0;
    for (int i = 0; i < jobs; ++i) {
        const std::vector<uint8_t> png =
            encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), kSide, kSide, 3, info, 100);
        sink += base64_encode(png).size();
    }
    const double encode_ms = ms_since(e0);

    const double overhead = (total_ms - stub_ms - encoding_ms) / jobs;
    std::printf("%d jobs of one %dx%d image: %.2f ms a job in all, stand-in generation %.3f ms, "
                "encoding stage of the jobs %.2f ms (PNG + base64 alone, timed apart: %.2f ms)\n",
                jobs, kSide, kSide, total_ms / jobs, stub_ms / jobs, encoding_ms / jobs, encode_ms / jobs);
    std::printf("server-side overhead: %.3f ms a job (goal under 5 ms), of which the status document of %zu bytes "
                "%.3f ms\n",
                overhead, document_bytes / jobs, document_ms / jobs);
    vx_bench::print_load("end");
    image_generation_call = vx_generate_image;
    return sink == 0 ? 1 : 0;
}
