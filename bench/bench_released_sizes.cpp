// Every family at the size of its largest released version: for each family,
// random-weight model files with the released tensor names and shapes (from
// `make_tiny_models.py released`, the builders of the tiny files at the
// released widths) are written into a temporary folder as GGUF, quantised to
// the largest of F16, q8_0, q4_K and q4_0 whose weights fit the memory budget
// with the family's activations; a context is made from them through the
// public interface, one denoising step runs at the family's smallest common
// size (512 x 512 images, the smallest released clip for videos) and the
// latent is decoded. The load time is the context's creation and every tensor
// load the model manager reports (it loads weights when a stage first needs
// them). One line per family:
//
//   <family>: <weight type> <file GB> GB, load <s> s, peak RSS <MB> MB, step <s> s, decode <s> s
//   <family>: does not fit: <N> GB
//   <family>: failed: <reason>
//
// Each family runs in a child process of its own (its peak RSS is its own)
// and only when MemAvailable exceeds its need by 3 GB; otherwise the program
// waits (up to --wait seconds) and then reports it as skipped. The files are
// removed after each family.
//
// Arguments: [--budget GB (default: MemTotal - 4 GB)] [--type f16|q8_0|q4_K|q4_0]
//            [--threads N (default 8)] [--wait S (default 600)] [--sizes] [--headers] [family ...]
// --sizes prints each family's weights in every type and runs nothing;
// --headers makes each family's context from files that hold only their
// headers (released names and shapes, unwritten data: detection and shape
// checks without the memory of the weights) and runs nothing;
// --latent-frames N decodes clips of N latent frames in the autoencoder entries,
// --temporal turns their temporal tiling on, --spatial their spatial tiling,
// --tiling-args TEXT sets their tiling text (e.g. "temporal_tile_frames=1").
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/context.h"
#include "bench_common.h"
#include "bench_model_files.h"
#include "core/util.h"
#include "ggml.h"
#include "model_io/gguf_io.h"
#include "model_io/model_writer.h"
#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "veltrix.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using vx_bench::Clock;
using vx_bench::seconds_since;

// ---- families -----------------------------------------------------------------------------

struct Family {
    const char* name;
    const char* manifest;      // the released set of `make_tiny_models.py released`
    const char* override_desc; // runner description that takes the tokenizer description, or ""
    bool video;
    int width, height, frames;
    double activation_gb; // compute buffers and latents of one step and the decode, estimated
    float cfg;            // the guidance a user of the released version sets; 0: the default
    // Autoencoder entries: the context's decode of a random clip latent of
    // [width, height, frames, channels] cells with the default tiling; no
    // denoising (the model manager never loads the other networks).
    int latent[4];
    bool reference_image = false; // every request of the family restores a reference image
};

const Family kFamilies[] = {
    {"sd1", "sd1", "", false, 512, 512, 1, 1.5, 0.0f, {}},
    {"sdxl", "sdxl", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"sd3", "sd3", "sd3", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"flux", "flux", "flux", false, 512, 512, 1, 2.0, 1.0f, {}}, // guidance-distilled
    {"chroma", "chroma", "flux", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"z-image", "z-image", "", false, 512, 512, 1, 2.0, 1.0f, {}}, // the distilled release
    {"qwen-image", "qwen-image", "", false, 512, 512, 1, 2.5, 0.0f, {}},
    {"wan", "wan", "wan", true, 832, 480, 5, 3.0, 0.0f, {}},
    // the 14B experts do not fit; the 5B model at its 1280 x 704
    {"wan2.2-a14b", "wan2.2-a14b", "wan", true, 832, 480, 5, 3.0, 0.0f, {}},
    {"wan2.2-5b", "wan2.2-5b", "wan", true, 1280, 704, 5, 3.0, 0.0f, {}},
    // 81 frames at 832 x 480
    {"wan-vae", "wan", "wan", true, 832, 480, 81, 4.5, 0.0f, {104, 60, 21, 16}},
    // the 5B model's autoencoder: 5 frames at 1280 x 704 (--latent-frames 31: its 121)
    {"wan2.2-vae", "wan2.2-5b", "wan", true, 1280, 704, 5, 7.0, 0.0f, {80, 44, 2, 48}},
    {"pixart", "pixart", "pixart", false, 512, 512, 1, 1.5, 0.0f, {}},
    {"chroma-radiance", "chroma-radiance", "flux", false, 512, 512, 1, 1.5, 0.0f, {}},
    {"ovis", "ovis", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"longcat", "longcat", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"flux2-klein", "flux2-klein", "", false, 512, 512, 1, 2.0, 1.0f, {}}, // step-distilled
    {"flux2", "flux2", "", false, 512, 512, 1, 2.5, 0.0f, {}},
    {"flux3", "flux3", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"krea2", "krea2", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"lens", "lens", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"ideogram4", "ideogram4", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"fibo2", "fibo2", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"qwen-image-2-1", "qwen-image-2-1", "", false, 512, 512, 1, 2.5, 0.0f, {}},
    {"mage-flow", "mage-flow", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"iris", "iris", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"ernie-image", "ernie-image", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"boogu-image", "boogu-image", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"anima", "anima", "anima", false, 512, 512, 1, 1.5, 0.0f, {}},
    {"minit2i", "minit2i", "MiniT2I", false, 512, 512, 1, 1.0, 0.0f, {}},
    {"sensenova-u1", "sensenova-u1", "", false, 512, 512, 1, 2.5, 0.0f, {}},
    {"hidream-o1", "hidream-o1", "", false, 512, 512, 1, 2.5, 0.0f, {}},
    {"moss-image", "moss-image", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"pid", "pid", "", false, 512, 512, 1, 2.0, 0.0f, {}, true},
    {"llada-image", "llada-image", "", false, 512, 512, 1, 2.5, 0.0f, {}},
    {"ming-image", "ming-image", "", false, 512, 512, 1, 2.5, 0.0f, {}},
    {"sefi", "sefi", "", false, 512, 512, 1, 2.0, 0.0f, {}},
    {"hunyuan-video", "hunyuan-video", "", true, 848, 480, 5, 3.0, 0.0f, {}},
    {"lingbot-video", "lingbot-video", "", true, 832, 480, 5, 3.0, 0.0f, {}},
    {"ltxav", "ltxav", "", true, 768, 512, 9, 3.0, 0.0f, {}},
    {"zoduruv-u3", "zoduruv-u3", "", true, 832, 480, 5, 3.0, 0.0f, {}},
    // 121 frames at 848 x 480
    {"hunyuan-vae", "hunyuan-vae", "", true, 848, 480, 121, 8.0, 0.0f, {53, 30, 31, 32}},
    // 121 frames at 768 x 512
    {"ltx-vae", "ltx-vae", "", true, 768, 512, 121, 3.5, 0.0f, {24, 16, 16, 128}},
    // 124 frames at 832 x 480: a request of 121 frames rounded up to whole chunks of 17
    {"zoduruv-u3-vae", "zoduruv-u3-vae", "", true, 832, 480, 124, 3.0, 0.0f, {52, 30, 37, 24}},
};

// ---- memory -------------------------------------------------------------------------------

double meminfo_gb(const char* field) {
    double kb = -1.0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        const size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
                kb = std::atof(line + n + 1);
                break;
            }
        }
        std::fclose(f);
    }
    return kb / (1024.0 * 1024.0);
}

// ---- released names and shapes ------------------------------------------------------------

struct TensorShape {
    std::string name;
    std::vector<int64_t> dims; // outermost first, as stored by torch
};

struct ModelFile {
    std::string option; // context option that names the file
    std::vector<TensorShape> tensors;
};

struct Manifest {
    std::vector<ModelFile> files;
    std::string tokenizer_json; // path, empty when the family needs none
    std::vector<std::pair<std::string, std::string>> options; // further context options (name, text)
};

bool read_manifest(const std::string& family, const std::string& dir, Manifest& manifest, std::string& error) {
    const std::string script = std::string(VX_BENCH_DIR) + "/../scripts/make_tiny_models.py";
    const std::string cmd    = "/usr/bin/python3 '" + script + "' released --out '" + dir + "' " + family + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
        error = "the released shapes could not be written (/usr/bin/python3 with numpy)";
        return false;
    }
    std::ifstream in(dir + "/shapes.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "file") {
            manifest.files.emplace_back();
            words >> manifest.files.back().option;
        } else if (first == "json") {
            words >> manifest.tokenizer_json;
        } else if (first == "option") {
            std::string name, text;
            words >> name >> text;
            manifest.options.emplace_back(name, text);
        } else if (!first.empty() && !manifest.files.empty()) {
            TensorShape t{first, {}};
            int64_t d = 0;
            while (words >> d) {
                t.dims.push_back(d);
            }
            manifest.files.back().tensors.push_back(std::move(t));
        }
    }
    if (manifest.files.empty()) {
        error = "no released shapes for this family";
        return false;
    }
    return true;
}

// ---- weight types -------------------------------------------------------------------------

// Vectors stay F32; matrices and kernels whose rows hold whole blocks take the
// file's type, the others (convolution kernels, short rows) F16, as
// quantisers of released files do.
ggml_type stored_type(const TensorShape& t, ggml_type wtype) {
    int64_t rows = 1;
    for (size_t i = 0; i + 1 < t.dims.size(); i++) {
        rows *= t.dims[i];
    }
    if (t.dims.size() < 2 || rows == 1) {
        return GGML_TYPE_F32;
    }
    // A row of q4_K that holds no whole super-block falls back to q4_0.
    const int64_t row = t.dims.back();
    if (row % ggml_blck_size(wtype) == 0) {
        return wtype;
    }
    return wtype == GGML_TYPE_Q4_K && row % ggml_blck_size(GGML_TYPE_Q4_0) == 0 ? GGML_TYPE_Q4_0 : GGML_TYPE_F16;
}

// The plan of one tensor in library order; more than four extents fold into
// the fourth, as the GGUF reader folds them.
TensorWritePlan plan_of(const TensorShape& t, ggml_type wtype) {
    TensorWritePlan plan;
    plan.name   = t.name;
    plan.type   = stored_type(t, wtype);
    const int n = (int)t.dims.size();
    plan.n_dims = std::max(1, std::min(n, 4));
    for (int i = 0; i < n; i++) {
        const int64_t extent = t.dims[n - 1 - i];
        if (i < 4) {
            plan.ne[i] = extent;
        } else {
            plan.ne[3] *= extent;
        }
    }
    return plan;
}

uint64_t file_bytes(const ModelFile& file, ggml_type wtype) {
    uint64_t bytes = 0;
    for (const TensorShape& t : file.tensors) {
        bytes += plan_of(t, wtype).nbytes();
    }
    return bytes;
}

uint64_t manifest_bytes(const Manifest& m, ggml_type wtype) {
    uint64_t bytes = 0;
    for (const ModelFile& f : m.files) {
        bytes += file_bytes(f, wtype);
    }
    return bytes;
}

// ---- values -------------------------------------------------------------------------------

// Cheap random values: one block of uniform values per (type, kind, amplitude)
// quantised once and repeated through every tensor that uses it.
class ValuePools {
public:
    const std::vector<uint8_t>& pool(ggml_type type, float centre, float amplitude) {
        const std::string key = std::to_string((int)type) + "/" + std::to_string(centre) + "/" + std::to_string(amplitude);
        auto it = pools_.find(key);
        if (it != pools_.end()) {
            return it->second;
        }
        std::vector<float> values(kElements);
        std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
        for (float& v : values) {
            v = centre + uniform(rng_);
        }
        std::vector<uint8_t> bytes(ggml_row_size(type, kElements));
        ggml_quantize_chunk(type, values.data(), bytes.data(), 0, 1, kElements, nullptr);
        return pools_.emplace(key, std::move(bytes)).first->second;
    }

private:
    static constexpr int64_t kElements = 1 << 18; // a multiple of every block size
    std::mt19937 rng_{20261219};
    std::map<std::string, std::vector<uint8_t>> pools_;
};

// Normalisation weights and gains 1 +- 0.1, other vectors +- 0.1, matrices
// and kernels +- 1/sqrt(fan-in), as the tiny files draw them.
void value_range(const TensorShape& t, float& centre, float& amplitude) {
    const std::string& n = t.name;
    const bool gain      = ends_with(n, ".gamma") || ends_with(n, ".scale") || n.find("std-of-means") != std::string::npos ||
                      (n.find("norm") != std::string::npos && ends_with(n, ".weight"));
    if (gain) {
        centre = 1.0f, amplitude = 0.1f;
        return;
    }
    centre = 0.0f;
    if (t.dims.size() < 2) {
        amplitude = 0.1f;
        return;
    }
    double fan_in = 1.0;
    for (size_t i = 1; i < t.dims.size(); i++) {
        fan_in *= (double)t.dims[i];
    }
    // One amplitude per power of two of the fan-in keeps the pools few.
    amplitude = (float)(1.0 / std::sqrt(std::exp2(std::round(std::log2(std::max(1.0, fan_in))))));
}

// Without `values` the file is its header over unwritten (sparse) data, for
// files that are opened but never read.
bool write_file(const ModelFile& file, ggml_type wtype, const std::string& path, ValuePools& pools, bool values,
                std::string& error) {
    std::vector<TensorWritePlan> plans;
    plans.reserve(file.tensors.size());
    for (const TensorShape& t : file.tensors) {
        plans.push_back(plan_of(t, wtype));
    }
    GGUFStreamingWriter writer;
    if (!writer.write_metadata(path, plans, &error)) {
        return false;
    }
    if (!values) {
        std::error_code failed;
        std::filesystem::resize_file(path, writer.file_size(), failed);
        if (failed) {
            error = "cannot size " + path + ": " + failed.message();
        }
        return !failed;
    }
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> data;
    for (size_t i = 0; i < plans.size(); i++) {
        float centre = 0.0f, amplitude = 0.0f;
        value_range(file.tensors[i], centre, amplitude);
        const std::vector<uint8_t>& pool = pools.pool(plans[i].type, centre, amplitude);
        const uint64_t nbytes            = plans[i].nbytes();
        data.resize(nbytes);
        for (uint64_t at = 0; at < nbytes; at += pool.size()) {
            std::memcpy(data.data() + at, pool.data(), std::min<uint64_t>(pool.size(), nbytes - at));
        }
        if (!writer.write_tensor(out, i, data.data(), nbytes, &error)) {
            return false;
        }
    }
    out.flush();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// ---- the run in a child process -----------------------------------------------------------

struct LogFigures {
    double sampling_s = -1.0;
    double decode_s   = -1.0;
    double reading_s  = 0.0; // the model manager's tensor loads, wherever they happen
    double step_peak_mb = -1.0; // peak RSS when the sampling ended (before the decode)
    bool retried      = false;
    std::string last_error;
};

void watch_log(vx_log_level_t level, const char* text, void* data) {
    auto* figures = static_cast<LogFigures*>(data);
    if (level >= VX_LOG_ERROR) {
        figures->last_error = text;
        while (!figures->last_error.empty() && figures->last_error.back() == '\n') {
            figures->last_error.pop_back();
        }
    }
    // The seconds after `lead` in the line; negative when the line does not hold it.
    const auto seconds_after = [text](const char* lead) {
        const char* at = std::strstr(text, lead);
        return at != nullptr ? std::atof(at + std::strlen(lead)) : -1.0;
    };
    if (const double s = seconds_after("sampling completed, taking "); s >= 0.0) {
        figures->sampling_s   = s;
        figures->step_peak_mb = vx_bench::status_mib("VmHWM") * 1.048576;
    }
    if (std::strstr(text, "ran out of memory; retrying") != nullptr) {
        figures->retried = true;
    }
    if (const double s = seconds_after("loading tensors completed, taking "); s >= 0.0) {
        figures->reading_s += s;
    }
    if (const double s = seconds_after("decode_first_stage completed, taking "); s >= 0.0) {
        figures->decode_s = s;
    }
    if (std::getenv("VX_BENCH_VERBOSE") != nullptr) {
        std::fputs(text, stderr);
    }
}

struct Settings {
    double budget_gb = 0.0;
    std::string type; // empty: the largest that fits
    bool sizes_only  = false;
    bool headers_only = false; // contexts from header-only files, no step
    int latent_frames = 0; // autoencoder entries: another clip length in latent frames
    bool temporal     = false; // autoencoder entries: temporal tiling on
    bool spatial      = false; // autoencoder entries: spatial tiling on
    std::string tiling_args;   // autoencoder entries: the tiling text ("temporal_tile_frames=1")
    int threads      = 8;
    double wait_s    = 600.0;
};

// The engine's own decode of a random clip latent with the default tiling
// (after a failed allocation it retries in tiles, as a generation would).
int decode_clip(const Family& family, VeltrixGGML& engine, const std::string& type_name, const Settings& settings,
                LogFigures& figures) {
    const std::string& tiling_args      = settings.tiling_args;
    EngineInternals::switches(engine).vae_tiling.temporal_tiling = settings.temporal;
    EngineInternals::switches(engine).vae_tiling.enabled         = settings.spatial;
    EngineInternals::switches(engine).vae_tiling.extra_tiling_args =
        tiling_args.empty() ? nullptr : tiling_args.c_str();
    const double rss_before = vx_bench::status_mib("VmRSS");
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    vx::Tensor<float> latent({family.latent[0], family.latent[1], family.latent[2], family.latent[3], 1});
    for (float& v : latent.values()) {
        v = normal(rng);
    }
    const auto start               = Clock::now();
    const vx::Tensor<float> frames = engine.decode_first_stage(latent, true);
    const double decode_s          = seconds_since(start);
    if (frames.empty()) {
        std::printf("%s: failed: the decode failed (%s)\n", family.name, figures.last_error.c_str());
        return 1;
    }
    std::printf("%s: %s, %d x %d, %lld frames decoded in %.1f s (temporal tiling %s%s%s%s), peak RSS %.0f MB (%.0f MB "
                "before the decode)%s\n",
                family.name, type_name.c_str(), family.width, family.height, (long long)frames.shape()[2], decode_s,
                settings.temporal ? "on" : "off", settings.spatial ? ", spatial tiling on" : "",
                tiling_args.empty() ? "" : ", ", tiling_args.c_str(),
                vx_bench::status_mib("VmHWM") * 1.048576, rss_before * 1.048576,
                figures.retried ? ", retried in tiles after running out of memory" : "");
    std::fflush(stdout);
    return 0;
}

// Loads, steps and decodes; prints the family's line (the child's only output).
int run_family(const Family& family, const Manifest& manifest, const std::vector<std::string>& paths,
               const std::string& type_name, double file_gb, const Settings& settings) {
    LogFigures figures;
    vx_set_log_callback(watch_log, &figures);
    if (!manifest.tokenizer_json.empty() && family.override_desc[0] != '\0') {
        vx::set_network_override(family.override_desc,
                                 vx::NetworkOverride{std::any(), vx_test::read_file(manifest.tokenizer_json)});
    }
    const auto fail = [&](const std::string& what) {
        std::string reason = what;
        if (const char* e = vx_get_last_error(); e != nullptr && e[0] != '\0') {
            reason += ": " + std::string(e);
        }
        if (!figures.last_error.empty()) {
            reason += " (" + figures.last_error + ")";
        }
        std::printf("%s: failed: %s\n", family.name, reason.c_str());
        std::fflush(stdout);
        return 1;
    };

    vx_opt* options = vx_ctx_opt_create();
    for (size_t i = 0; i < manifest.files.size(); i++) {
        vx_opt_set_string(options, manifest.files[i].option.c_str(), paths[i].c_str());
    }
    for (const auto& [name, text] : manifest.options) {
        vx_opt_set_string(options, name.c_str(), text.c_str());
    }
    vx_opt_set_int(options, "n_threads", settings.threads);
    const auto load_start = Clock::now();
    vx_ctx_t* ctx         = nullptr;
    const vx_status_t made = vx_ctx_create(options, &ctx);
    const double load_s    = seconds_since(load_start);
    vx_opt_free(options);
    if (made != VX_STATUS_OK || ctx == nullptr) {
        return fail("the context could not be made");
    }

    if (settings.headers_only) {
        vx_ctx_free(ctx);
        std::printf("%s: context made from header-only files of %s %.1f GB in %.1f s\n", family.name,
                    type_name.c_str(), file_gb, load_s);
        std::fflush(stdout);
        return 0;
    }
    if (family.latent[0] > 0) {
        const int status = decode_clip(family, *vx::api::engine_of(ctx), type_name, settings, figures);
        vx_ctx_free(ctx);
        return status;
    }
    vx_opt* request = family.video ? vx_vid_gen_opt_create() : vx_img_gen_opt_create();
    vx_opt_set_string(request, "prompt", "a lighthouse at dusk");
    vx_opt_set_int(request, "width", family.width);
    vx_opt_set_int(request, "height", family.height);
    vx_opt_set_int(request, "seed", 42);
    vx_opt_set_int(request, "sample.steps", 1);
    if (family.cfg > 0.0f) {
        vx_opt_set_float(request, "sample.guidance.txt_cfg", family.cfg);
    }
    if (family.video) {
        vx_opt_set_int(request, "video_frames", family.frames);
    }
    if (family.reference_image) {
        const std::vector<uint8_t> grey((size_t)3 * family.width * family.height, 128);
        const int64_t extents[] = {3, family.width, family.height};
        vx_tensor_t* image      = vx_tensor_create(1, 3, extents, grey.data(), grey.size());
        vx_opt_set_tensors(request, "ref_images", &image, 1);
        vx_tensor_free(image);
    }
    vx_result* result = nullptr;
    const vx_status_t done =
        family.video ? vx_generate_video(ctx, request, &result) : vx_generate_image(ctx, request, &result);
    vx_opt_free(request);
    if (done != VX_STATUS_OK || result == nullptr) {
        return fail("the generation failed");
    }
    vx_result_free(result);
    vx_ctx_free(ctx);
    // Videos: the peak up to the step's end too, the decode's share being the rest.
    char step_peak[64] = "";
    if (family.video && figures.step_peak_mb >= 0.0) {
        std::snprintf(step_peak, sizeof step_peak, " (%.0f MB through the step)", figures.step_peak_mb);
    }
    std::printf("%s: %s %.1f GB, load %.1f s, peak RSS %.0f MB%s, step %.1f s, decode %.1f s\n", family.name,
                type_name.c_str(), file_gb, load_s + figures.reading_s, vx_bench::status_mib("VmHWM") * 1.048576,
                step_peak, figures.sampling_s, figures.decode_s);
    std::fflush(stdout);
    return 0;
}

// ---- one family ---------------------------------------------------------------------------

const std::pair<const char*, ggml_type> kTypes[] = {
    {"F16", GGML_TYPE_F16}, {"q8_0", GGML_TYPE_Q8_0}, {"q4_K", GGML_TYPE_Q4_K}, {"q4_0", GGML_TYPE_Q4_0}};

void run(const Family& family, const Settings& settings) {
    vx_bench::TempFolder folder("bench_released_sizes");
    if (!folder.ok()) {
        std::printf("%s: failed: no temporary folder\n", family.name);
        return;
    }
    Manifest manifest;
    std::string error;
    if (!read_manifest(family.manifest, folder.path(), manifest, error)) {
        std::printf("%s: failed: %s\n", family.name, error.c_str());
        return;
    }
    if (settings.sizes_only) {
        std::printf("%s:", family.name);
        for (const auto& [name, type] : kTypes) {
            std::printf(" %s %.1f GB", name, (double)manifest_bytes(manifest, type) / 1e9);
        }
        std::printf(" (+ %.1f GB of activations)\n", family.activation_gb);
        return;
    }
    const char* type_name = nullptr;
    ggml_type wtype       = GGML_TYPE_COUNT;
    double need_gb        = 0.0;
    for (const auto& [name, type] : kTypes) {
        const double gb = (double)manifest_bytes(manifest, type) / 1e9 + family.activation_gb;
        need_gb         = gb;
        if ((settings.type.empty() && gb <= settings.budget_gb) || settings.type == name) {
            type_name = name, wtype = type;
            break;
        }
    }
    if (family.latent[0] > 0) {
        // Only the autoencoder is read: the other files get no values.
        type_name = "q4_0", wtype = GGML_TYPE_Q4_0;
        need_gb   = family.activation_gb;
        for (const ModelFile& file : manifest.files) {
            if (file.option == "vae_path") {
                need_gb += (double)file_bytes(file, wtype) / 1e9;
            }
        }
    }
    if (type_name == nullptr && settings.headers_only) {
        type_name = "q4_0", wtype = GGML_TYPE_Q4_0;
    }
    if (type_name == nullptr) {
        std::printf("%s: does not fit: %.1f GB\n", family.name, need_gb);
        return;
    }
    const auto wait_start = Clock::now();
    while (!settings.headers_only && meminfo_gb("MemAvailable") < need_gb + 3.0) {
        if (seconds_since(wait_start) > settings.wait_s) {
            std::printf("%s: skipped: needs %.1f GB + 3 GB, %.1f GB available\n", family.name, need_gb,
                        meminfo_gb("MemAvailable"));
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }

    std::vector<std::string> paths;
    ValuePools pools;
    const auto write_start = Clock::now();
    double file_gb         = 0.0;
    for (const ModelFile& file : manifest.files) {
        paths.push_back(folder.path() + "/" + file.option + ".gguf");
        const bool read = !settings.headers_only && (family.latent[0] == 0 || file.option == "vae_path");
        if (!write_file(file, wtype, paths.back(), pools, read, error)) {
            std::printf("%s: failed: %s\n", family.name, error.c_str());
            return;
        }
        file_gb += (double)std::filesystem::file_size(paths.back()) / 1e9;
    }
    std::fprintf(stderr, "%s: wrote %.1f GB of %s in %.1f s\n", family.name, file_gb, type_name,
                 seconds_since(write_start));
    std::fflush(stdout);

    const pid_t child = fork();
    if (child == 0) {
        std::_Exit(run_family(family, manifest, paths, type_name, file_gb, settings));
    }
    // The machine is shared: a run that leaves the host less than 1.5 GB is
    // stopped rather than left to the kernel's out-of-memory killer.
    int status   = 0;
    bool stopped = false;
    pid_t ended  = child < 0 ? -1 : 0;
    while (ended == 0) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0 && meminfo_gb("MemAvailable") < 1.5) {
            kill(child, SIGKILL);
            stopped = true;
            ended   = waitpid(child, &status, 0);
        } else if (ended == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (ended != child) {
        std::printf("%s: failed: no child process\n", family.name);
    } else if (stopped) {
        std::printf("%s: failed: stopped when the host had less than 1.5 GB left\n", family.name);
    } else if (WIFSIGNALED(status)) {
        std::printf("%s: failed: ended by signal %d\n", family.name, WTERMSIG(status));
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.budget_gb = meminfo_gb("MemTotal") - 4.0;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--budget" && i + 1 < argc) {
            settings.budget_gb = std::atof(argv[++i]);
        } else if (arg == "--type" && i + 1 < argc) {
            settings.type = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            settings.threads = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--latent-frames" && i + 1 < argc) {
            settings.latent_frames = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--temporal") {
            settings.temporal = true;
        } else if (arg == "--spatial") {
            settings.spatial = true;
        } else if (arg == "--tiling-args" && i + 1 < argc) {
            settings.tiling_args = argv[++i];
        } else if (arg == "--sizes") {
            settings.sizes_only = true;
        } else if (arg == "--headers") {
            settings.headers_only = true;
        } else if (arg == "--wait" && i + 1 < argc) {
            settings.wait_s = std::atof(argv[++i]);
        } else {
            wanted.push_back(arg);
        }
    }
    vx_bench::print_load("before");
    std::printf("budget %.1f GB for weights and activations, %d threads\n", settings.budget_gb, settings.threads);
    std::fflush(stdout);
    for (const Family& family : kFamilies) {
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), family.name) != wanted.end()) {
            Family chosen = family;
            if (settings.latent_frames > 0 && chosen.latent[0] > 0) {
                chosen.latent[2] = settings.latent_frames;
            }
            run(chosen, settings);
        }
    }
    vx_bench::print_load("after");
    return 0;
}
