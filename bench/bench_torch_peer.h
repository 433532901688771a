// Weights as F32 values (or Q8_0 blocks), and the data files through which a benchmark hands
// the weights, inputs and outputs of one of our networks to a torch
// re-implementation run in the same program (bench/<name>.py, reading them
// with bench/torch_peer.py, run as a vx_bench::TorchPeer).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/common/ggml_block.h"
#include "model_io/model_loader.h"

namespace vx_bench {

// A tensor's values as F32, whatever its type.
inline std::vector<float> tensor_f32(const ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    std::vector<float> out(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        ggml_get_type_traits(t->type)->to_float(bytes.data(), out.data(), ggml_nelements(t));
    }
    return out;
}

// Writes F32 values converted to the tensor's type.
inline void set_tensor_f32(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), v.data(), bytes.size());
    } else {
        ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), ggml_nelements(t));
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// A catalogue that stores the two-dimensional weights of `shape` (a block of
// the benchmarked form, initialised here under `prefix`) as F16, as a
// half-precision checkpoint does; names containing `keep_f32` stay F32.
inline TensorStorageMap f16_weight_catalogue(GGMLBlock& shape, const std::string& prefix,
                                             const std::string& keep_f32 = "") {
    TensorStorageMap catalogue;
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
    std::map<std::string, ggml_tensor*> all;
    shape.init(scratch, catalogue, prefix);
    shape.get_param_tensors(all, prefix);
    for (const auto& [name, t] : all) {
        if (ggml_n_dims(t) == 2 && (keep_f32.empty() || name.find(keep_f32) == std::string::npos)) {
            catalogue[name] = TensorStorage(name, GGML_TYPE_F16, t->ne, 2, 0);
        }
    }
    ggml_free(scratch);
    return catalogue;
}

// The catalogue a load with the weight type `type` makes of a checkpoint's
// catalogue `stored` (ModelLoader::set_wtype_override): every tensor the
// loader converts (ModelLoader::tensor_should_be_converted: not biases,
// scales, embedders, input and output layers, nor rows that do not fill
// whole blocks) gets `type` as its target type; the others keep their
// stored type.
inline TensorStorageMap converted_catalogue(TensorStorageMap stored, ggml_type type) {
    for (auto& [name, record] : stored) {
        if (ModelLoader::tensor_should_be_converted(record, type)) {
            record.target_type = type;
        }
    }
    return stored;
}

// Copies the values of every tensor of `to` from the tensor of the same
// name in `from`, converted to its type through F32 as a load converts a
// stored weight to its target type (the same bytes when the types agree).
inline void copy_weight_values(const std::map<std::string, ggml_tensor*>& from,
                               const std::map<std::string, ggml_tensor*>& to) {
    for (const auto& [name, t] : to) {
        const ggml_tensor* source = from.at(name);
        GGML_ASSERT(ggml_nelements(source) == ggml_nelements(t));
        if (source->type == t->type) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            ggml_backend_tensor_get(source, bytes.data(), 0, bytes.size());
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        } else {
            set_tensor_f32(t, tensor_f32(source));
        }
    }
}

// The parameters of a block tree of a benchmark, on a data-less context of
// their own, in one buffer of a back-end.
struct BlockWeights {
    ggml_context*                       params = nullptr; // the program frees it
    std::map<std::string, ggml_tensor*> tensors;          // by full name
    ggml_backend_buffer_t               buffer = nullptr; // null when they do not fit; the program frees it
};

// Initialises `blocks` under `prefix` with the types of `catalogue` and
// allocates its parameters on `backend` (contents undefined).
inline BlockWeights block_weights(GGMLBlock& blocks, const TensorStorageMap& catalogue, const std::string& prefix,
                                  ggml_backend_t backend) {
    BlockWeights w;
    w.params = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    blocks.init(w.params, catalogue, prefix);
    blocks.get_param_tensors(w.tensors, prefix);
    w.buffer = ggml_backend_alloc_ctx_tensors(w.params, backend);
    return w;
}

// Random weights: norm gains ("...norm....weight") in 1 +- 0.1, weights of two
// or more dimensions in +-1/sqrt(fan-in) (every extent but the outermost),
// other vectors in +-0.1.
inline void fill_random_weights(const std::map<std::string, ggml_tensor*>& tensors, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& [name, t] : tensors) {
        std::vector<float> v(ggml_nelements(t));
        const bool gain = name.find("norm") != std::string::npos && name.rfind(".weight") == name.size() - 7;
        const int dims  = ggml_n_dims(t);
        const double fan_in = dims >= 2 ? double(ggml_nelements(t) / t->ne[dims - 1]) : 1.0;
        const float a       = dims >= 2 ? float(1.0 / std::sqrt(fan_in)) : 0.1f;
        for (float& e : v) {
            e = gain ? 1.0f + 0.1f * u(rng) : a * u(rng);
        }
        set_tensor_f32(t, v);
    }
}

// Random weights (fill_random_weights) for the tensors whose `source(name)`
// is their own name, and every other tensor a copy of its source's values (a
// stack of blocks that all hold the values of one, for a small data file).
// The tensors with values of their own, which the peer needs.
template <typename Source>
std::map<std::string, ggml_tensor*> fill_shared_random_weights(const std::map<std::string, ggml_tensor*>& tensors,
                                                               Source&& source, std::mt19937& rng) {
    std::map<std::string, ggml_tensor*> distinct;
    for (const auto& [name, t] : tensors) {
        if (source(name) == name) {
            distinct[name] = t;
        }
    }
    fill_random_weights(distinct, rng);
    for (const auto& [name, t] : tensors) {
        const std::string from = source(name);
        if (from != name) {
            std::vector<uint8_t> data(ggml_nbytes(t));
            ggml_backend_tensor_get(distinct.at(from), data.data(), 0, data.size());
            ggml_backend_tensor_set(t, data.data(), 0, data.size());
        }
    }
    return distinct;
}

// A tensor of `shape` with values uniform in [-1, 1).
inline vx::Tensor<float> random_tensor(vx::TensorShape shape, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    vx::Tensor<float> out(std::move(shape));
    for (float& e : out.values()) {
        e = u(rng);
    }
    return out;
}

// One block of the benchmarked form under the prefix "b", its weights in
// one buffer of the back-end (two-dimensional ones F16, see
// f16_weight_catalogue) filled by fill_random_weights; `make` returns a new
// block of that form (called twice: the catalogue's shape, then the block).
template <typename Block>
struct RandomWeightBlock {
    std::shared_ptr<Block>              block;
    ggml_context*                       params = nullptr;
    ggml_backend_buffer_t               buffer = nullptr;
    std::map<std::string, ggml_tensor*> tensors;

    template <typename Make>
    RandomWeightBlock(ggml_backend_t backend, std::mt19937& rng, Make&& make, const std::string& keep_f32 = "") {
        std::shared_ptr<Block> shape     = make();
        const TensorStorageMap catalogue = f16_weight_catalogue(*shape, "b", keep_f32);
        params                           = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
        block                            = make();
        block->init(params, catalogue, "b");
        block->get_param_tensors(tensors, "b");
        buffer = ggml_backend_alloc_ctx_tensors(params, backend);
        fill_random_weights(tensors, rng);
    }
    ~RandomWeightBlock() {
        ggml_backend_buffer_free(buffer);
        ggml_free(params);
    }
    RandomWeightBlock(const RandomWeightBlock&)            = delete;
    RandomWeightBlock& operator=(const RandomWeightBlock&) = delete;
};

// One record of (u32 name length, name, u32 rank, rank x i64 torch shape
// (outermost first), f32 values); `ne` lists the extents fastest first.
inline void write_array(FILE* f, const std::string& name, const std::vector<int64_t>& ne,
                        const std::vector<float>& v) {
    const uint32_t len  = static_cast<uint32_t>(name.size());
    const uint32_t rank = static_cast<uint32_t>(ne.size());
    std::fwrite(&len, 4, 1, f);
    std::fwrite(name.data(), 1, len, f);
    std::fwrite(&rank, 4, 1, f);
    for (size_t i = ne.size(); i-- > 0;) {
        std::fwrite(&ne[i], 8, 1, f);
    }
    std::fwrite(v.data(), 4, v.size(), f);
}

// A Q8_0 tensor's blocks as they are (the peer dequantises them, so large
// quantised weights cross as a quarter of their F32 size): the record of
// write_array with the rank's top bit set and the raw blocks as its data.
inline void write_q8_0_array(FILE* f, const std::string& name, const ggml_tensor* t) {
    GGML_ASSERT(t->type == GGML_TYPE_Q8_0 && ggml_is_contiguous(t));
    const int         dims = ggml_n_dims(t);
    const uint32_t    len  = static_cast<uint32_t>(name.size());
    const uint32_t    rank = static_cast<uint32_t>(dims) | 0x80000000u;
    std::fwrite(&len, 4, 1, f);
    std::fwrite(name.data(), 1, len, f);
    std::fwrite(&rank, 4, 1, f);
    for (int i = dims; i-- > 0;) {
        std::fwrite(&t->ne[i], 8, 1, f);
    }
    std::vector<uint8_t> bytes(1 << 24);
    for (size_t at = 0; at < ggml_nbytes(t); at += bytes.size()) {
        const size_t n = std::min(bytes.size(), ggml_nbytes(t) - at);
        ggml_backend_tensor_get(t, bytes.data(), at, n);
        std::fwrite(bytes.data(), 1, n, f);
    }
}

// The extents of a tensor up to its number of dimensions.
inline std::vector<int64_t> extents(const ggml_tensor* t) {
    return std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
}

// A data file for the peer in the temporary folder, named after the benchmark and this process.
inline std::string peer_data_path(const std::string& bench) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + bench + "." + std::to_string(getpid()) + ".bin";
}

// Both sides share the machine with whatever else runs; the load shows how much.
inline void print_load_average() {
    if (FILE* load = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, load) != nullptr) {
            std::printf("load average: %s", line);
        }
        std::fclose(load);
    }
}


// One forward graph of a block on the back-end, built by the caller on `rc`
// over inputs made with `input`; `time` allocates it and times it, feeding
// every input the graph reads its host data before each run.
class TimedGraph {
public:
    GGMLRunnerContext rc;

    explicit TimedGraph(ggml_backend_t backend, bool flash_attn = false, size_t nodes = 1024) : backend_(backend) {
        ctx_ = ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true});
        rc.backend            = backend;
        rc.ggml_ctx           = ctx_;
        rc.graph              = ggml_new_graph_custom(ctx_, nodes, false);
        rc.flash_attn_enabled = flash_attn;
        // Host data a block registers while building is fed like an input.
        rc.set_backend_tensor_data = [this](ggml_tensor* t, const void* data) {
            ggml_set_input(t);
            inputs_.emplace_back(t, data);
        };
    }
    ~TimedGraph() { ggml_free(ctx_); }
    TimedGraph(const TimedGraph&)            = delete;
    TimedGraph& operator=(const TimedGraph&) = delete;

    // An input whose values are read from `data` (kept alive by the caller) at every run.
    ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, const void* data) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx_, type, ne0, ne1, ne2);
        ggml_set_input(t);
        inputs_.emplace_back(t, data);
        return t;
    }

    // Median ms of `runs` computations of the graph ending in y (after one
    // warm-up), and y's values after the last.
    double time(ggml_tensor* y, int runs, std::vector<float>* out) {
        double ms = 0.0;
        allocated(y, out, [&](auto&& compute) { ms = median_ms(runs, compute); });
        return ms;
    }

    // The same, each computation in turns with one run of a peer set up
    // beforehand (paired_median_ms; `command` names the peer's run), with the
    // figure line under `label`, the products' GFLOP/s and (with `scaling`)
    // the comparison at 1, 4, 8 and all cores (print_thread_scaling).
    PairedMs time_against(ggml_tensor* y, int runs, std::vector<float>* out, TorchPeer& peer, bool peer_ready,
                          const char* label = "ours/torch", const std::string& command = "run",
                          bool scaling = true) {
        PairedMs ms;
        allocated(y, out, [&](auto&& compute) {
            ms = paired_with_peer(runs, compute, peer, peer_ready, label, command);
            print_throughput(label, graph_product_flop(rc.graph), ms.ours, ms.peer);
            if (!scaling) {
                return;
            }
            print_thread_scaling(
                label,
                [&](int t) {
                    ggml_backend_cpu_set_n_threads(backend_, t);
                    return timed_ms(compute);
                },
                peer, peer_ready, cpu_backend_threads(), 3, command);
            ggml_backend_cpu_set_n_threads(backend_, cpu_backend_threads());
        });
        return ms;
    }

private:
    // Allocates the graph ending in y, hands `timing` the computation (every
    // input fed its host data, then the graph computed), and reads y's values.
    template <typename Timing>
    void allocated(ggml_tensor* y, std::vector<float>* out, Timing&& timing) {
        ggml_set_output(y);
        ggml_build_forward_expand(rc.graph, y);
        ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        ggml_gallocr_alloc_graph(galloc, rc.graph);
        timing([&] {
            for (const auto& [t, data] : inputs_) {
                if (t->buffer != nullptr) { // inputs the graph does not read get no memory
                    ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
                }
            }
            ggml_backend_graph_compute(backend_, rc.graph);
        });
        *out = tensor_f32(y);
        ggml_gallocr_free(galloc);
    }

    ggml_backend_t                                   backend_;
    ggml_context*                                    ctx_ = nullptr;
    std::vector<std::pair<ggml_tensor*, const void*>> inputs_;
};

// Writes every weight as the graph uses it, named without the first
// `strip` characters (the block's prefix).
inline void write_weights(FILE* f, const std::map<std::string, ggml_tensor*>& tensors, size_t strip) {
    for (const auto& [name, t] : tensors) {
        write_array(f, name.substr(strip), extents(t), tensor_f32(t));
    }
}


// Writes the file `path` through write(FILE*), asks the peer `command`
// followed by the path and `suffix`, and removes the file: the peer's
// answer, "" when the file could not be written.
template <typename Write>
std::string ask_with_file(TorchPeer& torch, const std::string& command, const std::string& path,
                          const std::string& suffix, Write&& write) {
    std::string answer;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        write(f);
        if (std::fclose(f) == 0) {
            answer = torch.ask(command + " " + path + suffix);
        }
    }
    std::remove(path.c_str());
    return answer;
}

// How far our output is from the peer's: the peer answers "diff <file>"
// (followed by `run`, the name of one of its runs, when given) for the array
// "ours" written to `data`.
inline std::string peer_output_diff(TorchPeer& torch, const std::string& data, const std::vector<int64_t>& shape,
                                    const std::vector<float>& values, const std::string& run = "") {
    const std::string diff = ask_with_file(torch, "diff", data, run.empty() ? "" : " " + run,
                                           [&](FILE* f) { write_array(f, "ours", shape, values); });
    return diff.empty() ? "outputs not compared" : diff;
}

// `base` of a figure's label, followed by " (<weights> weights)" when a
// comparison names the type of our weights (e.g. "ours/torch (Q8_0 weights)").
inline std::string weights_label(const std::string& base, const std::string& weights) {
    return weights.empty() ? base : base + " (" + weights + " weights)";
}

// ours/torch (under `label`) with and without flash attention, and whether
// the better one meets the goal.
inline void print_flash_goal(double ratio, double flash_ratio, double goal, const std::string& label = "ours/torch") {
    const double best = ratio < flash_ratio ? ratio : flash_ratio;
    std::printf("%s: %.2f, with flash attention %.2f (goal <= %.2f: %s)\n", label.c_str(), ratio, flash_ratio, goal,
                best <= goal ? "met" : "missed");
}

// Named input arrays of a block: graph inputs of a TimedGraph and records
// of the peer's data file.
struct PeerInputs {
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> arrays;

    const std::vector<float>& add(const std::string& name, std::vector<int64_t> ne, std::vector<float> v) {
        return (arrays[name] = {std::move(ne), std::move(v)}).second;
    }

    // The array as a 4-D graph input of g (trailing extents 1).
    ggml_tensor* input(TimedGraph& g, const std::string& name) const {
        const auto& [ne, v]    = arrays.at(name);
        std::vector<int64_t> e = ne;
        e.resize(4, 1);
        ggml_tensor* t = g.input(GGML_TYPE_F32, e[0], e[1], e[2] * e[3], v.data());
        return ggml_reshape_4d(g.rc.ggml_ctx, t, e[0], e[1], e[2], e[3]);
    }

    // The weights, named without their first `strip` characters, and these
    // arrays, into a peer's data file.
    void write_to(FILE* f, const std::map<std::string, ggml_tensor*>& tensors, size_t strip) const {
        write_weights(f, tensors, strip);
        for (const auto& [name, array] : arrays) {
            write_array(f, name, array.first, array.second);
        }
    }
};

// Sets up a peer of torch_peer.serve_steps ("load <file> 1") on the data
// file of `bench` that write(FILE*) fills with the weights and inputs. False
// (after printing the peer's answer) when the peer is not available.
template <typename Write>
bool load_file_peer(TorchPeer& torch, const std::string& bench, Write&& write) {
    return TorchPeer::ready(ask_with_file(torch, "load", peer_data_path(bench), " 1", write));
}

// Sets up a peer of torch_peer.serve_named ("load <file>") on the data file
// of `bench` that write(FILE*) fills. False (after printing the peer's
// answer) when the peer is not available; `peer_rss` gets the peak RSS the
// peer reports (MiB).
template <typename Write>
bool load_named_peer(TorchPeer& torch, const std::string& bench, Write&& write, double* peer_rss) {
    const std::string answer = ask_with_file(torch, "load", peer_data_path(bench), "", write);
    return TorchPeer::ready(answer) && std::sscanf(answer.c_str(), "ready %lf", peer_rss) == 1;
}

// One way of decoding in a comparison of autoencoders: its figure-line name,
// the peer's run of the same decode (e.g. "run clip"), the paired figures
// and the peak RSS over its runs (MiB; -1 when unknown).
struct DecodeMode {
    std::string name;
    std::string peer_run;
    PairedMs    ms;
    double      peak = -1.0;
};

// Times every mode in turns with its peer run (decode(index) -> bool: one
// decode of that mode succeeded) and prints its seconds and peak RSS; false
// when a decode failed.
template <typename Decode>
bool time_decode_modes(std::vector<DecodeMode>& modes, int runs, TorchPeer& torch, bool torch_ready,
                       Decode&& decode) {
    for (size_t i = 0; i < modes.size(); ++i) {
        DecodeMode& m       = modes[i];
        const bool  peak_ok = reset_peak_rss();
        bool        ok      = true;
        m.ms   = paired_with_peer(runs, [&] { ok = ok && decode(i); }, torch, torch_ready,
                                  ("ours/torch (" + m.name + ")").c_str(), m.peer_run);
        m.peak = peak_ok ? status_mib("VmHWM") : -1.0;
        if (!ok) {
            std::fprintf(stderr, "%s: decode failed\n", m.name.c_str());
            return false;
        }
        std::printf("%-48s %8.2f s  peak RSS %8.1f MiB\n", m.name.c_str(), m.ms.ours / 1000.0, m.peak);
    }
    return true;
}

// After timing in turns with and without flash attention: the peer's median
// ms, how far our output `ours` is from the peer's first run, and the two
// median ratios against `goal`; or that the peer is not available.
inline void print_peer_comparison(TorchPeer& torch, const PairedMs& plain, const PairedMs& flash,
                                  const std::string& data, const std::vector<int64_t>& shape,
                                  const std::vector<float>& ours, double goal) {
    if (plain.peer <= 0.0 || flash.peer <= 0.0) {
        std::printf("torch: not available\n");
        return;
    }
    const std::string diff = peer_output_diff(torch, data, shape, ours);
    std::printf("torch (float32): %8.1f ms  (%s)\n", plain.peer, diff.c_str());
    print_flash_goal(plain.ratio.median, flash.ratio.median, goal);
}


// Times one step of ours, `step()` returning its output, against the peer's
// "run" in turns (paired_median_ms: a warm-up of each, then at least
// kMinPairedRuns of each), then prints our seconds per step and, with the
// peer, its seconds per step with how far the outputs differ (the peer
// answers "diff <file>" for the array "ours" written to `data`) and the
// median ours/torch against `goal`. `weights`, when given, names the type of
// our weights in the labels (weights_label). False when our step failed
// (its output is not of `shape`).
template <typename Step>
bool time_step_against_peer(TorchPeer& torch, bool torch_ready, int runs, const std::string& data,
                            const vx::TensorShape& shape, double goal, Step&& step, const std::string& weights = "") {
    vx::Tensor<float> ours;
    const std::string ratio_label = weights_label("ours/torch", weights);
    const PairedMs ms = paired_median_ms(
        runs,
        [&] { return timed_ms([&] { ours = step(); }); },
        [&] { return torch_ready ? torch.run_ms() : -1.0; }, ratio_label.c_str());
    if (ours.shape() != shape) {
        std::printf("our step failed\n");
        return false;
    }
    const std::string ours_label = weights_label("ours", weights) + ":";
    std::printf("%-14s %8.2f s/step\n", ours_label.c_str(), ms.ours / 1000.0);
    print_throughput(weights_label("step", weights).c_str(), counted_product_flop(step), ms.ours, ms.peer);
    if (ms.peer <= 0.0) {
        std::printf("torch: not available\n");
        return true;
    }
    const std::string diff = peer_output_diff(torch, data, ours.shape(), ours.values());
    std::printf("torch (fp32):  %8.2f s/step  (%s)\n", ms.peer / 1000.0, diff.c_str());
    std::printf("%s: %.2f (goal at most %.2f: %s)\n", ratio_label.c_str(), ms.ratio.median, goal,
                ms.ratio.median <= goal ? "met" : "missed");
    return true;
}

} // namespace vx_bench
