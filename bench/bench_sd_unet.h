// A full-size SD 1.x UNet runner (model_channels 320, context 768) on a
// back-end, its random weights resident with the tests' residency manager:
// linear weights stored as the given type, convolution kernels F16.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench_torch_peer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model/diffusion/sd/unet.h"
#include "support/test_residency_manager.h"

namespace vx_bench {

struct SdUnet {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::shared_ptr<UNetModelRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    SdUnet(ggml_backend_t backend, ggml_type type) {
        TensorStorageMap catalogue;
        {
            UNetModelRunner shape(backend, {}, "model.diffusion_model", VERSION_SD1, nullptr);
            std::map<std::string, ggml_tensor*> all;
            shape.get_param_tensors(all);
            for (const auto& [name, t] : all) {
                if (ggml_n_dims(t) == 2 && t->ne[0] % ggml_blck_size(type) == 0) {
                    catalogue[name] = TensorStorage(name, type, t->ne, 2, 0);
                }
            }
        }
        runner = std::make_shared<UNetModelRunner>(backend, catalogue, "model.diffusion_model", VERSION_SD1, manager);
        const ResidentWeights weights = resident_weights(*runner, runner->prefix, *manager, backend);
        buffer                        = weights.buffer;
        std::mt19937 rng(20251217);
        fill_random_weights(weights.tensors, rng);
    }
    ~SdUnet() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    SdUnet(const SdUnet&)            = delete;
    SdUnet& operator=(const SdUnet&) = delete;
};

} // namespace vx_bench
