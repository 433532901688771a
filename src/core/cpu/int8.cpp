// CPU kernels of the int8 linear layer and of the rotate-and-quantise
// operation. Both run on every thread of the CPU back-end: quantisation takes
// rows by striding with the thread count, the product takes blocks of rows by
// channels the same way; no two threads write the same bytes.

#include "core/cpu/no_contract.h"

#include "core/cpu/int8.h"

#include "core/cpu/kernel_support.h"

#include <cmath>
#include <cstring>

namespace vx_cpu {

namespace {

// Rounds up for a of zero or more and b above zero: 100 rows in blocks of 64 give 163 / 64 = 2
// blocks, and 0 rows give 63 / 64 = 0, so an empty input yields no work units.
int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// Bytes the linear kernel keeps for an F32 input's quantisation: the rows
// without padding, then their scales.
int64_t activation_bytes(const VXI8Operation& op, int64_t rows) {
    // Input that is already quantised needs no room here, and the zero also tells i8_execute that
    // its output may start at the front of the scratch.
    if (op.input->type != GGML_TYPE_F32) {
        return 0;
    }
    // The byte count is rounded up to four so that the F32 scales behind it stay aligned: 3 rows
    // of 6 values take 18 bytes, rounded to 20, plus 12 for the scales, 32 in all.
    return round_up4(ggml_nelements(op.input)) + 4 * rows;
}

} // namespace

void quantize(ggml_tensor* node, int ith, int nth, void* user) {
    const I8Job& job = *static_cast<const I8Job*>(user);
    // With 10 rows and 4 threads, thread 1 takes rows 1, 5 and 9.
    for (int64_t r = ith; r < job.rows; r += nth) {
        const float* x     = job.source + r * job.k;
        int8_t*      q     = job.quantized + r * job.k;
        float        scale = job.bodies->quantize_row(x, job.k, job.group, q);
        // A tiny non-zero scale can have an inverse that overflows to infinity, which the vector
        // bodies don't handle. The portable body then overwrites the whole row in q. A zero scale
        // is excluded from this test, since its inverse is infinite too.
        if (scale != 0.0f && std::isinf(1.0f / scale)) {
            scale = scalar::quantize_row(x, job.k, job.group, q); // a scale without finite inverse
        }
        job.scales[r] = scale;
    }
}

// Needs job.quantized and job.scales complete for all rows, because a unit may read rows that
// another thread quantised.
void multiply(ggml_tensor* node, int ith, int nth, void* user) {
    const I8Job&  job        = *static_cast<const I8Job*>(user);
    const int64_t n          = job.op.weight->ne[1];
    const int64_t row_blocks = ceil_div(job.rows, kRowBlock);
    // 100 rows by 130 channels make 2 row blocks and 3 channel blocks, so 6 units. Unit 3 starts
    // at row 64 and channel 64 and covers 36 rows by 64 channels.
    const int64_t units      = row_blocks * ceil_div(n, kChannelBlock);
    const auto*   weight     = static_cast<const int8_t*>(job.op.weight->data);
    const float*  wscale     = job.op.weight_scale != nullptr ? static_cast<const float*>(job.op.weight_scale->data) : nullptr;
    const float*  bias       = job.op.bias != nullptr ? static_cast<const float*>(job.op.bias->data) : nullptr;
    // Lives on each thread's own stack and is reused from unit to unit.
    int32_t       dots[kRowBlock * kChannelBlock];
    // Consecutive units share a channel block, so one block of weights serves
    // several threads while each thread keeps its rows.
    for (int64_t u = ith; u < units; u += nth) {
        const int64_t r0 = (u % row_blocks) * kRowBlock;
        const int64_t o0 = (u / row_blocks) * kChannelBlock;
        I8Block       b;
        b.q        = job.quantized + r0 * job.k;
        b.w        = weight + o0 * job.k;
        b.k        = job.k;
        // The last block in either direction is cut to what remains.
        b.rows     = job.rows - r0 < kRowBlock ? job.rows - r0 : kRowBlock;
        b.channels = n - o0 < kChannelBlock ? n - o0 : kChannelBlock;
        b.dots     = dots;
        job.bodies->i8_dots(b);
        for (int64_t r = 0; r < b.rows; ++r) {
            float* out = job.out + (r0 + r) * n + o0;
            for (int64_t o = 0; o < b.channels; ++o) {
                // The dots are packed by b.channels, not by kChannelBlock, so a narrower last
                // block has a shorter stride. Row scale, weight scale and bias are applied in this
                // order, one at a time; merging the two scales into one factor first would change
                // the rounding.
                float y = static_cast<float>(dots[r * b.channels + o]) * job.scales[r0 + r];
                if (wscale != nullptr) {
                    y = y * wscale[o0 + o];
                }
                if (bias != nullptr) {
                    y = y + bias[o0 + o];
                }
                out[o] = y;
            }
        }
    }
}

bool i8_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    return vx_ggml_i8_describe(node, nullptr);
}

ggml_status i8_prepare(ggml_backend_t, ggml_tensor* const* nodes, int, void**, size_t* workspace_size, void*) {
    VXI8Operation op;
    if (!vx_ggml_i8_describe(nodes[0], &op)) {
        return GGML_STATUS_FAILED;
    }
    *workspace_size = static_cast<size_t>(activation_bytes(op, ggml_nrows(nodes[0]))) + ggml_nbytes(nodes[0]);
    return GGML_STATUS_SUCCESS;
}

ggml_status i8_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*, void*) {
    ggml_tensor*  node = nodes[0];
    I8Job         job;
    if (!vx_ggml_i8_describe(node, &job.op)) {
        return GGML_STATUS_FAILED;
    }
    // The job sits on this stack frame and is shared by both parallel runs, first quantize, then
    // multiply.
    job.rows   = ggml_nrows(node);
    job.k      = job.op.input->ne[0];
    job.group  = job.op.group;
    job.bodies = &active_bodies();
    ggml_ext_cpu_parallel_t run = cpu_parallel_hook(ctx->backend);
    if (run == nullptr) {
        return GGML_STATUS_FAILED;
    }
    const int64_t act      = activation_bytes(job.op, job.rows);
    // Threads still read the sources while others write results, so an output that shares memory
    // with one of them has to be built elsewhere first.
    const bool    redirect = overlaps_any_source(node);
    StepScratch   scratch;
    if ((act > 0 || redirect) && !scratch.reserve(ctx, static_cast<size_t>(act) + ggml_nbytes(node))) {
        return GGML_STATUS_ALLOC_FAILED;
    }

    auto* input = static_cast<uint8_t*>(job.op.input->data);
    if (job.op.input->type == GGML_TYPE_F32) {
        job.source    = reinterpret_cast<const float*>(input);
        job.quantized = reinterpret_cast<int8_t*>(scratch.data());
        // Scratch rows have no zero rows behind them, so the scales follow the rounded byte count.
        // This differs from the packed tensor layout read below: for 3 rows of 6 values the scales
        // start at byte 20 here but at byte 24 there.
        job.scales    = reinterpret_cast<float*>(scratch.data() + round_up4(job.k * job.rows));
        const ggml_status status = run(ctx->backend, node, quantize, &job);
        if (status != GGML_STATUS_SUCCESS) {
            return status;
        }
    } else {
        job.quantized = reinterpret_cast<int8_t*>(input);
        // Packed input carries its scales behind its padded rows; otherwise they come from a
        // tensor of their own.
        job.scales    = job.op.input_quantized ? reinterpret_cast<float*>(input + job.k * round_up4(job.rows))
                                               : static_cast<float*>(job.op.input_scale->data);
    }

    // The redirected output starts behind the quantised rows and scales, which multiply is still
    // reading.
    job.out = redirect ? reinterpret_cast<float*>(scratch.data() + act) : static_cast<float*>(node->data);
    const ggml_status status = run(ctx->backend, node, multiply, &job);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    if (redirect) {
        std::memcpy(node->data, job.out, ggml_nbytes(node));
    }
    return GGML_STATUS_SUCCESS;
}

bool convrot_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    return vx_ggml_convrot_describe(node, nullptr);
}

// Enough for a whole packed result, which convrot_execute needs only when input and output
// overlap.
ggml_status convrot_prepare(ggml_backend_t, ggml_tensor* const* nodes, int, void**, size_t* workspace_size, void*) {
    *workspace_size = ggml_nbytes(nodes[0]);
    return GGML_STATUS_SUCCESS;
}

ggml_status convrot_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*, void*) {
    ggml_tensor* node = nodes[0];
    I8Job        job;
    // Only the group is filled in; job.op keeps its defaults, which is fine because quantize
    // doesn't read it.
    if (!vx_ggml_convrot_describe(node, &job.group)) {
        return GGML_STATUS_FAILED;
    }
    ggml_ext_cpu_parallel_t run = cpu_parallel_hook(ctx->backend);
    if (run == nullptr) {
        return GGML_STATUS_FAILED;
    }
    const ggml_tensor* input = node->src[0];
    job.rows                 = ggml_nrows(input);
    job.k                    = input->ne[0];
    job.source               = static_cast<const float*>(input->data);
    job.bodies               = &active_bodies();

    // Quantised rows are narrower than their F32 sources, so writing in place would destroy source
    // rows that other threads have yet to read.
    const bool  redirect = bytes_overlap(node, input);
    StepScratch scratch;
    if (redirect && !scratch.reserve(ctx, ggml_nbytes(node))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    uint8_t*      target = redirect ? scratch.data() : static_cast<uint8_t*>(node->data);
    const int64_t padded = job.k * round_up4(job.rows);
    job.quantized        = reinterpret_cast<int8_t*>(target);
    job.scales           = reinterpret_cast<float*>(target + padded);
    const ggml_status status = run(ctx->backend, node, quantize, &job);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    // quantize writes real rows only, so the padding is cleared here. With 3 rows of 6 values this
    // zeroes bytes 18 to 23, just short of the scales at 24; a row count divisible by four clears
    // nothing.
    std::memset(target + job.k * job.rows, 0, static_cast<size_t>(padded - job.k * job.rows));
    if (redirect) {
        std::memcpy(node->data, target, ggml_nbytes(node));
    }
    return GGML_STATUS_SUCCESS;
}

// Neither prepare function sets the state pointer, so there is nothing to free.
void destroy(void*, void*) {}

void register_i8(ggml_backend_dev_t device) {
    ggml_ext_kernel_desc d{};
    d.abi_version = GGML_EXT_ABI_VERSION;
    d.name        = "vx.linear_i8.cpu.v1";
    d.op          = GGML_OP_CUSTOM;
    d.custom_op   = vx_ggml_i8_op();
    d.priority    = 100;
    d.supports    = i8_supports;
    d.prepare     = i8_prepare;
    d.execute     = i8_execute;
    d.release     = destroy;
    d.user        = nullptr;
    GGML_ASSERT(ggml_ext_register_kernel(device, &d));

    // The descriptor is reused: ABI version, op, priority, release and user carry over, and only
    // the fields that differ are set again.
    d.name      = "vx.quantize_i8_convrot.cpu.v1";
    d.custom_op = vx_ggml_convrot_op();
    d.supports  = convrot_supports;
    d.prepare   = convrot_prepare;
    d.execute   = convrot_execute;
    GGML_ASSERT(ggml_ext_register_kernel(device, &d));
}

} // namespace vx_cpu
