// Registration of every CPU kernel for one device.

#include "core/cpu/kernels.h"

#include "core/cpu/int8.h"
#include "core/cpu/modulate.h"
#include "core/cpu/rope.h"
#include "core/cpu/w4.h"

namespace vx_cpu {

void register_extensions(ggml_backend_dev_t device) {
    register_i8(device);
    register_w4(device);
    register_rope(device);
    register_modulate(device);
}

} // namespace vx_cpu
