// Device-name resolution over the CPU device and simulated GPU devices, the
// name-list helpers and the system-information text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/graph/ggml_extend_backend.h"
#include "ggml.h"
#include "support/simulated_device.h"

namespace {

// Can be called from any test, since the static initialiser does the work once per process. CUDA0
// is registered first and so becomes the default among these devices.
void register_devices() {
    static const bool done = [] {
        vx_backend_load_all_once();
        for (const char* name : {"CUDA0", "CUDA1"}) {
            vx_test::SimulatedDeviceConfig cfg;
            cfg.name          = name;
            cfg.registry_name = "CUDA";
            vx_test::register_simulated_device(vx_test::make_simulated_device(cfg));
        }
        vx_test::SimulatedDeviceConfig mtl;
        // The device name shares nothing with its registry name, so "mtl" and "metal" can find
        // this device through the registry alone. As an integrated GPU it also ranks behind the
        // CUDA devices.
        mtl.name          = "GPU7";
        mtl.registry_name = "MTL";
        mtl.type          = GGML_BACKEND_DEVICE_TYPE_IGPU;
        vx_test::register_simulated_device(vx_test::make_simulated_device(mtl));
        return true;
    }();
    (void)done;
}

TEST(DeviceResolution, NamesResolveInRuleOrder) {
    register_devices();
    // "CUD" is the start of both CUDA names and gives the first of them. The match does not work
    // the other way round: "CUDA10" begins with the existing name CUDA1 but resolves to nothing.
    // An unknown name gives an empty string, while an empty name gives the default device.
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"  Auto ", "CUDA0"}, {"", "CUDA0"},       {"default", "CUDA0"}, {"gpu", "CUDA0"},
        {"cuda", "CUDA0"},    {"cuda1", "CUDA1"},  {"CUD", "CUDA0"},     {"METAL", "GPU7"},
        {"metal", "GPU7"},    {"mtl", "GPU7"},     {"cpu", "CPU"},       {"nothing", ""},
        {"CUDA10", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx_backend_resolve_name(c.name), c.expected) << "name '" << c.name << "'";
    }
}

TEST(DeviceResolution, ListsAndTokens) {
    // Device lists drop blank entries, whereas split_copy keeps an empty field in the middle and
    // drops the one after a trailing separator.
    EXPECT_EQ(split_device_list("cuda0&  &cuda1"), (std::vector<std::string>{"cuda0", "cuda1"}));
    EXPECT_EQ(split_copy("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_copy("", ',').empty());
    EXPECT_TRUE(is_default_backend_token(" AUTO "));
    EXPECT_TRUE(is_disk_backend_token("Disk"));
    EXPECT_FALSE(is_disk_backend_token("cpu"));
    // No servers to add counts as success, so callers can pass an unset option straight through.
    EXPECT_TRUE(vx_add_rpc_servers(nullptr));
    EXPECT_TRUE(vx_add_rpc_servers("   "));
}

TEST(DeviceResolution, CpuBackendAndSystemInformation) {
    ggml_backend_t cpu = vx_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(vx_backend_is_cpu(cpu));
    ggml_backend_free(cpu);
    const std::string info = vx_get_system_info();
    EXPECT_EQ(info.rfind("Devices: \n  #0: ", 0), 0u) << info;
    EXPECT_THAT(info, ::testing::HasSubstr("CPU Features: "));
    // Each feature is followed by " | ", so the text ends with that separator. When no feature is
    // listed it ends right after the 14 characters of "CPU Features: ".
    EXPECT_TRUE(info.size() >= 3 && (info.compare(info.size() - 3, 3, " | ") == 0 ||
                                     info.compare(info.size() - 14, 14, "CPU Features: ") == 0))
        << info;
    // A second call must give the same text, which would fail if the function kept appending to
    // stored text.
    EXPECT_EQ(vx_get_system_info(), vx_get_system_info());
}

TEST(DeviceResolution, EmptyNameGivesTheBestBackend) {
    for (const char* name : {"", "   "}) {
        // Each call hands over a back-end that the caller has to free, as done at the end of the
        // loop.
        ggml_backend_t be = init_named_backend(name);
        ASSERT_NE(be, nullptr) << "name '" << name << "'";
        // The best device is the first GPU, else integrated GPU, else CPU; when
        // the simulated GPUs of the other tests are absent that is the CPU.
        ggml_backend_dev_t best = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
        best = best != nullptr ? best : ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
        if (best == nullptr) {
            EXPECT_TRUE(vx_backend_is_cpu(be)) << ggml_backend_name(be);
        } else {
            EXPECT_EQ(ggml_backend_get_device(be), best);
        }
        ggml_backend_free(be);
    }
}

// ---- reading tensors back -----------------------------------------------------------------

// One-dimensional tensors of each readable type in a CPU buffer.
struct ReadBack {
    ggml_backend_t        backend = vx_backend_cpu_init();
    ggml_context*         ctx     = nullptr;
    ggml_backend_buffer_t buffer  = nullptr;

    ReadBack() {
        // The last field, no_alloc, makes the context hold tensor descriptions without data, so
        // room for 16 descriptions is enough. The data comes from allocate.
        ggml_init_params params = {16 * ggml_tensor_overhead(), nullptr, true};
        ctx                     = ggml_init(params);
    }
    ggml_tensor* tensor(ggml_type type, int64_t n) { return ggml_new_tensor_1d(ctx, type, n); }
    // Call this once, after all tensors are made and before any value is set. A tensor added later
    // would have no memory behind it.
    void         allocate() { buffer = ggml_backend_alloc_ctx_tensors(ctx, backend); }
    // Releases the tensor memory first, then the descriptions, then the back-end that provided the
    // buffer. If allocate was not called the buffer is still null, which ggml accepts.
    ~ReadBack() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
};

TEST(ReadTensorBack, FirstElementAsFloatForEachType) {
    ReadBack     rb;
    ggml_tensor* f32  = rb.tensor(GGML_TYPE_F32, 2);
    ggml_tensor* f16  = rb.tensor(GGML_TYPE_F16, 2);
    ggml_tensor* bf16 = rb.tensor(GGML_TYPE_BF16, 2);
    ggml_tensor* i32  = rb.tensor(GGML_TYPE_I32, 2);
    rb.allocate();
    ASSERT_NE(rb.buffer, nullptr);
    // The second element differs in each array, so reading the wrong position is noticed. The
    // first elements are exact in their formats and as float, which is why the results can be
    // compared for equality.
    const float         fv[2] = {-2.75f, 9.0f};
    const ggml_fp16_t   hv[2] = {ggml_fp32_to_fp16(1.5f), ggml_fp32_to_fp16(7.0f)};
    const ggml_bf16_t   bv[2] = {ggml_fp32_to_bf16(-0.375f), ggml_fp32_to_bf16(7.0f)};
    const int32_t       iv[2] = {-123456, 7};
    ggml_backend_tensor_set(f32, fv, 0, sizeof(fv));
    ggml_backend_tensor_set(f16, hv, 0, sizeof(hv));
    ggml_backend_tensor_set(bf16, bv, 0, sizeof(bv));
    ggml_backend_tensor_set(i32, iv, 0, sizeof(iv));
    const struct {
        ggml_tensor* t;
        float        expected;
    } cases[] = {{f32, -2.75f}, {f16, 1.5f}, {bf16, -0.375f}, {i32, -123456.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(ggml_ext_backend_tensor_get_f32(c.t), c.expected) << ggml_type_name(c.t->type);
    }
}

TEST(ReadTensorBack, GetAndSyncCopiesTheRequestedBytes) {
    ReadBack     rb;
    ggml_tensor* t = rb.tensor(GGML_TYPE_F32, 6);
    rb.allocate();
    ASSERT_NE(rb.buffer, nullptr);
    const float values[6] = {0, 1, 2, 3, 4, 5};
    ggml_backend_tensor_set(t, values, 0, sizeof(values));
    float out[4] = {-1, -1, -1, -1};
    // Offset and size are in bytes: skipping 8 and copying 12 yields elements 2, 3 and 4.
    ggml_ext_backend_tensor_get_and_sync(rb.backend, t, out, 2 * sizeof(float), 3 * sizeof(float));
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 3.0f);
    EXPECT_EQ(out[2], 4.0f);
    EXPECT_EQ(out[3], -1.0f); // nothing beyond the count is written
}

TEST(ReadTensorBackDeathTest, OtherTypesAbort) {
    // The statement runs in a child process, so the fixture is built inside it. 32 elements make
    // one full Q8_0 block, which keeps the tensor itself valid and leaves the type check as the
    // thing that aborts. The expected text is the asserted condition word for word, so reordering
    // that condition breaks this test.
    EXPECT_DEATH(
        {
            ReadBack     rb;
            ggml_tensor* q = rb.tensor(GGML_TYPE_Q8_0, 32);
            rb.allocate();
            ggml_ext_backend_tensor_get_f32(q);
        },
        ::testing::HasSubstr("tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16 || "
                             "tensor->type == GGML_TYPE_I32 || tensor->type == GGML_TYPE_BF16"));
}

} // namespace
