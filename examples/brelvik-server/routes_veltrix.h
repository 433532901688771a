// The product's job interface under "/veltrix/v1/": capabilities, image jobs,
// job status and cancellation; the reader that turns a queued body into a job
// request; and the capabilities document with its parameter blocks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "async_jobs.h"
#include "common.h"

struct ServerRuntime;

// Installs GET "/veltrix/v1/capabilities", POST "/veltrix/v1/img_gen", GET
// "/veltrix/v1/jobs/<id>" and POST "/veltrix/v1/jobs/<id>/cancel". The runtime
// must outlive the server.
void register_veltrix_api_endpoints(httplib::Server& server, ServerRuntime* runtime);

// Largest request body the image route accepts; larger ones answer 413.
size_t max_request_body_bytes(ServerRuntime* runtime);

// Reads a queued body (the document the route parsed, moved in: it is gone
// once read) into the job's request on the worker: model switch, the model's
// constraints, the generation fields, the output and preview keys,
// resolution and the server limits. False with the error text; never throws.
bool parse_img_gen_request(nlohmann::json body, ServerRuntime* runtime, ImgGenJobRequest& request,
                           std::string& error);

// Makes sure a context exists (under the context mutex, waiting for a running
// generation) and asks whether it generates images (mode 0) or videos (mode
// 2); true for other modes, false when no context can be made.
bool runtime_supports_generation_mode(ServerRuntime* runtime, int mode);

// The capabilities document of GET "/veltrix/v1/capabilities".
nlohmann::json make_capabilities_json(ServerRuntime* runtime);
nlohmann::json make_sample_params_json(const VXSampleParams& params,
                                       const std::optional<std::vector<int32_t>>& skip_layers,
                                       const std::optional<std::vector<float>>& custom_sigmas);
nlohmann::json make_hires_json(const VXGenerationParams& params);
nlohmann::json make_vae_tiling_json(const VXTilingParams& params);
