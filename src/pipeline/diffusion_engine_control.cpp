// The ControlNet side of the generation context.
#include "model/diffusion/control.h"
#include "pipeline/diffusion_engine.h"

bool VeltrixGGML::set_control_type(vx_control_type_t type) {
    return runners_.control_net == nullptr || runners_.control_net->set_control_type(type);
}
