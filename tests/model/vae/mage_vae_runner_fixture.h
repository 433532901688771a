// A Mage autoencoder runner on the helper back-end, built at the given widths
// through the network override, whose weights hold vx_test::fan_in_values of
// their full names.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/mage_vae.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace mage_vae_test {

// Gives a test a Mage autoencoder runner whose weights are filled from their names, so two
// fixtures with equal widths hold equal weights. The constructor builds the runner, allocates its
// parameter tensors in one buffer, fills them and registers each with the manager that the runner
// shares.
inline const std::string kRunnerPrefix = "first_stage_model";

struct SeededMageVAE {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<MageVAE::MageVAERunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    explicit SeededMageVAE(const MageVAE::MageVAEConfig& c) {
        // Lives until the constructor returns, so it has to be declared before the runner is built
        // from its widths.
        vx_test::ScopedNetworkOverride widths("mage_vae", {c, ""});
        manager->segmented = false;
        runner = std::make_unique<MageVAE::MageVAERunner>(vx_test::helper_backend(), TensorStorageMap{},
                                                          kRunnerPrefix, manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        // Gives the tensors their storage; the writes below need it.
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~SeededMageVAE() {
        // The runner goes first because its tensors lie in the buffer.
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    // The destructor frees a raw handle, which a copy would free again.
    SeededMageVAE(const SeededMageVAE&)            = delete;
    SeededMageVAE& operator=(const SeededMageVAE&) = delete;
};

} // namespace mage_vae_test
