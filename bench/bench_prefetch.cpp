// Segment prefetch: a chain of eight 256 MiB linear layers, each its own graph
// segment, runs on a simulated GPU whose host-to-device copies are throttled
// to a set rate and run on a copy thread. Without prefetch every segment waits
// for its weights; with it the next segment's weights cross the link while the
// current one computes. Prints the wall times of both and the share of the
// copy time the prefetch hid.
//
//   bench_prefetch [layers=8] [segment_mib=256] [tokens=1024] [runs=3] [threads=8]
//
// The link rate is set so a segment's copy takes 60% of its compute time on
// the CPU, and the tokens make a segment's compute long enough for the link,
// not the memory copy behind it, to set the copy time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_model_files.h"
#include "veltrix.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "support/simulated_device.h"

namespace {

// h_{i+1} = W_i h_i + b_i with a cut after every layer; the weights are
// registered with the model manager, which loads them from the file.
class LayerChain : public GGMLRunner {
public:
    LayerChain(ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> manager, int64_t width, int layers)
        : GGMLRunner(backend, std::move(manager)), width_(width) {
        for (int i = 0; i < layers; ++i) {
            ggml_tensor* w = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, width, width);
            ggml_tensor* b = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, width);
            ggml_set_name(w, ("blk." + std::to_string(i) + ".w").c_str());
            ggml_set_name(b, ("blk." + std::to_string(i) + ".b").c_str());
            weights_.push_back({w, b});
        }
    }
    ~LayerChain() override {
        runner_end();
        free_params_ctx();
    }

    std::string get_desc() override { return "layer chain"; }

    std::optional<vx::Tensor<float>> forward(const vx::Tensor<float>& x, int n_threads) {
        return compute(
            [&] {
                ggml_cgraph* gf = new_graph_custom(1024);
                ggml_tensor* h  = make_optional_input(x); // [width, tokens]
                for (size_t i = 0; i < weights_.size(); ++i) {
                    h = ggml_add(compute_ctx, ggml_mul_mat(compute_ctx, weights_[i].first, h), weights_[i].second);
                    if (i + 1 < weights_.size()) {
                        vx::ggml_graph_cut::mark_graph_cut(h, "blk." + std::to_string(i), "h");
                    }
                }
                ggml_build_forward_expand(gf, h);
                return gf;
            },
            n_threads);
    }

    std::map<std::string, ggml_tensor*> weight_map() const {
        std::map<std::string, ggml_tensor*> out;
        for (const auto& [w, b] : weights_) {
            out[ggml_get_name(w)] = w;
            out[ggml_get_name(b)] = b;
        }
        return out;
    }

    using GGMLRunner::session_;

private:
    int64_t width_;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> weights_;
};

// Writes the chain's weights as a safetensors file, streaming small values
// (the weights are scaled so activations stay bounded through the chain).
bool write_chain(const std::string& path, int64_t width, int layers) {
    std::string header = "{";
    uint64_t offset    = 0;
    auto add           = [&](const std::string& name, const std::string& shape, uint64_t bytes) {
        if (header.size() > 1) {
            header += ",";
        }
        header += "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                  std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
        offset += bytes;
    };
    const uint64_t w_bytes = uint64_t(width) * uint64_t(width) * 4;
    for (int i = 0; i < layers; ++i) {
        add("blk." + std::to_string(i) + ".w", std::to_string(width) + "," + std::to_string(width), w_bytes);
        add("blk." + std::to_string(i) + ".b", std::to_string(width), uint64_t(width) * 4);
    }
    header += "}";
    while (header.size() % 8 != 0) {
        header += " ";
    }
    std::ofstream out(path, std::ios::binary);
    const uint64_t header_size = header.size();
    out.write(reinterpret_cast<const char*>(&header_size), 8);
    out.write(header.data(), (std::streamsize)header.size());
    const float scale = 1.0f / std::sqrt(static_cast<float>(width));
    std::vector<float> row((size_t)width);
    for (int i = 0; i < layers; ++i) {
        for (int64_t r = 0; r < width; ++r) {
            for (int64_t c = 0; c < width; ++c) {
                row[(size_t)c] = scale * std::sin(0.37f * (float)(r * 7 + c) + 0.3f * (float)i);
            }
            out.write(reinterpret_cast<const char*>(row.data()), (std::streamsize)(row.size() * 4));
        }
        for (int64_t c = 0; c < width; ++c) {
            row[(size_t)c] = 0.01f * std::cos((float)c + (float)i);
        }
        out.write(reinterpret_cast<const char*>(row.data()), (std::streamsize)(row.size() * 4));
    }
    return out.good();
}

// The weights are unregistered before the chain (their owner) goes.
struct Setup {
    std::shared_ptr<ModelManager> manager;
    std::unique_ptr<LayerChain> chain;

    Setup()                        = default;
    Setup(Setup&&)                 = default;
    Setup& operator=(Setup&&)      = delete;
    ~Setup() {
        if (manager) {
            manager->unregister_param_tensors(ModelComponent::DiffusionModel);
        }
        chain.reset();
    }
};

// A manager that keeps the weights in host memory and a chain computing on
// `backend`, cut into one segment per layer.
Setup make_setup(const std::string& path, ggml_backend_t backend, ggml_backend_t host, int64_t width, int layers,
                 uint64_t segment_bytes) {
    Setup s;
    s.manager = std::make_shared<ModelManager>();
    s.chain   = std::make_unique<LayerChain>(backend, s.manager, width, layers);
    ModelLoader loader;
    if (!loader.add_file(path) || !s.manager->set_loader(loader) ||
        !s.manager->register_param_tensors(ModelComponent::DiffusionModel, s.chain->weight_map(),
                                           ModelManager::ResidencyMode::Resident, backend, host)) {
        std::fprintf(stderr, "cannot register the chain's weights\n");
        std::exit(1);
    }
    // Room for one layer's weights and its activations, not for two layers.
    s.chain->session_->max_graph_vram_bytes_ = 2 * segment_bytes + segment_bytes / 2;
    return s;
}

// Milliseconds of one run (weights copied to the device, all segments
// computed, device copies freed at the session's end).
double timed_run(Setup& s, const vx::Tensor<float>& x, int threads, uint64_t* segments) {
    const auto start                      = std::chrono::steady_clock::now();
    std::optional<vx::Tensor<float>> out = s.chain->forward(x, threads);
    *segments = s.chain->session_ != nullptr ? s.chain->session_->segment_count_ : 0;
    s.chain->runner_end();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!out.has_value()) {
        std::fprintf(stderr, "run failed\n");
        std::exit(1);
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void quiet_progress(int, int, float, void*) {}

} // namespace

int main(int argc, char** argv) {
    const int layers         = argc > 1 ? std::atoi(argv[1]) : 8;
    const int64_t seg_mib    = argc > 2 ? std::atoll(argv[2]) : 256;
    const int64_t tokens     = argc > 3 ? std::atoll(argv[3]) : 1024;
    const int runs           = argc > 4 ? std::atoi(argv[4]) : 3;
    const int threads        = argc > 5 ? std::atoi(argv[5]) : 8;
    const int64_t width      = (int64_t)std::llround(std::sqrt((double)(seg_mib << 20) / 4.0));
    const uint64_t seg_bytes = uint64_t(width) * uint64_t(width) * 4;
    vx_set_progress_callback(quiet_progress, nullptr); // no loading bars between the figures
    vx_bench::print_load("before");

    vx_bench::TempFolder folder("bench_prefetch");
    if (!folder.ok()) {
        return 1;
    }
    const std::string path = folder.path() + "/chain.safetensors";
    if (!write_chain(path, width, layers)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::vector<float> xs((size_t)(width * tokens));
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = std::sin(0.11f * (float)i);
    }
    const vx::Tensor<float> x({width, tokens}, xs);

    // Calibration: the chain computed on the CPU where its weights are kept
    // (no copies, one graph).
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    double compute_ms = 0.0;
    uint64_t segments = 0;
    {
        Setup s = make_setup(path, cpu, cpu, width, layers, seg_bytes);
        timed_run(s, x, threads, &segments); // loads the weights
        std::vector<double> t;
        for (int r = 0; r < runs; ++r) {
            t.push_back(timed_run(s, x, threads, &segments));
        }
        compute_ms = median(t);
    }
    // The link carries a segment's weights in 60% of a segment's compute time.
    const double seg_copy_s = 0.6 * compute_ms / 1000.0 / layers;
    const double rate       = (double)seg_bytes / seg_copy_s;

    vx_test::SimulatedDeviceConfig slow;
    slow.name                  = "SimPrefetchLink0";
    slow.async                 = true;
    slow.copy_bytes_per_second = rate;
    ggml_backend_t slow_backend = ggml_backend_dev_init(vx_test::make_simulated_device(slow), nullptr);
    vx_test::set_simulated_threads(slow_backend, threads);
    Setup s = make_setup(path, slow_backend, cpu, width, layers, seg_bytes);
    timed_run(s, x, threads, &segments);

    std::vector<double> with, without;
    for (int r = 0; r < runs; ++r) { // in turns
        s.manager->disable_prefetch = true;
        without.push_back(timed_run(s, x, threads, &segments));
        s.manager->disable_prefetch = false;
        with.push_back(timed_run(s, x, threads, &segments));
    }
    const double off_ms  = median(without);
    const double on_ms   = median(with);
    const double copy_ms = 1000.0 * (double)(seg_bytes * layers) / rate;
    const double hidden  = (off_ms - on_ms) / copy_ms;
    // What the copies cost a run without prefetch beyond the compute alone
    // (the link's time plus allocating and filling fresh device memory).
    const double copy_cost_ms = off_ms - compute_ms;

    std::printf("bench_prefetch: %d segments x %.0f MiB (width %lld), %lld tokens, %d threads, median of %d\n", layers,
                (double)seg_bytes / 1048576.0, (long long)width, (long long)tokens, threads, runs);
    std::printf("  segments per run            %llu\n", (unsigned long long)segments);
    std::printf("  compute alone (CPU)         %9.1f ms\n", compute_ms);
    std::printf("  link rate                   %9.1f MiB/s (copy time of all weights %.1f ms)\n", rate / 1048576.0,
                copy_ms);
    std::printf("  without prefetch            %9.1f ms\n", off_ms);
    std::printf("  with prefetch               %9.1f ms\n", on_ms);
    std::printf("  copy time hidden            %9.1f %%  (goal >= 80%%; at most %.1f%%: the first segment's copy "
                "has nothing to overlap)\n",
                100.0 * hidden, 100.0 * (layers - 1) / layers);
    std::printf("  copy cost hidden            %9.1f %%  (of %.1f ms the copies add without prefetch)\n",
                100.0 * (off_ms - on_ms) / copy_cost_ms, copy_cost_ms);
    vx_bench::print_load("after");
    return 0;
}
