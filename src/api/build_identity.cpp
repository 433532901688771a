// The build identity texts, fixed when the library is built.
#include "veltrix.h"
#include "vx_build_identity.h"

extern "C" const char* vx_commit(void) { return VX_BUILD_COMMIT; }

extern "C" const char* vx_version(void) { return VX_BUILD_VERSION; }
