// Model builders: the free functions that construct the runners of a loaded
// model version (conditioner, diffusion models, CLIP vision, IP-Adapter,
// speech encoder, autoencoders, ControlNet, generation extensions). They know
// nothing of the engine: the engine hands them a Context and moves the output
// records into its runner slots. Each model family contributes its own core
// builder (and an optional autoencoder hook) through its registry record; the
// functions here choose and call it, then add what every family shares.
//
// Every builder reports failure by returning false after an error line; the
// output records are written only on success.
#pragma once

#include <memory>
#include <vector>

#include "registry/model_builder_records.h"

class ControlNet;
class GenerationExtension;
struct GenerationExtensionInitContext;

namespace vx::model_builders {

// The version's family builder, then the IP-Adapter (with CLIP vision when the
// family made none) and the scale overrides. Exceptions become failures.
bool build_core_runners(const Context& context, CoreRunners& out);

// The autoencoder, the preview autoencoder and the audio autoencoder.
// Exceptions become failures.
bool build_vae_runners(const Context& context, const VAEOptions& options, VAERunners& out);

// The ControlNet runner; nothing for Z-Image, whose control branch lives in the
// diffusion runner. Exceptions pass to the caller.
bool build_control_net_runner(const Context& context, std::shared_ptr<ControlNet>& out);

// PhotoMaker, then PuLID: each initialised, kept when enabled. A failed init
// fails the call and leaves `out` as it was. Exceptions pass to the caller.
bool build_extension_runners(const GenerationExtensionInitContext& context,
                             std::vector<std::shared_ptr<GenerationExtension>>& out);

} // namespace vx::model_builders
