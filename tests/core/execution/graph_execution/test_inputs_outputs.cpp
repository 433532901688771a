// Debug tensors printed after a run (first and last three indices of each
// dimension, F32 only), the copy of queued input data into graph tensors, and
// the readback of an output.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/execution/execution_engine.h"
#include "core/execution/graph_execution/mlp_fixture.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/capture.h"

using mlp::count_at;

namespace {

// Fills element i with the value i, so that a value read back tells which flat index it came from.
// For n = 0 the result is empty.
std::vector<float> iota(size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(i);
    }
    return values;
}

// Builds the text expected for one printed element, with the two outer dimensions fixed at 0. k is
// the index in the second dimension and l the index in the first: (1, 3, 16) gives "  [0, 0, 1, 3]
// = 16.000000" and a newline. The 96 bytes hold the longest result, since a float printed with %f
// needs at most 47 characters.
std::string value_line(int k, int l, float value) {
    char text[96];
    std::snprintf(text, sizeof(text), "  [0, 0, %d, %d] = %f\n", k, l, static_cast<double>(value));
    return text;
}

// A CPU session of an engine without residency manager, and a no-allocation context.
class GraphExecutionCpu : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_                  = vx_backend_cpu_init();
        engine_               = std::make_unique<vx::ExecutionEngine>(nullptr);
        session_              = &engine_->create_session(cpu_, nullptr);
        // The last field sets no_alloc: the context stores only tensor and graph metadata, so 1
        // MiB is plenty and a tensor has no data until a back-end buffer is given to it.
        ggml_init_params init = {1024 * 1024, nullptr, true};
        ctx_                  = ggml_init(init);
    }
    void TearDown() override {
        ggml_free(ctx_);
        // The session refers to cpu_, so the engine that owns it has to go before the back-end is
        // freed.
        engine_.reset();
        ggml_backend_free(cpu_);
    }

    ggml_backend_t cpu_ = nullptr;
    std::unique_ptr<vx::ExecutionEngine> engine_;
    // Borrowed from engine_, and dangling once the engine is reset.
    vx::ExecutionSession* session_ = nullptr;
    ggml_context* ctx_             = nullptr;
};


TEST_F(GraphExecutionCpu, DebugTensorsPrintedAfterTheRun) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x52 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 2);
    ggml_tensor* x10 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    // Inputs are flagged so that the graph allocator gives them storage before anything is
    // computed; the queued data is written there.
    ggml_set_input(x52);
    ggml_set_input(x10);
    ggml_tensor* pair = ggml_add(ctx, x52, x52);
    ggml_tensor* ten  = ggml_scale(ctx, x10, 0.5f);
    ggml_tensor* half = ggml_cast(ctx, ten, GGML_TYPE_F16);
    ggml_tensor* out  = ggml_sum(ctx, pair);
    ggml_tensor* absent = ggml_scale(ctx, x10, 3.0f); // never part of the graph
    // The output flag stops the allocator from reusing these results for later nodes. Without it
    // their memory could be overwritten before they are printed at the end of the run.
    for (ggml_tensor* t : {pair, ten, half}) {
        ggml_set_output(t);
    }
    ggml_cgraph* gf = ggml_new_graph(ctx);
    // Each tensor is expanded as a root of its own because out reaches pair but not ten or half.
    for (ggml_tensor* t : {pair, ten, half, out}) {
        ggml_build_forward_expand(gf, t);
    }

    // The task keeps raw pointers to this data, so both vectors have to outlive the call to
    // execute().
    const std::vector<float> v52 = iota(10), v10 = iota(10);
    vx::ComputeTask task;
    task.desc                         = "dbg";
    task.graph                        = gf;
    task.output                       = out;
    task.backend_tensor_data[x52]     = v52.data();
    task.backend_tensor_data[x10]     = v10.data();
    task.debug_tensors                = {{pair, "pair"}, {ten, "ten"}, {half, "half"}, {absent, "absent"}};

    // Both captures have to be in place before the run: values are printed to stdout, while the
    // refusal of the F16 tensor goes to the log.
    vx_test::LogCapture log;
    vx_test::StdoutCapture stdout_capture;
    vx::ComputeResult result = engine_->execute(*session_, task);
    const std::string printed = stdout_capture.text();
    ASSERT_EQ(result.status, 0);

    // [5, 2]: all ten values; [10]: indices 0, 1, 2, 7, 8, 9.
    std::string expected = "pair: shape(5, 2)\n";
    for (int k = 0; k < 2; ++k) {
        for (int l = 0; l < 5; ++l) {
            // Element (k, l) of x52 holds its flat index l + 5k, and pair doubles it: k = 1, l = 2
            // gives 2 * 7 = 14.
            expected += value_line(k, l, 2.0f * static_cast<float>(l + 5 * k));
        }
    }
    expected += "ten: shape(10)\n";
    // Ten elements are more than the first three plus the last three, so indices 3 to 6 are left
    // out. The dimensions of pair, 5 and 2, are short enough to be printed whole.
    for (int l : {0, 1, 2, 7, 8, 9}) {
        expected += value_line(0, l, 0.5f * static_cast<float>(l));
    }
    // Comparing the whole text also proves that half and absent print nothing and that no element
    // appears twice.
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(count_at(log, VX_LOG_WARN, "dbg skip debug tensor 'half': only GGML_TYPE_F32 is supported, got f16"),
              1u);

    // The sum of pair is 2 * (0 + 1 + ... + 9) = 90, so the debug output leaves the normal result
    // intact.
    EXPECT_EQ(result.output.values(), (std::vector<float>{90}));
}

TEST_F(GraphExecutionCpu, QueuedDataGoesOnlyIntoGraphTensorsWithStorage) {
    ggml_context* ctx             = ctx_;
    ggml_tensor* placed           = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* unplaced         = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
    ggml_tensor* base             = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* outside          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(unplaced, "unplaced");
    // base gets no buffer in this test, so its view has none either. It is reported through a
    // different message from the one for unplaced, which owns its data.
    ggml_tensor* window = ggml_view_1d(ctx, base, 4, 0);
    ggml_set_name(window, "window");
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(cpu_, 1024);
    // Places tensors one after another in the buffer by hand. Just placed and outside receive
    // storage; the other tensors stay without.
    ggml_tallocr talloc          = ggml_tallocr_new(buffer);
    ASSERT_EQ(ggml_tallocr_alloc(&talloc, placed), GGML_STATUS_SUCCESS);
    ASSERT_EQ(ggml_tallocr_alloc(&talloc, outside), GGML_STATUS_SUCCESS);

    ggml_cgraph* gf = ggml_new_graph(ctx);
    // The graph reaches placed, window and unplaced but not outside. The sum turns unplaced into a
    // single value, which can be broadcast onto the four elements of the other operand.
    ggml_build_forward_expand(gf, ggml_add(ctx, ggml_add(ctx, placed, window), ggml_sum(ctx, unplaced)));

    // 32 values cover the largest tensor queued here, the 4 * 3 * 2 = 24 elements of unplaced.
    const std::vector<float> data(32, 5.0f);
    const std::vector<float> zeros(4, 0.0f);
    // A new buffer has no defined content, so outside is cleared first; the later comparison with
    // zeros then shows that nothing was copied into it.
    ggml_backend_tensor_set(outside, zeros.data(), 0, ggml_nbytes(outside));
    vx::ComputeTask task;
    task.desc                          = "copy";
    task.backend_tensor_data[placed]   = data.data();
    task.backend_tensor_data[unplaced] = data.data();
    task.backend_tensor_data[window]   = data.data();
    task.backend_tensor_data[outside]  = data.data(); // waits for a graph that holds it
    vx::GraphExecution execution(*engine_, *session_, task);

    vx_test::LogCapture log;
    // Called directly rather than through a run, so no scheduler allocates the tensors that lack a
    // buffer beforehand.
    execution.copy_data_to_backend_tensor(gf);
    std::vector<float> values(4);
    ggml_backend_tensor_get(placed, values.data(), 0, sizeof(float) * 4);
    EXPECT_EQ(values, std::vector<float>(4, 5.0f));
    ggml_backend_tensor_get(outside, values.data(), 0, sizeof(float) * 4);
    EXPECT_EQ(values, zeros);
    EXPECT_EQ(count_at(log, VX_LOG_WARN,
                       "copy skip backend tensor copy: tensor buffer not set, name='unplaced', ne=[4,3,2,1], "
                       "type=f32"),
              1u);
    EXPECT_EQ(count_at(log, VX_LOG_WARN,
                       "copy graph exec skip tensor copy: name=window op=VIEW reason=buffer_not_set data="),
              1u);
    // One line for each tensor without storage and no more: outside is passed over silently.
    EXPECT_EQ(log.lines().size(), 2u);
    ggml_backend_buffer_free(buffer);
}

TEST_F(GraphExecutionCpu, ReadGraphTensorChecksTypeAndStorage) {
    ggml_tensor* m      = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 3, 2);
    ggml_tensor* f16    = ggml_new_tensor_1d(ctx_, GGML_TYPE_F16, 4);
    // The offset of one float selects column 1 and the stride nb[1] steps a full row of 12 bytes,
    // so the view covers flat elements 1 and 4 of m.
    ggml_tensor* column = ggml_view_2d(ctx_, m, 1, 2, m->nb[1], sizeof(float)); // column 1, strided
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
    ggml_tensor* unplaced        = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 4); // made after allocating
    ggml_set_name(unplaced, "unplaced");
    const std::vector<float> values = {0, 1, 2, 3, 4, 5};
    ggml_backend_tensor_set(m, values.data(), 0, ggml_nbytes(m));

    vx::ComputeTask task;
    task.desc = "read";
    vx::GraphExecution execution(*engine_, *session_, task);
    vx_test::LogCapture log;
    // Each refusal gives an empty tensor and an error line, so the three calls can follow one
    // another on the same object.
    EXPECT_TRUE(execution.read_graph_tensor(nullptr, "output").empty());
    EXPECT_TRUE(execution.read_graph_tensor(f16, "output").empty());
    EXPECT_TRUE(execution.read_graph_tensor(unplaced, "output").empty());
    EXPECT_EQ(execution.read_graph_tensor(m, "output").values(), values);
    const vx::Tensor<float> col = execution.read_graph_tensor(column, "output");
    EXPECT_EQ(col.shape(), (vx::TensorShape{1, 2}));
    // A plain copy of two consecutive floats from the view's start would give 1, 2. Getting 1, 4
    // proves that the row stride is followed.
    EXPECT_EQ(col.values(), (std::vector<float>{1, 4}));

    EXPECT_EQ(count_at(log, VX_LOG_ERROR, "read output tensor is null"), 1u);
    EXPECT_EQ(count_at(log, VX_LOG_ERROR, "read output tensor type mismatch: got f16"), 1u);
    EXPECT_EQ(count_at(log, VX_LOG_ERROR, "read output tensor buffer missing: name=unplaced op=NONE buffer="), 1u);
    ggml_backend_buffer_free(buffer);
}

} // namespace
