// The parameter store: memory-mapped placement, buffers packed into chunks,
// parameters assembled from their parts, shared stored names read once,
// failures that leave nothing behind, compute copies on a simulated GPU, and
// parameters without elements.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "manager_fixtures.h"
#include "model_io/gguf_io.h"
#include "support/capture.h"
#include "support/simulated_device.h"

using namespace manager_test;
using Mode = ModelManager::ResidencyMode;

namespace {

// A simulated GPU shared by the tests of this file; its buffers hold at most 4 KiB each.
const Gpu& gpu() {
    static Gpu g = make_gpu("SimManager0", 4096);
    return g;
}

bool inside(const void* data, size_t bytes, const MmapWrapper& mapping) {
    const char* begin = (const char*)mapping.data;
    const char* p     = (const char*)data;
    return p >= begin && p + bytes <= begin + mapping.size;
}

} // namespace

// Where a parameter's data goes with memory mapping on or off.
TEST(ModelManagerStorage, MappedParametersPointIntoTheMapping) {
    struct Case {
        const char* label;
        bool enable_mmap;
        Mode mode;
        ggml_type type; // the registered type (the file stores F32)
        bool mapped;
    };
    const std::vector<Case> cases = {
        {"mapped", true, Mode::Resident, GGML_TYPE_F32, true},
        {"mmap off", false, Mode::Resident, GGML_TYPE_F32, false},
        {"disk mode", true, Mode::Disk, GGML_TYPE_F32, false},
        {"converted on load", true, Mode::Resident, GGML_TYPE_F16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Params params;
        Model model(vx_test::temp_dir(), {{"a", {16}, 1.0f}, {"b", {8, 4}, 100.0f}});
        ModelManager& m = model.manager;
        m.enable_mmap   = c.enable_mmap;
        ggml_tensor* a = params.make({16}, c.type);
        ggml_tensor* b = params.make({8, 4}, c.type);
        ASSERT_TRUE(register_map(m, {{"a", a}, {"b", b}}, cpu_backend(), cpu_backend(), c.mode));
        ASSERT_TRUE(m.load_all_params_eagerly());
        ASSERT_EQ(m.params_blocks.size(), 1u);
        const ModelManager::ParamsStorageBlock& block = *m.params_blocks[0];
        EXPECT_EQ(block.states.size(), 2u);
        if (c.mapped) {
            EXPECT_EQ(block.buffer, nullptr);
            ASSERT_EQ(block.mappings.size(), 1u);
            const MmapWrapper& mapping = *block.mappings[0].mmap;
            EXPECT_TRUE(inside(a->data, ggml_nbytes(a), mapping));
            EXPECT_TRUE(inside(b->data, ggml_nbytes(b), mapping));
            EXPECT_EQ(a->buffer, block.mappings[0].buffer.get());
        } else {
            ASSERT_NE(block.buffer, nullptr);
            EXPECT_TRUE(block.mappings.empty());
            EXPECT_EQ(a->buffer, block.buffer);
            EXPECT_EQ(b->buffer, block.buffer);
        }
        std::vector<float> a_values(16), b_values(32);
        for (int i = 0; i < 16; i++) {
            a_values[i] = ggml_get_f32_1d(a, i);
        }
        for (int i = 0; i < 32; i++) {
            b_values[i] = ggml_get_f32_1d(b, i);
        }
        EXPECT_EQ(a_values, counting(16, 1.0f));
        EXPECT_EQ(b_values, counting(32, 100.0f));

        m.release_params_storage_blocks(true);
        EXPECT_EQ(a->data, nullptr);
        EXPECT_FALSE(m.states[0]->params_loaded);
    }
}

// A parameter stored as x, x.1, x.2 along its outermost dimension equals the
// concatenation of the stored parts, in host memory and on a device.
TEST(ModelManagerStorage, PartsAreJoinedAlongTheOutermostDimension) {
    const std::vector<Stored> stored = {{"x", {4, 2}, 0.0f}, {"x.1", {4, 3}, 100.0f}, {"x.2", {4, 1}, 200.0f}};
    std::vector<float> expected;
    for (const Stored& part : stored) {
        const std::vector<float> values = counting(elements(part.ne), part.first);
        expected.insert(expected.end(), values.begin(), values.end());
    }
    for (bool on_device : {false, true}) {
        SCOPED_TRACE(on_device ? "device" : "host");
        Params params;
        Model model(vx_test::temp_dir(), stored);
        ModelManager& m = model.manager;
        ggml_tensor* x    = params.make({4, 6});
        ggml_backend_t be = on_device ? gpu().backend : cpu_backend();
        ASSERT_TRUE(register_map(m, {{"x", x}}, be, be));
        ASSERT_EQ(m.states[0]->sources.size(), 3u);
        ASSERT_TRUE(m.load_all_params_eagerly());
        EXPECT_EQ(ggml_backend_buffer_is_host(x->buffer), !on_device);
        EXPECT_EQ(read_f32(x), expected);
        m.release_all();
    }
}

// Registered tensors that share a stored name and a shape are filled from one
// read; another type needs a pass of its own.
TEST(ModelManagerStorage, SharedStoredNameIsReadOnce) {
    struct Case {
        const char* label;
        ggml_type second_type;
        size_t loads;
    };
    for (const Case& c : {Case{"same type", GGML_TYPE_F32, 1}, Case{"other type", GGML_TYPE_F16, 2}}) {
        SCOPED_TRACE(c.label);
        Params params;
        Model model(vx_test::temp_dir(), {{"w", {64}, 3.0f}});
        ModelManager& m = model.manager;
        ggml_tensor* first  = params.make({64});
        ggml_tensor* second = params.make({64}, c.second_type);
        ASSERT_TRUE(register_map(m, {{"w", first}}, cpu_backend(), cpu_backend()));
        ASSERT_TRUE(register_map(m, {{"w", second}}, gpu().backend, gpu().backend));
        vx_test::LogCapture log;
        ASSERT_TRUE(m.load_all_params_eagerly());
        EXPECT_EQ(log.count("loading tensors completed"), c.loads);
        EXPECT_EQ(read_f32(first), counting(64, 3.0f));
        std::vector<float> second_values(64);
        if (c.second_type == GGML_TYPE_F32) {
            second_values = read_f32(second);
        } else {
            std::vector<ggml_fp16_t> half(64);
            ggml_backend_tensor_get(second, half.data(), 0, ggml_nbytes(second));
            ggml_fp16_to_fp32_row(half.data(), second_values.data(), 64);
        }
        EXPECT_EQ(second_values, counting(64, 3.0f));
        m.release_all();
    }
}

// A parameter read into a buffer and one mapped from the same stored record:
// the mapped one already holds the data and its read-only mapping is never
// written.
TEST(ModelManagerStorage, SharedNameNeverCopiesIntoAMapping) {
    Params params;
    Model model(vx_test::temp_dir(), {{"w", {64}, 3.0f}});
    ModelManager& m = model.manager;
    m.enable_mmap   = true;
    ggml_tensor* read   = params.make({64});
    ggml_tensor* mapped = params.make({64});
    ASSERT_TRUE(register_map(m, {{"w", read}}, cpu_backend(), cpu_backend(), Mode::Disk));
    ASSERT_TRUE(register_map(m, {{"w", mapped}}, cpu_backend(), cpu_backend()));
    ASSERT_TRUE(m.load_all_params_eagerly());
    ASSERT_EQ(m.params_blocks.size(), 2u);
    EXPECT_EQ(m.params_blocks[0]->buffer, nullptr); // the mapped one
    EXPECT_EQ(read_f32(read), counting(64, 3.0f));
    EXPECT_EQ(read_f32(mapped), counting(64, 3.0f));
}

// Device buffers hold at most the buffer type's maximum; host buffers have no limit.
TEST(ModelManagerStorage, DeviceBuffersArePackedIntoChunks) {
    // 3 KiB each: two do not fit in one 4 KiB device buffer.
    Params params;
    Params host_params;
    Model model(vx_test::temp_dir(), {{"a", {768}}, {"b", {768}}, {"c", {256}}});
    ModelManager& m = model.manager;
    ggml_tensor* a = params.make({768});
    ggml_tensor* b = params.make({768});
    ggml_tensor* c = params.make({256});
    ASSERT_TRUE(register_map(m, {{"a", a}, {"b", b}, {"c", c}}, gpu().backend, gpu().backend));
    ASSERT_TRUE(m.load_all_params_eagerly());
    ASSERT_EQ(m.params_blocks.size(), 2u);
    EXPECT_EQ(m.params_blocks[0]->states.size(), 1u);
    EXPECT_EQ(m.params_blocks[1]->states.size(), 2u);
    EXPECT_EQ(ggml_backend_buffer_get_size(m.params_blocks[1]->buffer), 4096u);
    EXPECT_EQ(read_f32(c), counting(256, 0.0f));
    m.release_all();
    EXPECT_EQ(vx_test::simulated_allocated_bytes(gpu().device), 0u);

    ggml_tensor* ha = host_params.make({768});
    ggml_tensor* hb = host_params.make({768});
    ASSERT_TRUE(register_map(m, {{"a", ha}, {"b", hb}}, cpu_backend(), cpu_backend()));
    ASSERT_TRUE(m.load_tensors_to_params_backend({m.states[3].get(), m.states[4].get()}));
    EXPECT_EQ(m.params_blocks.size(), 1u);
}

// A failure anywhere in a load (a buffer of a later chunk that cannot be
// allocated, a model file that changed since it was read) frees every block
// the load made: no parameter is left loaded, no device memory held.
TEST(ModelManagerStorage, FailedLoadLeavesNothingBehind) {
    enum class Fault { SecondAllocation, FileChanged };
    for (Fault fault : {Fault::SecondAllocation, Fault::FileChanged}) {
        SCOPED_TRACE(fault == Fault::SecondAllocation ? "second allocation" : "file changed");
        const std::string dir = vx_test::temp_dir();
        Params params;
        Model model(dir, {{"a", {768}}, {"b", {768}}, {"c", {768}}, {"h", {8}}});
        ModelManager& m = model.manager;
        m.enable_mmap   = true;
        std::map<std::string, ggml_tensor*> map = {{"a", params.make({768})}, {"b", params.make({768})},
                                                   {"c", params.make({768})}};
        ggml_tensor* mapped = params.make({8});
        ASSERT_TRUE(register_map(m, map, gpu().backend, gpu().backend));
        ASSERT_TRUE(register_map(m, {{"h", mapped}}, cpu_backend(), cpu_backend()));

        vx_test::LogCapture log;
        if (fault == Fault::SecondAllocation) {
            vx_test::set_simulated_allocations_left(gpu().device, 1);
        } else {
            // Same size, new write time: the source no longer matches what was read.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            write_model(model.path, {{"a", {768}, 9.0f}, {"b", {768}}, {"c", {768}}, {"h", {8}}});
        }
        EXPECT_FALSE(m.load_all_params_eagerly());
        vx_test::set_simulated_allocations_left(gpu().device, -1);
        if (fault == Fault::SecondAllocation) {
            EXPECT_EQ(log.count("model manager alloc params backend buffer failed, size = 0.00MB"), 1u);
        }
        EXPECT_TRUE(m.params_blocks.empty());
        EXPECT_EQ(vx_test::simulated_allocated_bytes(gpu().device), 0u);
        for (const auto& state : m.states) {
            EXPECT_FALSE(state->params_loaded) << state->name;
            EXPECT_EQ(state->tensor->data, nullptr) << state->name;
            EXPECT_EQ(state->tensor->buffer, nullptr) << state->name;
        }
    }
}

// Compute copies: a parameter stored on the host and computed on the device
// gets a copy there; the parameter tensor points at it until the copy is released.
TEST(ModelManagerStorage, StagingCopiesParametersToTheComputeDevice) {
    Params params;
    Model model(vx_test::temp_dir(), {{"moved", {32}, 5.0f}, {"custom", {32}}, {"local", {32}}});
    ModelManager& m = model.manager;
    ggml_tensor* moved  = params.make({32});
    ggml_tensor* custom = params.make({32});
    ggml_tensor* local  = params.make({32});
    const std::map<ggml_tensor*, ggml_op> ops = {{custom, GGML_OP_CUSTOM}};
    ASSERT_TRUE(register_map(m, {{"moved", moved}, {"custom", custom}}, gpu().backend, cpu_backend(), Mode::Resident,
                             &ops));
    ASSERT_TRUE(register_map(m, {{"local", local}}, gpu().backend, gpu().backend));
    std::vector<ModelManager::TensorState*> all;
    for (const auto& s : m.states) {
        all.push_back(s.get());
    }
    {
        vx_test::LogCapture log;
        EXPECT_FALSE(m.stage_tensors_to_compute_backend(all));
        EXPECT_EQ(log.count("model manager tensor 'moved' is not loaded to params backend"), 1u);
    }
    ASSERT_TRUE(m.load_all_params_eagerly());
    void* stored_at = moved->data;
    ASSERT_TRUE(ggml_backend_buffer_is_host(moved->buffer));

    ASSERT_TRUE(m.stage_tensors_to_compute_backend(all));
    ASSERT_EQ(m.compute_staging_blocks.size(), 1u);
    ASSERT_EQ(m.compute_staging_blocks[0]->entries.size(), 1u);
    EXPECT_TRUE(m.states_by_tensor.at(moved)->compute_staged);
    EXPECT_FALSE(m.states_by_tensor.at(custom)->compute_staged);
    EXPECT_FALSE(m.states_by_tensor.at(local)->compute_staged);
    EXPECT_EQ(ggml_backend_buffer_get_type(moved->buffer), ggml_backend_dev_buffer_type(gpu().device));
    EXPECT_EQ(read_f32(moved), counting(32, 5.0f));
    EXPECT_EQ(m.compute_staging_blocks[0]->entries[0].second->data, stored_at);
    ASSERT_TRUE(m.stage_tensors_to_compute_backend(all)); // already staged: nothing new
    EXPECT_EQ(m.compute_staging_blocks.size(), 1u);

    // An active parameter keeps its copy; releasing it points the tensor back.
    m.states_by_tensor.at(moved)->active_count = 1;
    m.release_compute_staging_blocks(false);
    EXPECT_EQ(m.compute_staging_blocks.size(), 1u);
    m.states_by_tensor.at(moved)->active_count = 0;
    m.release_compute_staging_blocks(false);
    EXPECT_TRUE(m.compute_staging_blocks.empty());
    EXPECT_EQ(moved->data, stored_at);
    EXPECT_FALSE(m.states_by_tensor.at(moved)->compute_staged);

    // A copy that cannot be allocated fails the call and leaves no copy.
    vx_test::LogCapture log;
    vx_test::set_simulated_allocations_left(gpu().device, 0);
    EXPECT_FALSE(m.stage_tensors_to_compute_backend(all));
    vx_test::set_simulated_allocations_left(gpu().device, -1);
    EXPECT_EQ(log.count("model manager alloc compute params backend buffer failed, num_tensors = 1"), 1u);
    EXPECT_TRUE(m.compute_staging_blocks.empty());
    EXPECT_EQ(moved->data, stored_at);
    EXPECT_FALSE(m.states_by_tensor.at(moved)->compute_staged);

    m.release_all();
    EXPECT_EQ(vx_test::simulated_allocated_bytes(gpu().device), 0u);
}

// Unregistering a parameter whose copy nobody uses drops the copy first.
TEST(ModelManagerStorage, UnregisterReleasesIdleCopies) {
    Params params;
    Model model(vx_test::temp_dir(), {{"w", {32}}});
    ModelManager& m = model.manager;
    ggml_tensor* w = params.make({32});
    ASSERT_TRUE(register_map(m, {{"w", w}}, gpu().backend, cpu_backend()));
    ASSERT_TRUE(m.load_all_params_eagerly());
    ASSERT_TRUE(m.stage_tensors_to_compute_backend({m.states[0].get()}));
    ASSERT_TRUE(m.unregister_param_tensors(ModelComponent::DiffusionModel));
    EXPECT_TRUE(m.compute_staging_blocks.empty());
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_EQ(w->data, nullptr);
    EXPECT_EQ(vx_test::simulated_allocated_bytes(gpu().device), 0u);
}

// Buffer types for parameters a row gather or a custom operation reads.
TEST(ModelManagerStorage, ParameterBufferTypeFollowsItsUse) {
    Params params;
    Model model(vx_test::temp_dir(), {});
    ModelManager& m = model.manager;
    ggml_tensor* emb   = params.make({16, 8});
    ggml_tensor* plain = params.make({16});
    const std::map<ggml_tensor*, ggml_op> ops = {{emb, GGML_OP_GET_ROWS}};
    ASSERT_TRUE(register_map(m, {{"emb", emb}, {"plain", plain}}, gpu().backend, gpu().backend, Mode::Resident, &ops));
    ASSERT_TRUE(register_map(m, {{"orphan", params.make({4})}}, gpu().backend, nullptr));
    ggml_backend_buffer_type_t device_buft = ggml_backend_dev_buffer_type(gpu().device);
    EXPECT_EQ(m.params_buffer_type_for(*m.states_by_tensor.at(plain)), device_buft);
    EXPECT_EQ(m.params_buffer_type_for(*m.states_by_tensor.at(emb)), device_buft);
    vx_test::LogCapture log;
    EXPECT_EQ(m.params_buffer_type_for(*m.states[2]), nullptr);
    EXPECT_EQ(log.count("model manager params backend is null for tensor 'orphan'"), 1u);

    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_buffer_type_t cpu_buft = ggml_backend_dev_buffer_type(cpu);
    EXPECT_TRUE(device_supports_param_op(nullptr, nullptr, GGML_OP_NONE, nullptr));
    EXPECT_TRUE(device_supports_param_op(cpu, emb, GGML_OP_GET_ROWS, cpu_buft));
    EXPECT_FALSE(device_supports_param_op(cpu, emb, GGML_OP_ADD, cpu_buft));
    EXPECT_FALSE(device_supports_param_op(nullptr, emb, GGML_OP_GET_ROWS, cpu_buft));
    EXPECT_EQ(emb->buffer, nullptr); // the probe leaves no buffer behind
}

// Without force, a block goes only when every parameter in it is idle, has no
// compute copy, is read from disk on demand and, with a set, is in the set.
TEST(ModelManagerStorage, ReleaseKeepsBlocksThatAreInUseOrKeptForGood) {
    struct Case {
        const char* label;
        Mode mode;
        int active;
        bool in_set;
        bool released;
    };
    const std::vector<Case> cases = {
        {"idle disk", Mode::Disk, 0, true, true},
        {"resident", Mode::Resident, 0, true, false},
        {"active", Mode::Disk, 1, true, false},
        {"outside the set", Mode::Disk, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Params params;
        Model model(vx_test::temp_dir(), {{"a", {8}}, {"b", {8}}});
        ModelManager& m = model.manager;
        ggml_tensor* a = params.make({8});
        ggml_tensor* b = params.make({8});
        ASSERT_TRUE(register_map(m, {{"a", a}}, cpu_backend(), cpu_backend(), Mode::Disk));
        ASSERT_TRUE(register_map(m, {{"b", b}}, cpu_backend(), cpu_backend(), c.mode));
        ASSERT_TRUE(m.load_all_params_eagerly());
        ASSERT_EQ(m.params_blocks.size(), c.mode == Mode::Disk ? 1u : 2u); // blocks never mix modes
        ModelManager::TensorState* sb = m.states_by_tensor.at(b);
        sb->active_count              = c.active;
        std::set<ModelManager::TensorState*> only = {m.states_by_tensor.at(a)};
        if (c.in_set) {
            only.insert(sb);
        }
        m.release_params_storage_blocks(false, &only);
        EXPECT_EQ(sb->params_loaded, !c.released);
        EXPECT_EQ(b->data == nullptr, c.released);
        sb->active_count = 0;
    }
}

// Eager loading validates what was not validated and loads nothing when a
// stored shape does not match.
TEST(ModelManagerStorage, EagerLoadValidatesFirst) {
    Params params;
    Model model(vx_test::temp_dir(), {{"a", {8}}, {"b", {8}}});
    ModelManager& m = model.manager;
    ASSERT_TRUE(register_map(m, {{"a", params.make({8})}, {"b", params.make({4, 2})}}, cpu_backend(), cpu_backend()));
    vx_test::LogCapture log;
    EXPECT_FALSE(m.load_all_params_eagerly());
    EXPECT_EQ(log.count("tensor 'b' has wrong shape in model metadata"), 1u);
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_FALSE(m.states[0]->params_loaded);
}

// A parameter with an extent of 0 holds no bytes: it registers, validates and
// loads as an empty tensor from a safetensors or a GGUF file (written whole
// or streamed, the empty tensor last), mapped or not, on the host or on a
// device, beside the parameters that do hold data.
TEST(ModelManagerStorage, ZeroExtentParametersLoadEmpty) {
    enum Writer { Safetensors, Gguf, GgufStreamed };
    enum Place { Host, ComputedOnDevice, StoredOnDevice };
    struct Case {
        const char* label;
        Writer writer;
        bool enable_mmap;
        Place place;
        ggml_type type = GGML_TYPE_F32; // the registered type (the file stores F32)
        Mode mode      = Mode::Resident;
    };
    const Case cases[] = {
        {"safetensors", Safetensors, false, Host},
        {"safetensors mapped", Safetensors, true, Host},
        {"safetensors computed on a device", Safetensors, false, ComputedOnDevice},
        {"safetensors stored on a device", Safetensors, false, StoredOnDevice},
        {"safetensors converted on load", Safetensors, false, Host, GGML_TYPE_F16},
        {"safetensors converted on a device", Safetensors, false, StoredOnDevice, GGML_TYPE_F16},
        {"safetensors read when needed", Safetensors, true, ComputedOnDevice, GGML_TYPE_F32, Mode::Disk},
        {"gguf", Gguf, false, Host},
        {"gguf mapped", Gguf, true, Host},
        {"gguf streamed", GgufStreamed, false, Host},
        {"gguf streamed, mapped, computed on a device", GgufStreamed, true, ComputedOnDevice},
        {"gguf streamed, stored on a device", GgufStreamed, false, StoredOnDevice},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = vx_test::temp_dir() + "/" + std::to_string(n++);
        std::filesystem::create_directories(dir);
        std::string path;
        const std::vector<float> values = counting(4, 1.0f);
        if (c.writer == Safetensors) {
            path = loading_test::write_safetensors(
                dir + "/model.safetensors",
                {{"a", "F32", {4}, loading_test::raw(values)}, {"empty", "F32", {0, 4}, ""}});
        } else if (c.writer == Gguf) {
            loading_test::HostTensors host;
            std::vector<TensorWriteInfo> infos(2);
            infos[0].tensor = host.make(GGML_TYPE_F32, {4});
            infos[1].tensor = host.make(GGML_TYPE_F32, {4, 0});
            ggml_set_name(infos[0].tensor, "a");
            ggml_set_name(infos[1].tensor, "empty");
            std::memcpy(infos[0].tensor->data, values.data(), sizeof(float) * 4);
            path = dir + "/model.gguf";
            std::string error;
            ASSERT_TRUE(write_gguf_file(path, infos, &error)) << error;
        } else {
            std::vector<TensorWritePlan> plans(2);
            plans[0].name   = "a";
            plans[0].ne[0]  = 4;
            plans[0].n_dims = 1;
            plans[1].name   = "empty";
            plans[1].ne[0]  = 4;
            plans[1].ne[1]  = 0;
            plans[1].n_dims = 2;
            path = dir + "/model.gguf";
            GGUFStreamingWriter writer;
            std::string error;
            ASSERT_TRUE(writer.write_metadata(path, plans, &error)) << error;
            {
                std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
                ASSERT_TRUE(writer.write_tensor(out, 1, nullptr, 0, &error)) << error;
                ASSERT_TRUE(writer.write_tensor(out, 0, values.data(), sizeof(float) * 4, &error)) << error;
            }
            EXPECT_EQ(writer.file_size(), std::filesystem::file_size(path));
        }
        Params params;
        ModelManager m;
        ASSERT_TRUE(m.loader.init_from_file(path));
        m.enable_mmap = c.enable_mmap;
        ggml_tensor* a     = params.make({4}, c.type);
        ggml_tensor* empty = params.make({4, 0}, c.type);
        const ggml_backend_t compute = c.place == Host ? cpu_backend() : gpu().backend;
        const ggml_backend_t stored  = c.place == StoredOnDevice ? gpu().backend : cpu_backend();
        ASSERT_TRUE(register_map(m, {{"a", a}, {"empty", empty}}, compute, stored, c.mode));
        ASSERT_TRUE(m.validate_registered_tensors());
        ASSERT_TRUE(m.load_all_params_eagerly());
        EXPECT_TRUE(state_of(m, empty).params_loaded);
        EXPECT_EQ(ggml_nelements(empty), 0);
        ASSERT_TRUE(m.prepare_params({a, empty}));
        if (c.type == GGML_TYPE_F32) {
            EXPECT_EQ(read_f32(a), values);
        }
        m.release_compute_backend_params({a, empty});
        m.release_all();
    }
}
