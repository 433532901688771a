// How a model family's reference images differ from the generic handling of
// the image road: the reference settings it adjusts, the reference arguments
// its own network reads, the grid and pixel budget its references are encoded
// at under the reference settings and the reference blocks its network finds
// its reference latents through. The family sets them on its records
// (src/families/<family>.cpp) and writes them in its folder; every hook may
// be null (the generic handling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records/condition_records.h"
#include "registry/ref_image_presets.h"
#include "registry/vx_version.h"

// Adjusts the reference settings after the preset's values, before the
// request's own reference arguments.
using AdjustRefImageParamsFn = void (*)(RefImageParams* params);
// The pixel budget (when the reference settings give none) and the side grid
// of references encoded under the reference settings for a requested image of
// width x height; *budget and *multiple hold the generic values on entry.
using RefImageGridFn = void (*)(int32_t width, int32_t height, int64_t* budget, int64_t* multiple);
// Appends the reference blocks of `count` reference latents (in reference order).
using RefImageBlocksFn = void (*)(size_t count, std::vector<ReferenceBlock>* blocks);

struct RefImageHooks {
    AdjustRefImageParamsFn adjust_params = nullptr;
    // Reference arguments (keys of the reference image args) that its
    // family's network reads; for the other versions they do nothing.
    std::vector<const char*> own_args;
    RefImageGridFn settings_grid = nullptr; // null: 1024 x 1024 pixels on a 16-pixel grid
    RefImageBlocksFn reference_blocks = nullptr; // null: no reference blocks
};

struct ModelDefinition;

// The record's hooks; empty ones for a null record (an unknown version).
const RefImageHooks& ref_image_hooks(const ModelDefinition* record);
// The record's network reads the reference argument `key` (own_args).
bool reads_ref_image_arg(const ModelDefinition* record, const char* key);
