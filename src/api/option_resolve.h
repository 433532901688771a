// Resolution of an option object into the configuration of one operation.
#pragma once

#include "api/option_config.h"
#include "api/option_values.h"

namespace vx::api {

// Fills `config` with the defaults, then every stored value through its key's
// binding, then checks the rules between fields for the operation. 0 when the
// configuration is complete; otherwise 1 or 5 with the last error set. The
// records borrow texts, lists and pixels from the object, which must outlive
// them unchanged.
vx_status_t resolve(const vx_opt* params, Operation op, OptConfig& config);

} // namespace vx::api
