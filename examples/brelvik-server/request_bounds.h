// What one image request may cost the server, checked on the worker once the
// request is read and before anything is generated: the length and the tags
// of its prompts (and that none holds a NUL), the length of the other texts
// its results carry, and the pixels of every image it makes the server hold
// or produce, against the request pixel budget.
#pragma once

#include <cstdint>
#include <string>

#include "async_jobs.h"

struct ServerRuntime;

// The server's bounds of one request.
struct RequestBounds {
    uint64_t max_prompt_bytes = 0; // each prompt text, and each other text the results carry
    uint64_t max_prompt_tags  = 0; // "<lora:...>" and "<image:...>" tags in each prompt text
    uint64_t max_pixels       = 0; // the request pixel budget
    uint64_t detection_limit  = 0; // most detections a detailer pass redraws; 0: no detailer passes (no detection model)
};

// LoRA tags and prompt-image markers in a prompt text.
uint64_t count_prompt_tags(const std::string& text);

// The hires target the pipeline makes of a request with hires on, before it
// aligns it to the model: the size the request names (one side named: a
// square), else the scale (2 when unset) times the generation size (512 when
// unset), rounded; a scale that is not positive gives 0 x 0.
struct HiresTarget {
    uint64_t width  = 0;
    uint64_t height = 0;
};
HiresTarget hires_target(const VXGenerationParams& p);

// Every pixel the request makes the server hold or produce, each image once:
// its input images; the preprocessing targets of its rules (per image the
// rule applies to), and the generation size for the inputs that are brought
// to it; batch count times the generation size; batch count times the hires
// target; and, with a `detection_limit` (the server's cap on the detections
// a pass redraws; 0 when it runs no detailer passes), for every pass and image
// the inpainting canvas of each detection the pass may redraw.
uint64_t request_pixels(const ImgGenJobRequest& request, uint64_t detection_limit);

// The first bound the request breaks, as the job's error text; empty when it
// keeps them all.
std::string request_bounds_error(const ImgGenJobRequest& request, const RequestBounds& bounds);

// The bounds of the runtime's server settings.
RequestBounds request_bounds(ServerRuntime* runtime);
