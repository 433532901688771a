// The tensor library as this project builds it: long tensor names, the
// scheduler on the CPU back-end, GGUF with long names.
#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "support/capture.h"

// The limit includes the terminating zero, so 160 leaves 159 usable characters.
static_assert(GGML_MAX_NAME == 160, "tensor names of up to 159 characters are required");

TEST(GgmlBuild, SchedulerComputesWithLongNames) {
    // 150 letters plus the nine characters of the suffix reach the limit exactly; one more would
    // be cut.
    const std::string long_name = std::string(150, 'n') + ".cut.0001";
    ASSERT_EQ(long_name.size(), 159u);

    // The last field is no_alloc: the context holds only tensor and graph records, and the
    // scheduler supplies the data memory.
    ggml_init_params params = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    ggml_tensor* a          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* b          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Marking inputs and outputs keeps the allocator from reusing their memory for other tensors
    // before the values are written or read.
    ggml_set_input(a);
    ggml_set_input(b);
    ggml_tensor* sum = ggml_add(ctx, a, b);
    ggml_set_name(sum, long_name.c_str());
    ggml_tensor* out = ggml_scale(ctx, sum, 2.0f);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);

    ggml_backend_t cpu          = ggml_backend_cpu_init();
    ggml_backend_t backends[]   = {cpu};
    ggml_backend_sched_t sched  = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
    // Has to come before the values are set, because a and b have no memory until the graph is
    // allocated.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    const float av[4] = {1, 2, 3, 4};
    const float bv[4] = {10, 20, 30, 40};
    ggml_backend_tensor_set(a, av, 0, sizeof(av));
    ggml_backend_tensor_set(b, bv, 0, sizeof(bv));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);

    float result[4];
    ggml_backend_tensor_get(out, result, 0, sizeof(result));
    for (int i = 0; i < 4; ++i) {
        // The first element, for example, is 2 * (1 + 10) = 22.
        EXPECT_FLOAT_EQ(result[i], 2.0f * (av[i] + bv[i]));
    }
    ggml_tensor* found = ggml_graph_get_tensor(graph, long_name.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(ggml_get_name(found)), long_name);

    // The scheduler refers to the back-end, so it is released first.
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

TEST(GgmlBuild, GgufKeepsLongNames) {
    const std::string name = std::string(159, 'w');
    const std::string path = vx_test::temp_dir() + "/long.gguf";

    // Here no_alloc is false, so t->data points into the context and can be filled directly.
    ggml_init_params params = {16 * 1024, nullptr, false};
    ggml_context* ctx       = ggml_init(params);
    ggml_tensor* t          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_name(t, name.c_str());
    float* data = (float*)t->data;
    data[0] = 1.5f, data[1] = -2.0f, data[2] = 8.0f;
    gguf_context* out = gguf_init_empty();
    gguf_add_tensor(out, t);
    // The false asks for tensor data as well as metadata. Writing reads t->data, so the context is
    // freed only afterwards.
    ASSERT_TRUE(gguf_write_to_file(out, path.c_str(), false));
    gguf_free(out);
    ggml_free(ctx);

    ggml_context* loaded_ctx = nullptr;
    // Loading with no_alloc false also creates loaded_ctx and reads the data into it. It belongs
    // to the caller and needs its own ggml_free.
    gguf_init_params load    = {false, &loaded_ctx};
    gguf_context* in         = gguf_init_from_file(path.c_str(), load);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(gguf_get_n_tensors(in), 1);
    EXPECT_EQ(std::string(gguf_get_tensor_name(in, 0)), name);
    ggml_tensor* back = ggml_get_tensor(loaded_ctx, name.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(((float*)back->data)[2], 8.0f);
    gguf_free(in);
    ggml_free(loaded_ctx);
}
