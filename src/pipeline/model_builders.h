// Model builders: the records through which the diffusion engine builds a
// model version's runners. Declared here so the model registry can name its
// builder and autoencoder hooks; the engine defines them.
#pragma once

namespace vx::model_builders {

struct Context;     // what a builder reads: configuration, back-ends, tensor catalogue, residency manager
struct VAEOptions;  // autoencoder options handed to a version's configure_vae hook
struct CoreRunners; // what a family builder fills: conditioner, diffusion runner and further runners

} // namespace vx::model_builders
