/*
 * Writes small model files into a temporary directory and checks which tensors a ModelLoader
 * points straight into a mapped file and which it fills by loading. In the mapping tests,
 * mmap_tensors goes first and may replace a tensor's data and buffer pointers; load_tensors then
 * has to complete the rest without disturbing those. Host tensors start with their own memory and
 * a null buffer, so a non-null buffer afterwards is the sign of a mapped tensor. Record contents
 * are runs of consecutive numbers, so a value read from the wrong place shows up in the
 * comparisons.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "loading_fixtures.h"
#include "model_io/model_loader.h"
#include "support/capture.h"
#include "support/simulated_device.h"

using namespace loading_test;

namespace {

// Gives first, first + 1 and so on: counting(4, 5.0f) is 5, 6, 7, 8. The small whole numbers used
// here are exact as floats, so tests can compare with plain equality.
std::vector<float> counting(size_t n, float first) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = first + (float)i;
    }
    return v;
}

std::string read_all(const std::string& path) {
    // Binary mode keeps the bytes untranslated, which the byte-for-byte comparison of the file
    // before and after needs.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes five records, each set up for a different outcome against the tensors the first test asks
// for: "same" matches in type and shape, "typed" and "wide" are stored in another type than F32,
// "shape" is stored flat, and "ignored.x" carries a prefix that callers can exclude.
std::string write_model(const std::string& dir) {
    std::vector<ggml_fp16_t> half(8);
    const std::vector<float> f = counting(8, 10.0f);
    // 10 to 17 are exact in half precision, so converting back to F32 must return the same
    // numbers.
    ggml_fp32_to_fp16_row(f.data(), half.data(), 8);
    return write_safetensors(dir + "/m.safetensors", {{"same", "F32", {8}, raw(counting(8, 1.0f))},
                                                      {"typed", "F16", {8}, raw(half)},
                                                      {"wide", "F64", {4}, raw(std::vector<double>{1, 2, 3, 4})},
                                                      {"shape", "F32", {8}, raw(counting(8, 20.0f))},
                                                      {"ignored.x", "F32", {8}, raw(counting(8, 30.0f))}});
}

} // namespace

// Only records usable as stored are mapped; the rest are left for loading,
// which passes over the mapped ones.
TEST(ModelFileData, MapsUsableRecordsAndLoadingSkipsThem) {
    const std::string dir = vx_test::temp_dir();
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(write_model(dir)));
    HostTensors host;
    std::map<std::string, ggml_tensor*> tensors = {{"same", host.make(GGML_TYPE_F32, {8})},
                                                   {"typed", host.make(GGML_TYPE_F32, {8})},
                                                   {"wide", host.make(GGML_TYPE_F32, {4})},
                                                   {"shape", host.make(GGML_TYPE_F32, {4, 2})},
                                                   {"ignored.x", host.make(GGML_TYPE_F32, {8})}};
    // Saved before mapping, because mmap_tensors overwrites the data pointer of a tensor it maps.
    // Comparing later shows that the other tensors kept their own memory.
    std::map<std::string, void*> own_data;
    for (const auto& [name, t] : tensors) {
        own_data[name] = t->data;
    }

    // "shape" has the right element count, 4 x 2 = 8, but not the stored dimensions, and
    // "ignored.x" matches in both type and shape, so only the ignore prefix keeps it out. That
    // leaves "same" as the single mapped tensor.
    const std::vector<MmapTensorStore> stores = loader.mmap_tensors(tensors, {"ignored."}, false);
    ASSERT_EQ(stores.size(), 1u);
    ASSERT_EQ(loader.file_data.size(), 1u);
    const ModelFileData& file = loader.file_data[0];
    EXPECT_EQ(stores[0].buffer, file.host_buffer);
    EXPECT_EQ(tensors["same"]->buffer, file.host_buffer.get());
    // The host buffer begins where the file does, so a record's offset in the file is also its
    // offset from the buffer base.
    EXPECT_EQ(tensors["same"]->data,
              (char*)ggml_backend_buffer_get_base(file.host_buffer.get()) + loader.tensor_storage_map["same"].offset);
    EXPECT_EQ(values_of<float>(tensors["same"]), counting(8, 1.0f));
    for (const char* name : {"typed", "wide", "shape", "ignored.x"}) {
        EXPECT_EQ(tensors[name]->data, own_data[name]) << name;
        EXPECT_EQ(tensors[name]->buffer, nullptr) << name;
    }

    // Every record gets a target here, including the already mapped "same", so passing over it is
    // the loader's own decision. The at() lookup throws for a record without a tensor; all five
    // names are in the map.
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage& record, ggml_tensor** out) {
            *out = tensors.at(record.name);
            return true;
        },
        true));
    EXPECT_EQ(tensors["same"]->buffer, file.host_buffer.get()); // left where it points
    EXPECT_EQ(values_of<float>(tensors["typed"]), counting(8, 10.0f));
    EXPECT_EQ(values_of<float>(tensors["wide"]), counting(4, 1.0f));
    EXPECT_EQ(values_of<float>(tensors["shape"]), counting(8, 20.0f));
}

// A record the file stores at an offset its type's kernels cannot read from
// (a float not on a 4-byte boundary) is loaded into aligned memory instead
// of being mapped.
TEST(ModelFileData, MisalignedRecordsAreLoadedNotMapped) {
    const std::string dir = vx_test::temp_dir();
    const std::vector<int8_t> pad{7};
    // One byte before each float tensor: at least two of the three sit off a 4-byte boundary.
    const std::string path =
        write_safetensors(dir + "/odd.safetensors",
                          {{"p1", "I8", {1}, raw(pad)}, {"a", "F32", {4}, raw(counting(4, 1.0f))},
                           {"p2", "I8", {1}, raw(pad)}, {"b", "F32", {4}, raw(counting(4, 5.0f))},
                           {"p3", "I8", {1}, raw(pad)}, {"c", "F32", {4}, raw(counting(4, 9.0f))}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    HostTensors host;
    std::map<std::string, ggml_tensor*> tensors = {{"a", host.make(GGML_TYPE_F32, {4})},
                                                   {"b", host.make(GGML_TYPE_F32, {4})},
                                                   {"c", host.make(GGML_TYPE_F32, {4})}};
    // The result is not needed: which tensors were mapped is read from their buffer pointers
    // below.
    loader.mmap_tensors(tensors, {}, false);
    int misaligned = 0;
    for (const auto& [name, t] : tensors) {
        const bool aligned = loader.tensor_storage_map[name].offset % 4 == 0;
        misaligned += aligned ? 0 : 1;
        // Checks both directions: an aligned record must be mapped, and a misaligned one must not
        // be.
        EXPECT_EQ(t->buffer != nullptr, aligned) << name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 4, 0u) << name;
    }
    // With records packed in the listed order from offset s, the floats start at s + 1, s + 18 and
    // s + 35, which are 1, 2 and 3 past s modulo 4. Whatever s is, at most one of them can fall on
    // a multiple of 4.
    EXPECT_GE(misaligned, 2);
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage& record, ggml_tensor** out) {
            // The one-byte pad records have no tensor, so they get a null target while the
            // callback still returns true to let loading go on.
            auto found = tensors.find(record.name);
            *out       = found != tensors.end() ? found->second : nullptr;
            return true;
        },
        true));
    EXPECT_EQ(values_of<float>(tensors["a"]), counting(4, 1.0f));
    EXPECT_EQ(values_of<float>(tensors["b"]), counting(4, 5.0f));
    EXPECT_EQ(values_of<float>(tensors["c"]), counting(4, 9.0f));
}

// Writable mappings and read-only mappings are kept apart: a tensor mapped
// writable after a read-only load can be written, the file stays as it was,
// and later loads still read the file's bytes.
TEST(ModelFileData, WritableMappingIsNeverTheReadOnlyOne) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = write_model(dir);
    // Taken before any mapping exists, as the reference for the check that writes never reach the
    // file.
    const std::string disk = read_all(path);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));

    HostTensors host;
    ggml_tensor* loaded = host.make(GGML_TYPE_F32, {8});
    std::map<std::string, ggml_tensor*> first = {{"same", loaded}};
    // The map holds only "same", so the other four records are named as ignored.
    ASSERT_TRUE(loader.load_tensors(first, {"typed", "wide", "shape", "ignored."}, true)); // read-only mapping made

    ggml_tensor* writable = host.make(GGML_TYPE_F32, {8});
    std::map<std::string, ggml_tensor*> second = {{"same", writable}};
    ASSERT_EQ(loader.mmap_tensors(second, {}, true).size(), 1u);
    ASSERT_EQ(loader.writable_file_data.size(), 1u);
    EXPECT_EQ(writable->buffer, loader.writable_file_data[0].host_buffer.get());
    EXPECT_NE(writable->buffer, loader.file_data[0].host_buffer.get());
    float* data = (float*)writable->data;
    for (int i = 0; i < 8; i++) {
        data[i] = -1.0f; // a read-only mapping would stop the process here
    }

    // Loaded after the writes: it must read 1 to 8, not the -1 values now in the writable mapping.
    ggml_tensor* again = host.make(GGML_TYPE_F32, {8});
    std::map<std::string, ggml_tensor*> third = {{"same", again}};
    ASSERT_TRUE(loader.load_tensors(third, {"typed", "wide", "shape", "ignored."}, true));
    EXPECT_EQ(values_of<float>(again), counting(8, 1.0f));
    EXPECT_EQ(read_all(path), disk);

    // A read-only request is served by the read-only mapping.
    ggml_tensor* read_only = host.make(GGML_TYPE_F32, {8});
    std::map<std::string, ggml_tensor*> fourth = {{"same", read_only}};
    ASSERT_EQ(loader.mmap_tensors(fourth, {}, false).size(), 1u);
    EXPECT_EQ(read_only->buffer, loader.file_data[0].host_buffer.get());
}

// Buffers made for a device are made once per file and reused; a device that
// cannot wrap host memory leaves the tensors for loading; a zip file is never
// mapped; a changed source maps nothing.
TEST(ModelFileData, DeviceBuffersZipAndChangedSources) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = write_model(dir);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);

    HostTensors host;
    std::map<std::string, ggml_tensor*> a = {{"same", host.make(GGML_TYPE_F32, {8})}};
    std::map<std::string, ggml_tensor*> b = {{"shape", host.make(GGML_TYPE_F32, {8})}};
    // The two calls map different records of one file for the same device, so the second must
    // return the buffer made by the first, and the device list must hold just that one.
    const auto stores_a = loader.mmap_tensors(a, {}, false, cpu);
    const auto stores_b = loader.mmap_tensors(b, {}, false, cpu);
    ASSERT_EQ(stores_a.size(), 1u);
    ASSERT_EQ(stores_b.size(), 1u);
    EXPECT_EQ(stores_a[0].buffer, stores_b[0].buffer);
    EXPECT_EQ(loader.get_device_mmap_buffers(), std::vector<ggml_backend_buffer_t>{stores_a[0].buffer.get()});
    EXPECT_EQ(values_of<float>(b["shape"]), counting(8, 20.0f));

    vx_test::SimulatedDeviceConfig config;
    config.name             = "NoHostPtr0";
    ggml_backend_dev_t none = vx_test::make_simulated_device(config);
    std::map<std::string, ggml_tensor*> c = {{"same", host.make(GGML_TYPE_F32, {8})}};
    {
        vx_test::LogCapture log;
        EXPECT_TRUE(loader.mmap_tensors(c, {}, false, none).empty());
        EXPECT_EQ(log.count("mmap: NoHostPtr0 cannot map '" + path + "', loading it instead"), 1u);
        EXPECT_EQ(c["same"]->buffer, nullptr);
    }

    // A zip checkpoint: per-file data without a mapping.
    const std::string zip_path = dir + "/ckpt.zip";
    {
        int error = 0;
        zip_t* zip = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        // libzip does not copy this buffer and reads it only when the archive is closed, so
        // payload must stay alive until zip_close returns.
        const std::string payload = raw(counting(8, 1.0f));
        zip_file_add(zip, "archive/data/0", zip_source_buffer(zip, payload.data(), payload.size(), 0), 0);
        ASSERT_EQ(zip_close(zip), 0);
    }
    ModelLoader zip_loader;
    // The loader is filled by hand instead of through init_from_file; index 0 is the single entry
    // added above. Type and shape match the tensor, so nothing but the zip format prevents
    // mapping.
    zip_loader.file_paths = {zip_path};
    int64_t n             = 8;
    TensorStorage record("same", GGML_TYPE_F32, &n, 1, 0);
    record.index_in_zip = 0;
    zip_loader.tensor_storage_map.insert({"same", record});
    std::map<std::string, ggml_tensor*> d = {{"same", host.make(GGML_TYPE_F32, {8})}};
    EXPECT_TRUE(zip_loader.mmap_tensors(d, {}, false).empty());
    // An entry for the file is still recorded, marked as a zip and without a mapping.
    ASSERT_EQ(zip_loader.file_data.size(), 1u);
    EXPECT_TRUE(zip_loader.file_data[0].is_zip);
    EXPECT_FALSE(zip_loader.file_data[0].mmap);

    // A source changed on disk maps nothing.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(3));
    // Only the modification time has moved, and this loader has already mapped the same record, so
    // neither unchanged contents nor an earlier mapping may get past the check.
    std::map<std::string, ggml_tensor*> e = {{"same", host.make(GGML_TYPE_F32, {8})}};
    vx_test::LogCapture log;
    EXPECT_TRUE(loader.mmap_tensors(e, {}, false).empty());
    EXPECT_EQ(log.count("model source changed; refresh it before execution"), 1u);
}
