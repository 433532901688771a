// A Mage autoencoder runner on the helper back-end, built at the given widths
// through the network override, whose weights hold vx_test::fan_in_values of
// their full names.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/mage_flow/mage_flow_vae.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace mage_vae_test {

inline const std::string kRunnerPrefix = "first_stage_model";

struct SeededMageVAE : vx_test::FanInRunner<MageFlowVAE::MageFlowVAERunner> {
    explicit SeededMageVAE(const MageFlowVAE::MageFlowVAEConfig& c)
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride widths("mage_vae", {c, ""});
              return std::make_unique<MageFlowVAE::MageFlowVAERunner>(vx_test::helper_backend(), TensorStorageMap{},
                                                              kRunnerPrefix, manager);
          }) {}
};

} // namespace mage_vae_test
