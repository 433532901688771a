// CPU kernel of the 4-bit linear layer. Threads take blocks of rows by
// channels, striding with the thread count. Kind 1 sums exactly in integers;
// kind 2 keeps one F32 fused multiply-add per weight in order along the row,
// so a codebook may hold arbitrary values.

#include "core/cpu/no_contract.h"

#include "core/cpu/w4.h"

#include "core/cpu/kernel_support.h"

#include <cstring>
#include <new>

namespace vx_cpu {

namespace {

// Expects a >= 0 and b > 0. ceil_div(9, 4) is (9 + 3) / 4 = 3, so a partly filled last block still
// counts, while a = 0 gives no block.
int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// 40 becomes 64 and 65 becomes 128; a multiple of 64 stays as it is.
int64_t round_up64(int64_t v) {
    return (v + 63) / 64 * 64;
}

// Borrowed views into the operand tensors; nothing here is owned. The weight holds n channels of
// kb bytes, and a packed input row holds k = 2 * kb values, one for each nibble of a channel.
struct Operands {
    const uint8_t* weight;
    const int8_t*  input; // packed rows
    const float*   row_scale;
    const float*   bias;
    int64_t        k;
    int64_t        kb;
    int64_t        n;
};

Operands operands(const W4Job& job) {
    Operands o;
    o.weight    = static_cast<const uint8_t*>(job.op.weight->data);
    o.input     = static_cast<const int8_t*>(job.op.input->data);
    o.kb        = job.op.weight->ne[0];
    o.k         = 2 * o.kb;
    o.n         = job.op.weight->ne[1];
    // The row scales lie in the input tensor itself, behind the packed rows. The offset counts
    // round_up4(rows) rows, so whatever fills the tensor must pad the row count the same way.
    o.row_scale = reinterpret_cast<const float*>(o.input + o.k * round_up4(job.rows));
    o.bias      = job.op.bias != nullptr ? static_cast<const float*>(job.op.bias->data) : nullptr;
    return o;
}

// Kind 1: rows split into even and odd elements once per block of rows.
void multiply_channel_scale(W4Job& job, int ith, int nth) {
    const Operands o          = operands(job);
    const int64_t  half       = round_up64(o.kb);
    const int64_t  ld         = 2 * half;
    const int64_t  row_blocks = ceil_div(job.rows, kRowBlock);
    // A unit is one row block by one channel block, with the row block varying fastest. With 3 row
    // blocks and 2 channel blocks there are 6 units, and the first of 2 threads takes units 0, 2
    // and 4. Units cover separate rectangles of the output, so threads write it without locks.
    const int64_t  units      = row_blocks * ceil_div(o.n, kChannelBlock);
    // A thread without a unit leaves before allocating. With no rows or no channels units is 0 and
    // every thread leaves here, so the division by row_blocks below never sees zero.
    if (ith >= units) {
        return;
    }
    // A failed allocation yields null instead of an exception in a worker thread. The thread has
    // no status to return, so it sets a flag that w4_execute reads after the run.
    std::unique_ptr<int8_t[]> split(new (std::nothrow) int8_t[kRowBlock * ld]);
    if (!split) {
        job.out_of_memory = true;
        return;
    }
    int32_t     row_sum[kRowBlock];
    int32_t     dots[kRowBlock * kChannelBlock];
    int64_t     split_block = -1;
    const auto* cscale      = static_cast<const float*>(job.op.scale_or_codebook->data);
    for (int64_t u = ith; u < units; u += nth) {
        const int64_t rb   = u % row_blocks;
        const int64_t r0   = rb * kRowBlock;
        const int64_t o0   = (u / row_blocks) * kChannelBlock;
        const int64_t rows = job.rows - r0 < kRowBlock ? job.rows - r0 : kRowBlock;
        // The split rows and their sums are kept while the thread stays on one row block, as when
        // there is a single row block or nth is a multiple of row_blocks.
        if (rb != split_block) {
            split_block = rb;
            for (int64_t r = 0; r < rows; ++r) {
                const int8_t* q    = o.input + (r0 + r) * o.k;
                int8_t*       even = split.get() + r * ld;
                int8_t*       odd  = even + half;
                uint32_t      sum  = 0; // wrapping, as the products are
                for (int64_t i = 0; i < o.kb; ++i) {
                    even[i] = q[2 * i];
                    odd[i]  = q[2 * i + 1];
                    sum += static_cast<uint32_t>(int32_t(q[2 * i]) + int32_t(q[2 * i + 1]));
                }
                // The buffer starts uninitialised, so the padding must be cleared: with kb = 40,
                // half is 64 and 24 bytes follow the values. Zeros add nothing to a product that
                // runs over the whole padded width.
                std::memset(even + o.kb, 0, static_cast<size_t>(half - o.kb));
                std::memset(odd + o.kb, 0, static_cast<size_t>(half - o.kb));
                row_sum[r] = static_cast<int32_t>(sum);
            }
        }
        // Odd elements of a row start half bytes after its even ones, so both pointers step from
        // row to row by the same ld.
        W4Block b;
        b.even     = split.get();
        b.odd      = split.get() + half;
        b.ld       = ld;
        b.row_sum  = row_sum;
        b.w        = o.weight + o0 * o.kb;
        b.kb       = o.kb;
        b.rows     = rows;
        b.channels = o.n - o0 < kChannelBlock ? o.n - o0 : kChannelBlock;
        b.dots     = dots;
        job.bodies->w4_dots(b);
        for (int64_t r = 0; r < rows; ++r) {
            float* out = job.out + (r0 + r) * o.n + o0;
            for (int64_t c = 0; c < b.channels; ++c) {
                // The sums are packed with b.channels per row, not kChannelBlock, so the stride
                // shrinks in a narrower last block. The row scale is applied before the channel
                // scale, each with its own rounding; swapping them can change the last bits.
                float y = static_cast<float>(dots[r * b.channels + c]) * o.row_scale[r0 + r];
                y       = y * cscale[o0 + c];
                // Without a bias the addition still happens, which turns a negative zero into a
                // positive one.
                y       = y + (o.bias != nullptr ? o.bias[o0 + c] : 0.0f);
                out[c]  = y;
            }
        }
    }
}

// Kind 2: a block of rows is transposed to F32 (one vector lane per row); per
// channel the coefficients channel_scale * f8(relative) * codebook[nibble] are
// formed once and shared by all rows of the block.
void multiply_codebook(W4Job& job, int ith, int nth) {
    const Operands o          = operands(job);
    const int64_t  row_blocks = ceil_div(job.rows, kCodebookRows);
    const int64_t  units      = row_blocks * ceil_div(o.n, kChannelBlock);
    if (ith >= units) {
        return;
    }
    const int64_t groups = o.k / 16;
    // One allocation holds three parts: the transposed rows, the coefficients of up to 4 channels,
    // and one scale per group of 16 weights. For k = 64 that is 64 * kCodebookRows + 256 + 4
    // floats.
    const size_t  floats = static_cast<size_t>(kCodebookRows * o.k + 4 * o.k + groups);
    std::unique_ptr<float[]> scratch(new (std::nothrow) float[floats]);
    if (!scratch) {
        job.out_of_memory = true;
        return;
    }
    float* qt       = scratch.get();
    float* coef     = qt + kCodebookRows * o.k;
    float* relative = coef + 4 * o.k;
    const float* coef_rows[4] = {coef, coef + o.k, coef + 2 * o.k, coef + 3 * o.k};
    float        acc[4 * kCodebookRows];

    const auto* codebook  = static_cast<const float*>(job.op.scale_or_codebook->data);
    const auto* cscale    = static_cast<const float*>(job.op.channel_scale->data);
    const auto* rel_bytes = static_cast<const uint8_t*>(job.op.relative_scale->data);
    const auto  to_float  = ggml_get_type_traits(GGML_TYPE_F8_E4M3)->to_float;

    int64_t qt_block = -1;
    for (int64_t u = ith; u < units; u += nth) {
        const int64_t rb       = u % row_blocks;
        const int64_t r0       = rb * kCodebookRows;
        const int64_t o0       = (u / row_blocks) * kChannelBlock;
        const int64_t rows     = job.rows - r0 < kCodebookRows ? job.rows - r0 : kCodebookRows;
        const int64_t channels = o.n - o0 < kChannelBlock ? o.n - o0 : kChannelBlock;
        if (rb != qt_block) {
            qt_block = rb;
            for (int64_t i = 0; i < o.k; ++i) {
                // Element i of row r lands at qt[i * kCodebookRows + r], so one step along the row
                // handles the whole block of rows at once.
                float* lane = qt + i * kCodebookRows;
                for (int64_t r = 0; r < rows; ++r) {
                    lane[r] = static_cast<float>(o.input[(r0 + r) * o.k + i]);
                }
                // A short last block still fills whole lanes. The sums of these extra rows are not
                // copied out, because the output loop stops at rows.
                for (int64_t r = rows; r < kCodebookRows; ++r) {
                    lane[r] = 0.0f;
                }
            }
        }
        // Channels go through in fours to match coef_rows; 6 channels make a pass of 4 and one of
        // 2. Entries of coef_rows from nch on may hold old values, so nch must be passed along.
        for (int64_t c0 = 0; c0 < channels; c0 += 4) {
            const int nch = static_cast<int>(channels - c0 < 4 ? channels - c0 : 4);
            for (int c = 0; c < nch; ++c) {
                const int64_t ch = o0 + c0 + c;
                to_float(rel_bytes + ch * groups, relative, groups);
                for (int64_t j = 0; j < groups; ++j) {
                    relative[j] = cscale[ch] * relative[j]; // the base of each group of 16
                }
                job.bodies->codebook_coefficients(o.weight + ch * o.kb, o.kb, relative, codebook, coef + c * o.k);
            }
            job.bodies->codebook_dot(qt, coef_rows, nch, o.k, acc);
            for (int c = 0; c < nch; ++c) {
                const int64_t ch = o0 + c0 + c;
                for (int64_t r = 0; r < rows; ++r) {
                    // The channel scale is already inside the coefficients, so only the row scale
                    // and the bias remain, unlike in kind 1.
                    float y = acc[c * kCodebookRows + r] * o.row_scale[r0 + r];
                    y       = y + (o.bias != nullptr ? o.bias[ch] : 0.0f);
                    job.out[(r0 + r) * o.n + ch] = y;
                }
            }
        }
    }
}

} // namespace

// Any kind other than VX_W4_CODEBOOK takes the channel-scale path, so the job must come from a
// node that vx_ggml_w4_describe accepted.
void multiply_w4(ggml_tensor*, int ith, int nth, void* user) {
    W4Job& job = *static_cast<W4Job*>(user);
    if (job.op.kind == VX_W4_CODEBOOK) {
        multiply_codebook(job, ith, nth);
    } else {
        multiply_channel_scale(job, ith, nth);
    }
}

// Runs the same check as w4_execute but asks for no description, so both agree on which nodes are
// accepted.
bool w4_supports(ggml_backend_dev_t, const ggml_tensor* node, void*) {
    return vx_ggml_w4_describe(node, nullptr);
}

// Requests a workspace the size of the output, the amount w4_execute later reserves. No state is
// created.
ggml_status w4_prepare(ggml_backend_t, ggml_tensor* const* nodes, int, void**, size_t* workspace_size, void*) {
    *workspace_size = ggml_nbytes(nodes[0]);
    return GGML_STATUS_SUCCESS;
}

// The job lives on this stack frame and is shared by all threads, so the parallel call must not
// return before they have finished.
ggml_status w4_execute(const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int, void*, void*) {
    ggml_tensor* node = nodes[0];
    W4Job        job;
    if (!vx_ggml_w4_describe(node, &job.op)) {
        return GGML_STATUS_FAILED;
    }
    ggml_ext_cpu_parallel_t run = cpu_parallel_hook(ctx->backend);
    if (run == nullptr) {
        return GGML_STATUS_FAILED;
    }
    // ggml_nrows multiplies all dimensions but the first, so batches are handled as one long list
    // of rows.
    job.rows   = ggml_nrows(node);
    job.bodies = &active_bodies();
    // The output always goes through the scratch and is copied afterwards.
    StepScratch scratch;
    if (!scratch.reserve(ctx, ggml_nbytes(node))) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    job.out                  = reinterpret_cast<float*>(scratch.data());
    const ggml_status status = run(ctx->backend, node, multiply_w4, &job);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    // A run can report success although a thread gave up its units, so the flag is checked
    // separately. Returning before the copy keeps incomplete results out of the node.
    if (job.out_of_memory) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    std::memcpy(node->data, job.out, ggml_nbytes(node));
    return GGML_STATUS_SUCCESS;
}

namespace {
// w4_prepare leaves no state behind, so there is nothing to free.
void release_nothing(void*, void*) {}
} // namespace

void register_w4(ggml_backend_dev_t device) {
    // The braces zero every field that is not set below.
    ggml_ext_kernel_desc d{};
    d.abi_version = GGML_EXT_ABI_VERSION;
    d.name        = "vx.linear_w4_convrot.cpu.v1";
    d.op          = GGML_OP_CUSTOM;
    d.custom_op   = vx_ggml_w4_op();
    d.priority    = 100;
    d.supports    = w4_supports;
    d.prepare     = w4_prepare;
    d.execute     = w4_execute;
    d.release     = release_nothing;
    d.user        = nullptr;
    // GGML_ASSERT stays active in release builds, so the registration inside it is always carried
    // out, and a refusal aborts the program.
    GGML_ASSERT(ggml_ext_register_kernel(device, &d));
}

} // namespace vx_cpu
