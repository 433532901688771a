// SD 2.x's prediction test: its files do not say whether the UNet predicts
// the noise or v, so one evaluation of the loaded network decides.
#pragma once

#include "registry/model_registry.h"

class DiffusionModelRunner;

// The network at timestep 999 on a flat latent: a mean output below the input
// by more than 1 is v prediction, else eps (the inpaint UNet also takes a
// zero mask and masked-image latent). False when the evaluation gave no output.
bool probe_sd2_prediction(const ModelDefinition& record, DiffusionModelRunner& runner, int n_threads,
                          vx_prediction_t* prediction);
