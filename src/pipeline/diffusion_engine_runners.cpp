// Runner building of the generation context.
#include "core/log.h"
#include "pipeline/diffusion_engine.h"

// Stand-in until runner building lands: no group can be built yet.
bool VeltrixGGML::build_runners(const std::set<RunnerGroup>& groups) {
    LOG_ERROR("runner building is not built yet");
    return false;
}
