// Conversion of stored tensor names to the internal naming that the network
// blocks register their parameters under.
#pragma once

#include <string>

#include "model/vx_version.h"

// The internal name of a stored (prefixed) tensor name for a model version.
// Never fails: a name that no rule matches comes back unchanged.
std::string convert_tensor_name(std::string name, VXVersion version);
