// The index page and the firm's routes under "/brelvik/v1/": model and
// workload listings, the job overview and one job's status, cancellation, and
// control of the loaded model (prepare, free, reload the configuration).
#pragma once

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "runtime.h"

// GET "/": the HTML file named by serve_html_path (read on every request;
// the path is the one given at registration), else `banner` as text/html.
void register_index_endpoints(httplib::Server& server, const VXSvrParams& params, const std::string& banner);

// The ten GET routes of the firm; the handlers keep a reference to `runtime`.
void register_brelvik_api_endpoints(httplib::Server& server, ServerRuntime& runtime);

// 500 with {"error":"server_error","message":<message>}, logged as "ERR: %s".
void report_server_error_json(httplib::Response& res, const std::string& message);

// The compact status document of one job. The caller holds the job manager's
// mutex (the queue position is read from the pending queue).
nlohmann::json brelvik_status(ServerRuntime& runtime, const AsyncGenerationJob& job);
