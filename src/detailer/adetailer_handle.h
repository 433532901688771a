// The public detailer handle: one loaded detector, owned.
#pragma once

#include <memory>

#include "detailer/adetailer_ggml.h"

struct vx_adetailer {
    std::unique_ptr<vx::detailer::ADetailerGGML> detector;
};
