// What a model builder or an autoencoder hook reads, for tests that call them
// directly: a default configuration, the CPU back-ends and a catalogue the
// test fills.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "core/execution/backend_manager.h"
#include "core/records/config_records.h"
#include "model/common/ggml_block.h"
#include "pipeline/model_builders.h"

namespace vx_test {

struct BuilderContext {
    VXBackendManager backends;
    TensorStorageMap tensors;
    vx::ContextConfig config;
    vx::model_builders::Context context;
    explicit BuilderContext(VXVersion version) {
        EXPECT_TRUE(backends.init("cpu", nullptr, nullptr));
        context.config   = &config;
        context.version  = version;
        context.tensors  = &tensors;
        context.backends = &backends;
    }
    // An F32 catalogue entry [ne0, ne1].
    void add(const char* name, int64_t ne0, int64_t ne1) {
        const int64_t ne[2] = {ne0, ne1};
        tensors[name]       = TensorStorage(name, GGML_TYPE_F32, ne, 2, 0);
    }
};

} // namespace vx_test
