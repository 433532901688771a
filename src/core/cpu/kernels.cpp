// Registration of every CPU kernel for one device.

#include "core/cpu/kernels.h"

#include "core/cpu/conv3d.h"
#include "core/cpu/group_norm.h"
#include "core/cpu/im2col.h"
#include "core/cpu/int8.h"
#include "core/cpu/modulate.h"
#include "core/cpu/mul_mat_blas.h"
#include "core/cpu/resampled_snake.h"
#include "core/cpu/rope.h"
#include "core/cpu/w4.h"

namespace vx_cpu {

void register_extensions(ggml_backend_dev_t device) {
    register_i8(device);
    register_w4(device);
    register_rope(device);
    register_modulate(device);
    // These read host memory themselves: only the CPU device takes them.
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        register_mul_mat_blas(device);
        register_im2col(device);
        register_conv_3d(device);
        register_resampled_snake(device);
        register_group_norm(device);
    }
}

} // namespace vx_cpu
