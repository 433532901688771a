/*
 * Serves the index page and a set of GET routes that list models and workloads, report on jobs,
 * and prepare, free or reload the loaded model. The handlers share one runtime through a pointer.
 * Settings and configuration are read under its params mutex in shared mode, jobs under the job
 * manager's mutex and LoRA entries under the cache's own mutex. The listing helpers take these
 * locks themselves, so a caller must not already hold them, while brelvik_status relies on its
 * caller's lock. Most handlers run inside guarded, which turns an exception from a helper into a
 * 500 answer.
 */
#include "routes_brelvik.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/context.h"
#include "core/util.h"
#include "pipeline/diffusion_engine.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Handlers call this before guarded, so an error answer carries the header as well.
void no_cache(httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
}

// Integer division drops the milliseconds: 1700000000999 becomes 1700000000 s, so two times within
// the same second give the same text.
std::string time_text(int64_t unix_ms) {
    return as_string(std::chrono::system_clock::time_point(std::chrono::seconds(unix_ms / 1000)));
}

// Runs a handler body; a standard exception answers through
// report_server_error_json with its text.
template <typename Body>
void guarded(httplib::Response& res, Body&& body) {
    // The body runs to its end before guarded returns, which is why handlers can pass lambdas that
    // capture their locals by reference. Only exceptions derived from std::exception are caught.
    try {
        body();
    } catch (const std::exception& e) {
        report_server_error_json(res, e.what());
    }
}

// Model folders under the models root, each with the context setting that
// names the loaded file of that kind.
struct Category {
    // Serves both as the folder name under the root and as the key in the answer, so renaming one
    // renames the other.
    const char* name;
    // A pointer to member, so one table can be applied to whichever copy of the settings the
    // caller holds.
    const std::string VXContextParams::*current;
};

// "control" and "ctrln" are separate folders that share one setting, so a loaded control net is
// reported under both keys.
const Category k_categories[] = {
    {"control", &VXContextParams::control_net_path}, {"diff", &VXContextParams::diffusion_model_path},
    {"llm", &VXContextParams::llm_path},             {"unet", &VXContextParams::model_path},
    {"vae", &VXContextParams::vae_path},             {"srgan", &VXContextParams::esrgan_path},
    {"ctrln", &VXContextParams::control_net_path},   {"ipa", &VXContextParams::ip_adapter_path},
    {"clipv", &VXContextParams::clip_vision_path},
};

// Builds the listing from three sources: the folders on disk, the LoRA cache and the settings in
// use. A kind with nothing to show gets no key, and the result is JSON null when no source yields
// anything.
json list_models(ServerRuntime& runtime) {
    std::string root;
    VXContextParams current;
    {
        // Root and settings are copied together, so they belong to the same configuration, and the
        // lock is gone before the slow folder scan starts. A writer of the settings need not wait
        // for the disk.
        std::shared_lock<std::shared_mutex> lock(*runtime.params_mutex);
        root = runtime.svr_params->models_root_path;
        current = *runtime.ctx_params;
    }
    // The models route checks for this first, but it releases the lock in between, so the root can
    // have become empty by now; the answer is then null.
    if (root.empty()) {
        return nullptr;
    }
    json result;
    for (const Category& category : k_categories) {
        const fs::path folder = fs::path(root) / category.name;
        // With an error code, a missing or unreadable folder counts as no folder and is skipped.
        // The directory_iterator below has no such argument: a failure there raises and ends the
        // whole listing.
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            continue;
        }
        json names = json::array();
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            // Only files inside the folder: no link out of it is listed.
            if (resolve_in_folder(folder.string(), entry.path().filename().string()) == FolderFile::regular) {
                names.push_back(entry.path().filename().string());
            }
        }
        if (!names.empty()) {
            result[category.name] = std::move(names);
        }
    }
    json loras = json::array();
    {
        // The entries come from the cache, not from a scan, so they are as recent as its last
        // refresh. The params lock is already released here, so the two are not held together.
        std::lock_guard<std::mutex> lock(*runtime.lora_cache_mutex);
        for (const LoraEntry& entry : *runtime.lora_cache) {
            loras.push_back(entry.path);
        }
    }
    if (!loras.empty()) {
        result["lora"] = std::move(loras);
    }
    json loaded;
    for (const Category& category : k_categories) {
        // Applies the table's member pointer to the copied settings; an empty path means no file
        // of that kind is set.
        const std::string& path = current.*category.current;
        if (!path.empty()) {
            // Keeps only the file name: "/models/vae/a.bin" gives "a.bin", and a path without a
            // slash is kept whole.
            const size_t slash = path.rfind('/');
            loaded[category.name] = slash == std::string::npos ? path : path.substr(slash + 1);
        }
    }
    // The value stays null until a first key is assigned, so "current" is left out when no path is
    // set.
    if (!loaded.is_null()) {
        result["current"] = std::move(loaded);
    }
    return result;
}

// Sorts the job ids by state under a single hold of the manager's mutex, so the lists agree with
// one another.
json job_overview(ServerRuntime& runtime) {
    AsyncJobManager& manager = *runtime.job_manager;
    // The lists exist from the start, so a client finds empty arrays rather than missing keys.
    // "generation" is different: it holds a single id and appears only while a job is generating.
    json overview = {{"expired", json::array()},
                     {"queue", json::array()},
                     {"failed", json::array()},
                     {"completed", json::array()},
                     {"cancelled", json::array()}};
    std::lock_guard<std::mutex> lock(manager.mutex);
    for (const auto& [id, until] : manager.expired) {
        overview["expired"].push_back(id);
    }
    // Taken from the pending queue rather than the job table, which keeps the ids in queue order;
    // the switch below therefore passes over queued jobs in its default case.
    for (const std::string& id : manager.pending) {
        overview["queue"].push_back(id);
    }
    for (const auto& [id, job] : manager.jobs) {
        switch (job->status) {
            case AsyncJobStatus::generating:
                overview["generation"] = id;
                break;
            case AsyncJobStatus::completed:
                overview["completed"].push_back(id);
                break;
            case AsyncJobStatus::failed:
                overview["failed"].push_back(id);
                break;
            case AsyncJobStatus::cancelled:
                overview["cancelled"].push_back(id);
                break;
            default:
                break;
        }
    }
    return overview;
}

// Returns the names of the configured model entries whose tag equals the given one. An entry
// without a tag counts as having an empty one, so an empty argument lists the untagged entries.
json workloads(ServerRuntime& runtime, const std::string& tag) {
    json names = json::array();
    std::shared_lock<std::shared_mutex> lock(*runtime.params_mutex);
    const json& config = runtime.server->config_json;
    if (config.is_null()) {
        return names;
    }
    auto models = config.find("models"); // raises for a document that is no object
    if (models == config.end() || models->is_null()) {
        return names;
    }
    for (const json& entry : *models) {
        std::string entry_tag;
        if (entry.is_object() && entry.contains("tag")) {
            entry_tag = entry.at("tag").get<std::string>();
        }
        if (entry_tag == tag) {
            // A matching entry must have a string "name"; otherwise this raises and the whole
            // request fails. Entries with another tag are not checked for it.
            names.push_back(entry.at("name").get<std::string>());
        }
    }
    return names;
}

} // namespace

void report_server_error_json(httplib::Response& res, const std::string& message) {
    set_json_response(res, 500, {{"error", "server_error"}, {"message", message}});
    EX_LOG_ERROR("ERR: %s", message.c_str());
}

json brelvik_status(ServerRuntime& runtime, const AsyncGenerationJob& job) {
    json doc;
    doc["id"] = job.id;
    doc["start_pos"] = job.start_pos;
    doc["queued"] = time_text(job.created_ms);
    switch (job.status) {
        case AsyncJobStatus::completed:
        case AsyncJobStatus::failed:
        case AsyncJobStatus::cancelled:
            // All three endings share the state "done"; a client tells them apart by "canceled" or
            // "error_code", and a completed job has neither.
            doc["state"] = "done";
            doc["started"] = time_text(job.started_ms);
            doc["completed"] = time_text(job.completed_ms);
            if (job.status == AsyncJobStatus::cancelled) {
                doc["canceled"] = true;
            }
            if (job.status == AsyncJobStatus::failed) {
                doc["error_code"] = job.error_code;
                doc["error_message"] = job.error_message;
            }
            if (!job.detail.empty()) {
                doc["detail"] = job.detail;
            }
            break;
        case AsyncJobStatus::queued: {
            doc["state"] = "queued";
            // Positions count from 0: with a, b and c pending, c gets 2. The -1 remains when the
            // id is not in the queue.
            doc["pos"] = -1;
            const auto& pending = runtime.job_manager->pending;
            for (size_t i = 0; i < pending.size(); ++i) {
                if (pending[i] == job.id) {
                    doc["pos"] = static_cast<int64_t>(i);
                    break;
                }
            }
            break;
        }
        case AsyncJobStatus::generating: {
            doc["state"] = "run";
            // A reference of our own keeps the context alive while we read it.
            const std::shared_ptr<vx_ctx_t> ctx = runtime.get_ctx();
            if (ctx) {
                // The counters are atomics loaded one by one while the generation runs, so they
                // may stem from slightly different moments. Without a progress record the stage
                // and all "p_" keys are absent.
                if (const vx_progress_t* progress = vx_get_progress(vx::api::engine_of(ctx.get()))) {
                    doc["stage"] = as_string(static_cast<vx_stage_t>(progress->stage.load()));
                    doc["p_done"] = progress->done.load();
                    doc["p_total"] = progress->total.load();
                    doc["p_step"] = progress->step.load();
                    doc["p_steps"] = progress->steps.load();
                }
            } else {
                // The job runs but there is no context yet. The totals are 1 rather than 0, so a
                // client can divide by them.
                doc["stage"] = "Init";
                doc["p_done"] = 0;
                doc["p_total"] = 1;
                doc["p_step"] = 0;
                doc["p_steps"] = 1;
            }
            doc["started"] = time_text(job.started_ms);
            break;
        }
        default:
            doc["state"] = "unknown";
            break;
    }
    return doc;
}

void register_index_endpoints(httplib::Server& server, const VXSvrParams& params, const std::string& banner) {
    const std::string html_path = params.serve_html_path;
    // Path and banner are captured by value, because the handler runs long after the caller's
    // arguments may be gone.
    server.Get("/", [html_path, banner](const httplib::Request&, httplib::Response& res) {
        if (html_path.empty()) {
            res.set_content(banner, "text/html");
            return;
        }
        std::ifstream file(html_path, std::ios::binary);
        if (!file) {
            res.status = 500;
            res.set_content("Error: Unable to read HTML file", "text/plain");
            return;
        }
        res.set_content(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
                        "text/html");
    });
}

void register_brelvik_api_endpoints(httplib::Server& server, ServerRuntime& runtime) {
    // The handlers copy this pointer, so the runtime must outlive the server's last request.
    ServerRuntime* rt = &runtime;

    server.Get("/brelvik/v1/models", [rt](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        guarded(res, [&] {
            bool has_root = false;
            {
                // The lock ends with this block because list_models locks the same mutex, and one
                // thread must not lock a std::shared_mutex twice.
                std::shared_lock<std::shared_mutex> lock(*rt->params_mutex);
                has_root = !rt->svr_params->models_root_path.empty();
            }
            if (!has_root) {
                set_json_response(res, 400, {{"error", "empty models root path"}});
                EX_LOG_ERROR("ERR: %s", "empty models root path");
                return;
            }
            set_json_response(res, 200, list_models(*rt));
        });
    });

    server.Get("/brelvik/v1/status", [rt](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        guarded(res, [&] {
            json overview = job_overview(*rt);
            // A failed prepare (or background creation) shows here until the
            // next creation succeeds.
            const std::string init_error = rt->server->last_init_error();
            if (!init_error.empty()) {
                overview["init_error"] = init_error;
            }
            set_json_response(res, 200, overview);
        });
    });

    server.Get("/brelvik/v1/status/:id", [rt](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.path_params.at("id");
        AsyncJobManager& manager = *rt->job_manager;
        // Held until the answer is written: brelvik_status reads the pending queue, and the
        // iterator into the job table must stay valid.
        std::lock_guard<std::mutex> lock(manager.mutex);
        // Runs before the lookup, so a job removed here is answered by the 410 or 404 branch.
        purge_expired_jobs(manager);
        auto job = manager.jobs.find(id);
        if (job != manager.jobs.end()) {
            set_json_response(res, 200, brelvik_status(*rt, *job->second));
        } else if (manager.answers_expired(id)) {
            set_json_response(res, 410, {{"error", "job expired"}});
        } else {
            set_json_response(res, 404, {{"error", "job not found"}});
        }
    });

    server.Get("/brelvik/v1/cancel/:id", [rt](const httplib::Request& req, httplib::Response& res) {
        rt->server->do_cancel(req.path_params.at("id"), res);
    });

    server.Get("/brelvik/v1/reload", [rt](const httplib::Request&, httplib::Response& res) {
        EX_LOG_VERBOSE("/brelvik/v1/reload called");
        no_cache(res);
        guarded(res, [&] {
            std::string error;
            // Nothing is dropped or stopped until the new configuration has been accepted.
            if (!rt->server->reload_config(&error)) {
                // The running settings stay; the server goes on listening.
                set_json_response(res, 400, {{"error", "invalid configuration"}, {"message", error}});
                EX_LOG_ERROR("ERR: reload refused: %s", error.c_str());
                return;
            }
            // A running generation keeps its context until it ends; the
            // next use of the context frees it first.
            rt->server->request_drop_context();
            json answer = {{"result", "Context dropped, config reloaded"}};
            {
                std::shared_lock<std::shared_mutex> lock(*rt->params_mutex);
                if (!rt->server->config_warnings.empty()) {
                    answer["warnings"] = rt->server->config_warnings;
                }
            }
            set_json_response(res, 200, answer);
            // Comes last, after the answer is filled in; a refusal or an exception above leaves
            // before reaching it.
            rt->server->stop(true);
        });
    });

    server.Get("/brelvik/v1/prepare", [rt](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        guarded(res, [&] {
            // Runs within the request, so "OK" is sent only once it has returned; if it raises,
            // the client gets a 500 with the reason.
            rt->server->initialize_ctx();
            set_json_response(res, 200, {{"result", "OK"}});
        });
    });

    server.Get("/brelvik/v1/free-resources", [rt](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        guarded(res, [&] {
            // Freed now, or as soon as the running generation lets go of it.
            rt->server->request_drop_context();
            set_json_response(res, 200, {{"result", "OK"}});
        });
    });

    server.Get("/brelvik/v1/config", [rt](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        guarded(res, [&] {
            json config;
            {
                std::shared_lock<std::shared_mutex> lock(*rt->params_mutex);
                // Copied under the lock and written out after it, so a large document does not
                // hold up a reload.
                config = rt->server->config_json;
            }
            set_json_response(res, 200, config);
        });
    });

    // One handler serves both paths. Without ":tag" in the path the parameter is missing and the
    // empty tag is used, which lists the untagged entries.
    auto workloads_route = [rt](const httplib::Request& req, httplib::Response& res) {
        no_cache(res);
        guarded(res, [&] {
            auto tag = req.path_params.find("tag");
            set_json_response(res, 200, workloads(*rt, tag == req.path_params.end() ? "" : tag->second));
        });
    };
    server.Get("/brelvik/v1/workloads", workloads_route);
    server.Get("/brelvik/v1/workloads/:tag", workloads_route);
}
