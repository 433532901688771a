// Start-up of the server: the configuration path taken out of the command
// line, the parse of deployment defaults, configuration file and command
// line into the parameter records, their checks, the log file, and the reload
// of all of it on a running server.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "config_keys.h"
#include "runtime.h"

namespace {

const char* const k_default_models_root = "/Users/Shared/BRELVIK/Lumivo/models";
const char* const k_default_config = "/Users/Shared/BRELVIK/Lumivo/models/config.json";

} // namespace

std::optional<std::string> extract_config_from_args(int& argc, char** argv) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--config") == 0) {
            std::string path = argv[i + 1];
            for (int j = i; j + 2 < argc; ++j) {
                argv[j] = argv[j + 2];
            }
            argc -= 2;
            return path;
        }
    }
    return std::nullopt;
}

namespace {

// Options the shared tables hold that change nothing in this server: it
// computes on the CPU alone (no second device to split over or offload from,
// no RPC back-end in the build) and queues image jobs only (the video
// settings reach no job). They are still accepted, so that a configuration
// written for another build keeps starting; the usage leaves them out.
bool unused_here(const std::string& long_name) {
    static const char* const k_unused[] = {
        "--split-mode", "--rpc-servers", "--offload-to-cpu", "--sage-attn", "--control-net-cpu", "--clip-on-cpu",
        "--vae-on-cpu", "--video-frames", "--fps", "--end-img", "--control-video", "--moe-boundary",
        "--vace-strength", "--ref-video", "--ref-video-audio", "--ref-audio", "--audio", "--high-noise-steps",
        "--high-noise-cfg-scale", "--high-noise-img-cfg-scale", "--high-noise-guidance", "--high-noise-slg-scale",
        "--high-noise-skip-layer-start", "--high-noise-skip-layer-end", "--high-noise-eta",
        "--high-noise-sampling-method", "--high-noise-skip-layers",
    };
    return std::any_of(std::begin(k_unused), std::end(k_unused),
                       [&](const char* name) { return long_name == name; });
}

template <class Rows>
void drop_unused(Rows& rows) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const auto& row) { return unused_here(row.long_name); }),
               rows.end());
}

} // namespace

void print_usage(const char* program, const std::vector<ArgOptions>& tables) {
    printf("%s\n", version_string().c_str());
    printf("Usage: %s [options]\n\n", program ? program : "");
    const char* titles[] = {"Svr Options:", "Context Options:", "Default Generation Options:"};
    for (size_t i = 0; i < tables.size(); ++i) {
        if (i > 0) {
            printf("\n");
        }
        printf("%s\n", i < 3 ? titles[i] : "");
        ArgOptions shown = tables[i];
        drop_unused(shown.string_options);
        drop_unused(shown.int_options);
        drop_unused(shown.float_options);
        drop_unused(shown.bool_options);
        drop_unused(shown.manual_options);
        shown.print();
    }
    fflush(stdout);
}

bool VxServer::parse_config_and_args(std::string* error) {
    // At start-up (no error text wanted) a failure ends the process as the
    // command line's user expects; a reload reports it instead.
    auto refuse = [&](int status, const std::string& why) {
        if (error == nullptr) {
            fflush(stdout);
            std::exit(status);
        }
        *error = why;
        return false;
    };

    set_brelvik_defaults();
    // Every parse lists the model folders afresh.
    svr_params.model_dirs.clear();
    std::string path;
    if (config_path_ == nullptr) {
        svr_params.models_root_path = k_default_models_root;
        path = k_default_config;
    } else {
        path = config_path_;
    }
    // The default file is optional: without "--config" and without that
    // file the server starts with its defaults and the command line.
    std::error_code missing_check;
    const bool default_missing =
        config_path_ == nullptr && !std::filesystem::exists(path, missing_check) && !missing_check;
    std::string unread;
    const bool read = default_missing || parse_config(path.c_str(), &unread);
    if (!read && error != nullptr) {
        *error = "the configuration file " + path + " could not be applied: " + unread;
        return false;
    }
    config_warnings = config_key_reports(config_json);

    std::vector<ArgOptions> tables = {svr_params.get_options(), ctx_params.get_options(), gen_params.get_options()};
    note_brelvik_defaults(tables);
    const char* program = argc_ > 0 && argv_ != nullptr ? argv_[0] : "";
    bool parsed = false;
    try {
        parsed = parse_options(argc_, argv_, tables);
    } catch (const std::exception& e) {
        EX_LOG_ERROR("error: invalid parameter value: %s", e.what());
    }
    if (!parsed) {
        if (error == nullptr) {
            print_usage(program, tables);
        }
        return refuse(svr_params.normal_exit ? 0 : 1, "the command line was not accepted");
    }
    if (error == nullptr) {
        log_level = svr_params.log_level;
        log_color = svr_params.color;
    }

    if (ctx_params.list_devices) {
        if (error != nullptr) {
            *error = "--list-devices is a start-up option";
            return false;
        }
        std::exit(ctx_params.print_devices() ? 0 : 1);
    }

    // Every check runs; a server without a configured model starts.
    const bool has_model = !ctx_params.model_path.empty() || !ctx_params.diffusion_model_path.empty();
    const bool svr_ok = svr_params.validate();
    const bool ctx_ok = ctx_params.resolve_and_validate(has_model ? VX_MODE_IMG_GEN : VX_MODE_METADATA);
    const bool gen_ok = gen_params.resolve_and_validate(VX_MODE_IMG_GEN, ctx_params.lora_model_dir,
                                                        ctx_params.hires_upscalers_dir, false);
    if (!svr_ok || !ctx_ok || !gen_ok) {
        std::string dumps;
        for (const auto& [ok, dump] : {std::make_pair(svr_ok, svr_params.to_string()),
                                       std::make_pair(ctx_ok, ctx_params.to_string()),
                                       std::make_pair(gen_ok, gen_params.to_string())}) {
            if (!ok) {
                EX_LOG_ERROR("Check failed: %s", dump.c_str());
                dumps += (dumps.empty() ? "Check failed: " : "\nCheck failed: ") + dump;
            }
        }
        if (error == nullptr) {
            print_usage(program, tables);
        }
        return refuse(1, dumps);
    }

    if (!gen_params.seed.has_value() || *gen_params.seed < 0) {
        gen_params.seed = -1;
    }
    log_level = svr_params.log_level;
    log_color = svr_params.color;
    EX_LOG_INFO("log_level = %s", log_level_name(log_level));
    for (const std::string& warning : config_warnings) {
        EX_LOG_WARN("%s: %s", path.c_str(), warning.c_str());
    }
    if (default_missing) {
        EX_LOG_INFO("no configuration file at %s (give one with --config): using the defaults and the command line",
                    path.c_str());
    }
    fix_relative_paths();

    apply_log_file();
    if (svr_params.model_dirs.empty() && !svr_params.models_root_path.empty()) {
        svr_params.model_dirs.push_back(svr_params.models_root_path);
    }
    apply_job_limits();
    return true;
}

bool VxServer::reload_config(std::string* error) {
    std::unique_lock<std::shared_mutex> lock(params_mutex);
    VXSvrParams svr = svr_params;
    VXContextParams ctx = ctx_params;
    VXGenerationParams gen = gen_params;
    nlohmann::json config = config_json;
    std::vector<std::string> warnings = config_warnings;
    std::string model = current_model;
    std::string why;
    if (parse_config_and_args(&why)) {
        // A new address must be free now: once the reload is answered the
        // server leaves the one it listens on.
        const std::string ip = bound_port_ >= 0 ? bound_ip_ : svr.listen_ip;
        const int port = bound_port_ >= 0 ? bound_port_ : svr.listen_port;
        if ((svr_params.listen_ip == ip && svr_params.listen_port == port) ||
            listen_address_available(svr_params.listen_ip, svr_params.listen_port)) {
            return true;
        }
        EX_LOG_ERROR("bind_to_port(%s:%d) failed", svr_params.listen_ip.c_str(), svr_params.listen_port);
        why = "Error binding port: " + std::to_string(svr_params.listen_port);
    }
    svr_params = std::move(svr);
    ctx_params = std::move(ctx);
    gen_params = std::move(gen);
    config_json = std::move(config);
    config_warnings = std::move(warnings);
    current_model = std::move(model);
    log_level = svr_params.log_level;
    log_color = svr_params.color;
    apply_log_file();
    if (error) {
        *error = why;
    }
    return false;
}

void VxServer::apply_log_file() {
    // The log file may change while other threads log: the sink swaps it
    // under its lock, and keeps an open file of the same path.
    if (svr_params.log_path.empty()) {
        if (owns_log_file_) {
            log_file.close();
            owns_log_file_ = false;
        }
        return;
    }
    const bool same = owns_log_file_ && log_file.path() == svr_params.log_path;
    std::string why;
    if (log_file.open(svr_params.log_path, uint64_t(svr_params.log_max_mb) << 20, &why)) {
        if (!same) {
            EX_LOG_INFO("loggin to %s", svr_params.log_path.c_str());
        }
        owns_log_file_ = true;
    } else {
        EX_LOG_ERROR("Error opening log file %s: %s", svr_params.log_path.c_str(), why.c_str());
    }
}
