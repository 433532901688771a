// Initialises a generation context for a test: when that fails, every
// warning and error it logged fails the test, so the report says why.
#pragma once

#include <gtest/gtest.h>

#include "pipeline/diffusion_engine.h"
#include "support/capture.h"

namespace vx_test {

// True when engine.init(config) succeeded.
inline bool init_engine(VeltrixGGML& engine, const vx::ContextConfig& config) {
    LogCapture log;
    const bool ok = engine.init(config);
    for (const LogLine& line : log.lines()) {
        if (!ok && line.level >= VX_LOG_WARN) {
            ADD_FAILURE() << line.text;
        }
    }
    return ok;
}

} // namespace vx_test
