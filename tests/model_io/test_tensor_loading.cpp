/*
 * Checks that tensors recorded in a model file arrive in their destination tensors with the right
 * bytes, and that bad input ends in an error or a failed load, not in wrong data or a stopped
 * process. The loading tests write small files, point a loader at them, and supply a callback that
 * names the destination for each record; the results are then compared with bytes computed by ggml
 * or by hand. Direct calls of the converter cover its errors and its block-quantised output. Log
 * capture ties failures to the message they must give, and guards around the host tensors show
 * writes past their end. The tests also touch state outside the loader, namely the shared
 * importance collector and a simulated device that lives for the whole process.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "loading_fixtures.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "runtime/imatrix.h"
#include "support/capture.h"
#include "support/simulated_device.h"

namespace fs = std::filesystem;
using namespace loading_test;

namespace {

// Each value is computed from its index and not by repeated adding, so rounding errors don't build
// up along the ramp. With scale 0.25 and shift -16, 128 values run from -16 to 15.75.
std::vector<float> ramp(size_t n, float scale, float shift) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (float)i * scale + shift;
    }
    return v;
}

std::vector<ggml_fp16_t> to_f16(const std::vector<float>& v) {
    std::vector<ggml_fp16_t> out(v.size());
    ggml_fp32_to_fp16_row(v.data(), out.data(), (int64_t)v.size());
    return out;
}

// Builds the reference bytes with ggml itself. The importance vector is taken by value because it
// is resized to one row: an empty one becomes all ones, which is also what a conversion without
// importance values is compared with. The size of `v` must be a multiple of `row`, as the division
// would drop a partial last row.
std::string quantized(ggml_type type, const std::vector<float>& v, int64_t row, std::vector<float> imatrix) {
    const int64_t rows = (int64_t)v.size() / row;
    std::string out(ggml_row_size(type, row) * rows, '\0');
    imatrix.resize(row, 1.0f);
    ggml_quantize_chunk(type, v.data(), out.data(), 0, rows, row, imatrix.data());
    return out;
}

// The static is initialised on the first call only, so both device passes of the conversion test
// use the same device.
ggml_backend_dev_t simulated_gpu() {
    static ggml_backend_dev_t device = [] {
        vx_test::SimulatedDeviceConfig config;
        config.name = "LoadSim0";
        return vx_test::make_simulated_device(config);
    }();
    return device;
}

// One stored tensor, the destination type and the bytes the destination must hold.
struct ConversionCase {
    const char* what;
    // The name in here must be unique among the cases, since the test keys its destinations by it.
    StoredTensor stored;
    ggml_type dst_type;
    // Compared byte for byte, so even the sign of a zero counts.
    std::string expected;
};

// The importance values given here must be the ones the test stores in the collector for the `d`
// tensor, one for each of the 256 elements of a row; otherwise the expected Q4_K bytes describe
// another conversion.
std::vector<ConversionCase> conversion_cases(const std::vector<float>& q4k_importance) {
    std::vector<ConversionCase> cases;
    const std::vector<float> halves = ramp(128, 0.25f, -16.0f); // exact in F16
    const std::vector<float> wide   = ramp(512, 0.013f, -3.0f);

    cases.push_back({"f16 to f32", {"model.diffusion_model.a.weight", "F16", {2, 64}, raw(to_f16(halves))},
                     GGML_TYPE_F32, raw(halves)});
    // Each row of 64 elements is two Q8_0 blocks of 34 bytes, so the expected string has 2 * 68 =
    // 136 bytes.
    cases.push_back({"f16 to q8_0", {"model.diffusion_model.b.weight", "F16", {2, 64}, raw(to_f16(halves))},
                     GGML_TYPE_Q8_0, quantized(GGML_TYPE_Q8_0, halves, 64, {})});
    cases.push_back({"f16 kept", {"model.diffusion_model.c.weight", "F16", {2, 64}, raw(to_f16(halves))},
                     GGML_TYPE_F16, raw(to_f16(halves))});
    cases.push_back({"f32 to q4_K with importance values",
                     {"model.diffusion_model.d.weight", "F32", {2, 256}, raw(wide)},
                     GGML_TYPE_Q4_K, quantized(GGML_TYPE_Q4_K, wide, 256, q4k_importance)});
    // Same values as the case before, under a name that gets no collector entry. The two together
    // show that importance values are looked up per tensor and not applied to all of them.
    cases.push_back({"f32 to q4_K without importance values",
                     {"model.diffusion_model.e.weight", "F32", {2, 256}, raw(wide)},
                     GGML_TYPE_Q4_K, quantized(GGML_TYPE_Q4_K, wide, 256, {})});

    // Values outside the 32-bit range keep only their low 32 bits and are not clamped: 2^33 + 7
    // becomes 7, -2^40 - 3 becomes -3, and INT64_MAX becomes -1.
    const std::vector<int64_t> longs = {0, -1, 5, (int64_t)1 << 33 | 7, -((int64_t)1 << 40) - 3, INT64_MAX};
    std::vector<int32_t> low;
    for (int64_t v : longs) {
        low.push_back((int32_t)(uint32_t)(uint64_t)v);
    }
    cases.push_back({"i64 to i32", {"model.diffusion_model.f", "I64", {6}, raw(longs)}, GGML_TYPE_I32, raw(low)});

    // Covers rounding (1/3), a value near the top of the float range (3.0e38, still finite) and a
    // negative zero, whose sign bit must survive the narrowing.
    const std::vector<double> doubles = {1.0 / 3.0, -2.5, 1e-30, 65504.0, 3.0e38, -0.0};
    std::vector<float> narrowed;
    for (double v : doubles) {
        narrowed.push_back((float)v);
    }
    cases.push_back({"f64 to f32", {"model.diffusion_model.g", "F64", {6}, raw(doubles)}, GGML_TYPE_F32,
                     raw(narrowed)});
    const std::vector<double> small = {0.5, -1.25, 3.0, 1.0 / 3.0};
    // The reference narrows 1/3 to float first and to half after that, so the converter has to
    // give the same bytes as these two steps.
    cases.push_back({"f64 to f16", {"model.diffusion_model.h", "F64", {4}, raw(small)}, GGML_TYPE_F16,
                     raw(to_f16({0.5f, -1.25f, 3.0f, (float)(1.0 / 3.0)}))});

    // E4M3: 0x38 = 1, 0x40 = 2, 0xB8 = -1, 0x00 = 0. E5M2: 0x3C = 1, 0x40 = 2, 0xC0 = -2, 0x38 = 0.5.
    cases.push_back({"f8_e4m3 to f32", {"model.diffusion_model.i", "F8_E4M3", {4}, std::string("\x38\x40\xB8\x00", 4)},
                     GGML_TYPE_F32, raw(std::vector<float>{1.0f, 2.0f, -1.0f, 0.0f})});
    cases.push_back({"f8_e5m2 to f16", {"model.diffusion_model.j", "F8_E5M2", {4}, std::string("\x3C\x40\xC0\x38", 4)},
                     GGML_TYPE_F16, raw(to_f16({1.0f, 2.0f, -2.0f, 0.5f}))});
    return cases;
}

// Loads the one named record into `t`.
bool load_into(ModelLoader& loader, const std::string& name, ggml_tensor* t, bool use_mmap = false) {
    // The loader gets a pointer to this set, so it has to be a named object that lives until the
    // load has returned.
    const std::set<std::string> names = {name};
    return loader.load_tensors(
        [&](const TensorStorage&, ggml_tensor** out) {
            *out = t;
            // Returning true accepts the record; the refusing callback in the worker test shows
            // that false fails the load.
            return true;
        },
        use_mmap, &names, false);
}

// Files list the outermost extent first and ggml the innermost, so the order is reversed: a stored
// {2, 64} becomes {64, 2}, two rows of 64.
std::vector<int64_t> library_extents(const std::vector<int64_t>& file_shape) {
    return std::vector<int64_t>(file_shape.rbegin(), file_shape.rend());
}

} // namespace

// Every stored form reaches every destination form with the reference bytes:
// read from the file or out of a mapping, into host or back-end memory.
TEST(TensorLoading, ConversionsMatchReferences) {
    const std::string dir = vx_test::temp_dir();
    const std::vector<float> importance = ramp(256, 0.5f, 0.25f);
    const std::vector<ConversionCase> cases = conversion_cases(importance);
    std::vector<StoredTensor> stored;
    for (const ConversionCase& c : cases) {
        stored.push_back(c.stored);
    }
    const std::string path = write_safetensors(dir + "/conv.safetensors", stored);

    // All four combinations start with a new loader and new destinations, so no pass can succeed
    // on bytes left by another.
    for (bool use_mmap : {false, true}) {
        for (bool on_device : {false, true}) {
            SCOPED_TRACE(std::string(use_mmap ? "mmap" : "read") + (on_device ? ", device" : ", host"));
            ModelLoader loader;
            ASSERT_TRUE(loader.init_from_file(path));
            loader.set_n_threads(3);

            IMatrixCollector& collector = get_imatrix_collector();
            // The collector is keyed by the converted name, and the conversion depends on the
            // model version, so the file has to be opened before the key can be built.
            const std::string key       = convert_tensor_name("model.diffusion_model.d.weight", loader.get_vx_version());
            {
                // The lock is held only while the entry is written, so it is free again when the
                // load starts its workers.
                std::lock_guard<std::mutex> lock(collector.lock);
                collector.stats[key].sums = importance;
            }

            // Host tensors are made in both modes. In the device passes they are not load targets
            // but receive the bytes read back for the comparison.
            HostTensors host;
            std::map<std::string, ggml_tensor*> dst;
            for (const ConversionCase& c : cases) {
                dst[c.stored.name] = host.make(c.dst_type, library_extents(c.stored.shape));
            }
            ggml_backend_buffer_t device_buffer = nullptr;
            std::map<std::string, ggml_tensor*> device_dst;
            HostTensors device_ctx;
            if (on_device) {
                for (const ConversionCase& c : cases) {
                    std::vector<int64_t> ne = library_extents(c.stored.shape);
                    // This creates only the description of the tensor; its memory comes from the
                    // buffer allocated for the whole context below.
                    device_dst[c.stored.name] =
                        ggml_new_tensor(device_ctx.ctx(), c.dst_type, (int)ne.size(), ne.data());
                }
                device_buffer = ggml_backend_alloc_ctx_tensors_from_buft(
                    device_ctx.ctx(), ggml_backend_dev_buffer_type(simulated_gpu()));
                ASSERT_NE(device_buffer, nullptr);
                // If the simulated memory counted as host memory, the device passes would only
                // repeat the host passes, so this is checked before loading.
                ASSERT_FALSE(ggml_backend_buffer_is_host(device_buffer));
            }
            auto& targets = on_device ? device_dst : dst;
            // The lookup uses `at`, which only reads the map and therefore suits calls from
            // several workers. A record without a case would throw and not quietly add an empty
            // entry.
            const bool ok = loader.load_tensors(
                [&](const TensorStorage& record, ggml_tensor** out) {
                    *out = targets.at(record.name);
                    return true;
                },
                use_mmap, nullptr, false);
            {
                std::lock_guard<std::mutex> lock(collector.lock);
                // Removed before the result is asserted, because a failed assertion leaves the
                // test at once and the entry would stay in the shared collector for later tests.
                collector.stats.erase(key);
            }
            ASSERT_TRUE(ok);

            for (const ConversionCase& c : cases) {
                SCOPED_TRACE(c.what);
                ggml_tensor* t = dst.at(c.stored.name);
                if (on_device) {
                    // Source and target have the same type and extents, so the byte size of the
                    // host tensor fits both sides of the copy.
                    ggml_backend_tensor_get(device_dst.at(c.stored.name), t->data, 0, ggml_nbytes(t));
                } else {
                    // Only meaningful when the loader itself wrote into host memory; in the device
                    // passes the test's own read-back fills it.
                    EXPECT_TRUE(host.guard_intact(t));
                }
                EXPECT_EQ(bytes_of(t), c.expected);
            }
            if (device_buffer) {
                // The buffer is freed only after the last read-back, since the device tensors
                // point into it.
                ggml_backend_buffer_free(device_buffer);
            }
        }
    }
}

TEST(TensorLoading, ConvertTensorErrorsAndRowConversion) {
    // A source without dequantisation and a target the library cannot produce raise errors.
    std::vector<int8_t> bytes(64, 1);
    std::vector<ggml_fp16_t> half(64);
    try {
        // The last two arguments are the number of rows and the elements per row, here one row of
        // 64.
        convert_tensor(bytes.data(), GGML_TYPE_I8, half.data(), GGML_TYPE_F16, 1, 64);
        // Leaves the test by returning, not by throwing, so the handler below can't swallow this
        // failure. The try block replaces EXPECT_THROW because the exact message is compared.
        FAIL() << "expected a conversion error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "type i8 unsupported for integer quantization: no dequantization available");
    }
    std::vector<float> floats(64, 1.0f);
    std::vector<int32_t> ints(64);
    EXPECT_THROW(convert_tensor(floats.data(), GGML_TYPE_F32, ints.data(), GGML_TYPE_I32, 1, 64), std::runtime_error);
    // Room for 64 elements, two blocks. The call below also passes 4 * 16 = 64 elements, so the
    // total would fit; it is the row length that has to be refused.
    std::vector<char> q(ggml_row_size(GGML_TYPE_Q8_0, 64));
    // Rows of 16 elements cannot hold whole Q8_0 blocks of 32.
    EXPECT_THROW(convert_tensor(floats.data(), GGML_TYPE_F32, q.data(), GGML_TYPE_Q8_0, 4, 16), std::runtime_error);

    // A quantised source is dequantised row run by row run: rows beyond one
    // run convert exactly as ggml does them one by one.
    const int64_t row = 256, rows = 1100; // more rows than one float run holds
    const std::vector<float> values = ramp(row * rows, 1e-4f, -10.0f);
    const std::string q8            = quantized(GGML_TYPE_Q8_0, values, row, {});
    std::vector<float> back(values.size());
    convert_tensor(q8.data(), GGML_TYPE_Q8_0, back.data(), GGML_TYPE_F32, rows, row);
    // The reference quantises the fully widened values in one call. A row lost, repeated or
    // shifted where one run ends and the next begins would make the direct conversion differ from
    // it.
    const std::string expected = quantized(GGML_TYPE_Q4_0, back, row, {});
    std::string q4(expected.size(), '\0');
    convert_tensor(q8.data(), GGML_TYPE_Q8_0, q4.data(), GGML_TYPE_Q4_0, rows, row);
    EXPECT_EQ(q4, expected);
}

// The quantisers that search a grid stop the process on values they cannot
// place; such values are refused with an error instead, for every grid type,
// both when converting directly and when a load converts.
TEST(TensorLoading, GridQuantizersRefuseValuesTheyCannotPlace) {
    const int64_t row = 256, rows = 2;
    const std::vector<float> sane = ramp(row * rows, 0.01f, -2.0f);
    struct Case {
        const char* what;
        float value;       // written into every 7th element, none when 0
        float importance;  // every importance value, none when 0
        const char* message;
    };
    const std::vector<Case> cases = {
        {"nan value", NAN, 0.0f, "values that are not finite cannot be quantized to "},
        {"infinite value", INFINITY, 0.0f, "values that are not finite cannot be quantized to "},
        {"huge value", 1e19f, 0.0f, "values too large to be quantized to "},
        {"large value, large importance", 1e8f, 1e10f, "values too large to be quantized to "},
        {"negative importance", 0.0f, -1.0f, "must be finite and not negative"},
        {"nan importance", 0.0f, NAN, "must be finite and not negative"},
        {"infinite importance", 0.0f, INFINITY, "must be finite and not negative"},
    };
    for (ggml_type type : {GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_S, GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ3_S,
                           GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_M}) {
        SCOPED_TRACE(ggml_type_name(type));
        std::string out(ggml_row_size(type, row) * rows, '\0');
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<float> values = sane;
            // NaN compares unequal to zero, so the NaN case does get written, into elements 0, 7,
            // 14 and so on. With a value of 0 the condition fails at once and the sane values stay
            // as they are.
            for (size_t i = 0; c.value != 0.0f && i < values.size(); i += 7) {
                values[i] = c.value;
            }
            // An empty vector means no importance values at all, which differs from a vector of
            // zeros. As above, NaN passes the test against zero and fills the row.
            const std::vector<float> importance =
                c.importance != 0.0f ? std::vector<float>((size_t)row, c.importance) : std::vector<float>();
            try {
                convert_tensor(values.data(), GGML_TYPE_F32, out.data(), type, rows, row, importance);
                FAIL() << "expected a conversion error";
            } catch (const std::runtime_error& e) {
                // Searches for a part of the message because the full text of the value errors
                // goes on with the name of the type, which changes with each pass.
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            // Through a dequantising source as well (the large values become infinities in f16).
            const std::vector<ggml_fp16_t> halves = to_f16(values);
            // Only the kind of error is checked here: 1e19 is finite as a float but infinite as a
            // half, so the message can differ from the direct conversion.
            EXPECT_THROW(convert_tensor(halves.data(), GGML_TYPE_F16, out.data(), type, rows, row, importance),
                         std::runtime_error);
        }
        // Ordinary values and importance values convert as the library does them.
        const std::vector<float> importance = ramp(row, 0.5f, 0.25f);
        convert_tensor(sane.data(), GGML_TYPE_F32, out.data(), type, rows, row, importance);
        // `out` has been through all the failing calls by now. A full match shows that the
        // successful call rewrote the whole of it and that the earlier refusals left nothing
        // behind that disturbs it.
        EXPECT_EQ(out, quantized(type, sane, row, importance));
    }

    // A load that converts such a tensor fails with a log line; the process goes on.
    const std::string dir = vx_test::temp_dir();
    std::vector<float> broken = sane;
    // One bad element among 512 is enough to refuse the whole tensor.
    broken[3]                 = NAN;
    const std::string path    = write_safetensors(dir + "/nan.safetensors", {{"w", "F32", {rows, row}, raw(broken)}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    HostTensors host;
    // The extents are in ggml order, the reverse of the {rows, row} shape written to the file.
    ggml_tensor* t = host.make(GGML_TYPE_IQ3_S, {row, rows});
    // Capturing starts after the file was opened, so the count below covers only lines of the
    // load.
    vx_test::LogCapture log;
    EXPECT_FALSE(load_into(loader, "w", t));
    EXPECT_EQ(log.count("loading tensor 'w' failed: values that are not finite cannot be quantized to iq3_s"), 1u);
    EXPECT_TRUE(host.guard_intact(t));
}

// The grid quantisers search neighbour tables that the library builds the
// first time a process quantises to such a type. The bytes they give for a
// fixed input (rows of different scales with a few outliers, uneven
// importance values) are pinned as FNV-1a hashes taken with the tables as
// first published, so any change in how the tables are built shows here.
TEST(TensorLoading, GridQuantizersGiveThePinnedBytes) {
    const int64_t row = 256, rows = 64;
    // A small generator of its own keeps the input the same on each run. The unsigned state wraps
    // modulo 2^32, which the recurrence relies on.
    uint32_t state    = 12345;
    auto unit         = [&state] {
        state = state * 1664525u + 1013904223u;
        // Dropping 8 bits leaves 24, which a float holds exactly; dividing by 2^24 gives a value
        // from 0 up to but not including 1.
        return (float)(state >> 8) / 16777216.0f;
    };
    std::vector<float> values((size_t)(row * rows)), importance((size_t)row);
    for (int64_t r = 0; r < rows; r++) {
        // Drawn once per row, before its elements. The draws share one state, so adding, removing
        // or moving a call changes every later value and with it the pinned hashes.
        const float scale = 0.01f + 2.0f * unit();
        for (int64_t i = 0; i < row; i++) {
            // The sum of three draws less 1.5 lies between about -1.5 and 1.5 and gathers around
            // zero. In the next statement about one element in fifty is made four times as large,
            // as an outlier.
            const float centred       = unit() + unit() + unit() - 1.5f;
            values[(size_t)(r * row + i)] = scale * centred * (unit() < 0.02f ? 4.0f : 1.0f);
        }
    }
    for (float& w : importance) {
        // The product of two draws favours small weights, and the 0.05 keeps each one above zero;
        // the weights range from 0.05 to about 4.05.
        w = 0.05f + unit() * unit() * 4.0f;
    }
    const std::vector<std::pair<ggml_type, uint64_t>> pinned = {
        {GGML_TYPE_IQ2_XXS, 0xc6de598bf6dae090ull}, {GGML_TYPE_IQ2_XS, 0x6b8160efbd619038ull},
        {GGML_TYPE_IQ2_S, 0xf99c4d47b87ecb2bull},   {GGML_TYPE_IQ3_XXS, 0xa7febbf1df989889ull},
        {GGML_TYPE_IQ3_S, 0x2eda898d19db2b8full},   {GGML_TYPE_IQ1_S, 0x8a09a747a3667c55ull},
        {GGML_TYPE_IQ1_M, 0xbd499a2fdf4b26beull},
    };
    for (const auto& [type, hash] : pinned) {
        SCOPED_TRACE(ggml_type_name(type));
        std::string out(ggml_row_size(type, row) * rows, '\0');
        convert_tensor(values.data(), GGML_TYPE_F32, out.data(), type, rows, row, importance);
        uint64_t h = 1469598103934665603ull;
        // Read as unsigned so that bytes from 0x80 up are not sign-extended, which would flip the
        // upper bits of the 64-bit hash.
        for (unsigned char c : out) {
            h = (h ^ c) * 1099511628211ull;
        }
        EXPECT_EQ(h, hash);
    }
}

namespace {

// A zip archive with one entry per payload (the second one deflated).
std::string write_stored_zip(const std::string& path, const std::vector<std::string>& entries) {
    int error  = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(zip, nullptr);
    for (size_t i = 0; i < entries.size(); i++) {
        // The last argument 0 leaves the data with the caller, and libzip reads it only when the
        // archive is closed. `entries` must therefore stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(zip, entries[i].data(), entries[i].size(), 0);
        const zip_int64_t index =
            zip_file_add(zip, ("archive/data/" + std::to_string(i)).c_str(), source, ZIP_FL_OVERWRITE);
        EXPECT_GE(index, 0);
        // Set per entry after adding it, as the index is known only then. Entry 1 is the one that
        // the zip test reads in parts, so it is deflated.
        zip_set_file_compression(zip, (zip_uint64_t)index, i == 1 ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // Nothing is written to disk before this call, so its result decides whether the archive
    // exists.
    EXPECT_EQ(zip_close(zip), 0);
    return path;
}

// The extent is passed as an array of one element, hence the address of `n`. The offset counts
// bytes within the uncompressed entry, not within the archive.
TensorStorage zip_record(const std::string& name, ggml_type type, int64_t n, int entry, uint64_t offset) {
    TensorStorage record(name, type, &n, 1, 0, offset);
    record.index_in_zip = entry;
    return record;
}

} // namespace

// Zip checkpoints are read entry by entry: a whole entry straight into the
// destination, a part of a larger (compressed) entry through the entry buffer,
// and an entry too small for its tensor fails the load.
TEST(TensorLoading, ZipEntries) {
    const std::string dir       = vx_test::temp_dir();
    const std::vector<float> a  = ramp(16, 1.0f, 0.0f);
    const std::vector<float> bc = ramp(48, -0.5f, 3.0f);
    const std::string path      = write_stored_zip(dir + "/ckpt.zip", {raw(a), raw(bc), std::string(8, '\0')});

    ModelLoader loader;
    // The archive holds bare data entries and no description of tensors, so the paths and records
    // are filled in by hand in place of opening it with init_from_file.
    loader.file_paths = {path};
    // Entry 1 has 48 * 4 = 192 bytes: `b` takes bytes 0 to 63 and `c` 32 halves from byte 64. `d`
    // needs 16 bytes from offset 4, so it would end at 20 in an entry of 8.
    for (const TensorStorage& r : {zip_record("a", GGML_TYPE_F32, 16, 0, 0), zip_record("b", GGML_TYPE_F32, 16, 1, 0),
                                   zip_record("c", GGML_TYPE_F16, 32, 1, 64), zip_record("d", GGML_TYPE_F32, 4, 2, 4)}) {
        loader.tensor_storage_map.insert({r.name, r});
    }

    HostTensors host;
    std::map<std::string, ggml_tensor*> dst = {{"a", host.make(GGML_TYPE_F32, {16})},
                                               {"b", host.make(GGML_TYPE_F16, {16})},
                                               {"c", host.make(GGML_TYPE_F32, {32})},
                                               {"d", host.make(GGML_TYPE_F32, {4})}};
    // Leaves out `d`, whose failure would fail the whole load.
    const std::set<std::string> good = {"a", "b", "c"};
    auto on_tensor                   = [&](const TensorStorage& record, ggml_tensor** out) {
        *out = dst.at(record.name);
        return true;
    };
    loader.set_n_threads(4); // a zip file is still read by one worker
    ASSERT_TRUE(loader.load_tensors(on_tensor, true, &good, false));

    EXPECT_EQ(values_of<float>(dst["a"]), a);
    EXPECT_EQ(bytes_of(dst["b"]), raw(to_f16(std::vector<float>(bc.begin(), bc.begin() + 16))));
    // c: bytes 64..127 of entry 1 read as 32 halves, widened.
    std::vector<float> c_expected(32);
    // The temporary string from `raw` lives until the end of this statement, so the pointer into
    // it stays valid during the call.
    ggml_fp16_to_fp32_row((const ggml_fp16_t*)(raw(bc).data() + 64), c_expected.data(), 32);
    EXPECT_EQ(values_of<float>(dst["c"]), c_expected);

    vx_test::LogCapture log;
    const std::set<std::string> short_entry = {"d"};
    EXPECT_FALSE(loader.load_tensors(on_tensor, false, &short_entry, false));
    EXPECT_EQ(log.count("tensor 'd' exceeds its zip storage entry"), 1u);
}

// The sources are checked before and after loading: a file changed while its
// tensors were read fails the load.
TEST(TensorLoading, SourceChangedDuringLoadFails) {
    const std::string dir = vx_test::temp_dir();
    std::vector<StoredTensor> stored;
    for (int i = 0; i < 6; i++) {
        stored.push_back({"t" + std::to_string(i), "F32", {8}, raw(ramp(8, 1.0f, (float)i))});
    }
    const std::string path = write_safetensors(dir + "/m.safetensors", stored);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));

    HostTensors host;
    std::map<std::string, ggml_tensor*> dst;
    for (const StoredTensor& t : stored) {
        dst[t.name] = host.make(GGML_TYPE_F32, {8});
    }
    std::atomic<bool> touched{false};
    auto on_tensor = [&](const TensorStorage& record, ggml_tensor** out) {
        // `exchange` returns the previous value, so exactly one call moves the file time, even
        // when callbacks run on several workers at once.
        if (!touched.exchange(true)) {
            // Moves the modification time ahead by a fixed step and leaves the contents alone. The
            // change is thus visible whatever the resolution of the file clock, and only the time
            // can give it away.
            fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
        }
        *out = dst.at(record.name);
        return true;
    };
    vx_test::LogCapture log;
    EXPECT_FALSE(loader.load_tensors(on_tensor, true, nullptr, false));
    // Shows that the callback ran, so the load was refused after reading had begun and not by the
    // check before it.
    EXPECT_TRUE(touched);
    EXPECT_EQ(log.count("model source changed; refresh it before execution: '" + path + "'"), 1u);

    // Changed before the load: nothing is read at all.
    touched = true;
    int calls = 0;
    // The loader was not opened again, so the time moved during the first load still counts as a
    // change. The failure must come before the first callback.
    EXPECT_FALSE(loader.load_tensors(
        [&](const TensorStorage&, ggml_tensor**) {
            calls++;
            return true;
        },
        false, nullptr, false));
    EXPECT_EQ(calls, 0);
}

// Whatever goes wrong on a worker (an exception of the callback, a conversion
// error, a refusing callback, a destination without data) fails the load
// with a log line; the process goes on and the loader stays usable.
TEST(TensorLoading, WorkerFailuresFailTheLoad) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = write_safetensors(
        dir + "/m.safetensors", {{"f", "F32", {4, 8}, raw(ramp(32, 1.0f, 0.0f))},
                                 {"i8", "I8", {32}, std::string(32, '\x05')},
                                 {"g", "F32", {32}, raw(ramp(32, 2.0f, 0.0f))}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    loader.set_n_threads(2);
    HostTensors host;
    ggml_tensor* f32      = host.make(GGML_TYPE_F32, {8, 4});
    ggml_tensor* half     = host.make(GGML_TYPE_F16, {32});
    ggml_tensor* no_data  = host.make(GGML_TYPE_F32, {32});
    // Keeps type and extents but has no memory, so the loader must test the pointer before it
    // writes.
    no_data->data         = nullptr;

    struct Case {
        const char* what;
        std::string name;
        // Plays the part of the load callback; it can set a destination, refuse or throw.
        std::function<bool(ggml_tensor**)> choose;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"callback throws", "f", [](ggml_tensor**) -> bool { throw std::runtime_error("callback exploded"); },
         "loading tensor 'f' failed: callback exploded"},
        {"no dequantisation", "i8",
         [&](ggml_tensor** out) {
             *out = half;
             return true;
         },
         "type i8 unsupported for integer quantization: no dequantization available"},
        {"callback refuses", "g", [](ggml_tensor**) { return false; }, "process tensor failed: 'g'"},
        {"no data", "g",
         [&](ggml_tensor** out) {
             *out = no_data;
             return true;
         },
         "process tensor data failed: 'g'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        // One record per load means one failure, so the message must be logged exactly once.
        const std::set<std::string> names = {c.name};
        EXPECT_FALSE(loader.load_tensors(
            [&](const TensorStorage&, ggml_tensor** out) { return c.choose(out); }, false, &names, false));
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // Uses the same loader after four failed loads, now with mapping, to show that no failure
    // state stays behind.
    EXPECT_TRUE(load_into(loader, "f", f32, true));
    EXPECT_EQ(values_of<float>(f32), ramp(32, 1.0f, 0.0f));
}

// A destination must take exactly the stored elements in exactly the bytes
// the stored or converted data needs; anything else fails that tensor
// without writing past the destination.
TEST(TensorLoading, DestinationMustMatchTheRecord) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = write_safetensors(dir + "/m.safetensors",
                                               {{"h", "F16", {2, 64}, raw(to_f16(ramp(128, 0.5f, 0.0f)))},
                                                {"odd", "F16", {2, 48}, raw(to_f16(ramp(96, 0.5f, 0.0f)))},
                                                {"d", "F64", {8}, raw(std::vector<double>(8, 1.5))}});
    struct Case {
        const char* what;
        const char* name;
        ggml_type type;
        std::vector<int64_t> ne;
        const char* message;
    };
    // The `odd` case has 96 elements, three whole Q8_0 blocks, and its flat destination could hold
    // them. It is refused because the stored rows of 48 don't divide into blocks of 32.
    const std::vector<Case> cases = {
        {"fewer elements, converting", "h", GGML_TYPE_F32, {64}, "tensor 'h' has 128 elements in its model file but 64"},
        {"more elements, converting", "h", GGML_TYPE_Q8_0, {64, 4}, "tensor 'h' has 128 elements"},
        {"fewer elements, same type", "h", GGML_TYPE_F16, {32, 2}, "tensor 'h' has 128 elements"},
        {"narrowed into too few", "d", GGML_TYPE_F32, {4}, "tensor 'd' has 8 elements"},
        {"rows without whole blocks", "odd", GGML_TYPE_Q8_0, {96}, "tensor 'odd' cannot be converted from f16 to q8_0"},
        {"target not producible", "h", GGML_TYPE_I32, {64, 2}, "tensor 'h' cannot be converted from f16 to i32"},
    };
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostTensors host;
        ggml_tensor* t = host.make(c.type, c.ne);
        // The bytes inside the tensor are compared with this copy and the memory beyond it by the
        // guard, so a refused load must not write in either place.
        const std::string before = bytes_of(t);
        vx_test::LogCapture log;
        EXPECT_FALSE(load_into(loader, c.name, t));
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_EQ(bytes_of(t), before);
        EXPECT_TRUE(host.guard_intact(t));
    }
    // The same element count in another row shape is fine for a plain type.
    HostTensors host;
    ggml_tensor* flat = host.make(GGML_TYPE_F32, {128});
    EXPECT_TRUE(loader.load_tensor(loader.tensor_storage_map["h"], host.make(GGML_TYPE_F32, {64, 2})));
    EXPECT_TRUE(load_into(loader, "h", flat));
    EXPECT_EQ(values_of<float>(flat), ramp(128, 0.5f, 0.0f));
}

// The convenience loaders: one tensor as floats, one record into one tensor,
// and a name-to-tensor map with its exemptions.
TEST(TensorLoading, ConvenienceLoaders) {
    const std::string dir         = vx_test::temp_dir();
    const std::vector<float> cube = ramp(24, 0.5f, -4.0f);
    const std::string path        = write_safetensors(
        dir + "/m.safetensors",
        {{"cube", "F16", {2, 3, 4}, raw(to_f16(cube))}, {"vec", "F32", {5}, raw(ramp(5, 1.0f, 0.0f))},
         {"extra.bias", "F32", {2}, raw(std::vector<float>{1, 2})}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));

    std::vector<float> values;
    // The last argument is the thread count, which stays set on the loader, as the check of
    // `n_threads` shows.
    ASSERT_TRUE(loader.load_float_tensor("cube", values, 2));
    EXPECT_EQ(values, cube);
    EXPECT_EQ(loader.n_threads, 2);
    EXPECT_FALSE(loader.load_float_tensor("missing", values));
    // A failed load empties the vector, so a caller can't take the values of the previous tensor
    // for new ones.
    EXPECT_TRUE(values.empty());

    HostTensors host;
    ggml_tensor* vec = host.make(GGML_TYPE_F32, {5});
    EXPECT_TRUE(loader.load_tensor(loader.tensor_storage_map["vec"], vec));
    EXPECT_EQ(values_of<float>(vec), ramp(5, 1.0f, 0.0f));
    {
        vx_test::LogCapture log;
        TensorStorage stale = loader.tensor_storage_map["vec"];
        // A copy of the record that no longer agrees with the loader's own entry. The loader must
        // compare the two and not read from the shifted offset.
        stale.offset += 4;
        EXPECT_FALSE(loader.load_tensor(stale, vec));
        EXPECT_EQ(log.count("load tensor failed: storage mismatch for 'vec'"), 1u);
        // The record is still stale here, yet the message names the missing destination, so that
        // test comes before the comparison.
        EXPECT_FALSE(loader.load_tensor(stale, nullptr));
        EXPECT_EQ(log.count("load tensor failed: null destination for 'vec'"), 1u);
    }

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        // Works in both directions: matching names in the file are not reported as unknown, and
        // matching names in the map may be missing from the file.
        std::set<std::string> ignored;
        bool ok;
        // Null where no particular line is expected.
        const char* message;
    };
    // `alphas_cumprod` is in neither the file nor the ignored names and the load still succeeds,
    // so the loader exempts that name itself; `model.missing.weight` has no such exemption and
    // fails.
    const std::vector<Case> cases = {
        {"all present, one unknown", {{"cube", {4, 3, 2}}, {"vec", {5}}}, {}, true, "unknown tensor 'extra.bias"},
        {"ignored prefix", {{"cube", {4, 3, 2}}, {"vec", {5}}}, {"extra."}, true, nullptr},
        {"exempt missing", {{"vec", {5}}, {"alphas_cumprod", {1000}}}, {"extra.", "cube"}, true, nullptr},
        {"missing", {{"vec", {5}}, {"model.missing.weight", {3}}}, {"extra.", "cube"}, false,
         "tensor 'model.missing.weight' not in model file"},
        {"wrong shape", {{"vec", {6}}}, {"extra.", "cube"}, false,
         "tensor 'vec' has wrong shape in model file: got [5, 1, 1, 1], expected [6, 1, 1, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New memory for each case, so the final check of `vec` can't pass on values from an
        // earlier one.
        HostTensors tensors;
        std::map<std::string, ggml_tensor*> map;
        for (const auto& [name, ne] : c.tensors) {
            map[name] = tensors.make(GGML_TYPE_F32, ne);
        }
        vx_test::LogCapture log;
        EXPECT_EQ(loader.load_tensors(map, c.ignored, false), c.ok);
        if (c.message) {
            EXPECT_EQ(log.count(c.message), 1u);
        }
        // `extra.bias` is the only stored tensor that a map can leave unmatched without an
        // exemption, and that happens only in the case with no ignored names.
        EXPECT_EQ(log.count("unknown tensor"), c.ignored.empty() ? 1u : 0u);
        if (c.ok) {
            EXPECT_EQ(values_of<float>(map["vec"]), ramp(5, 1.0f, 0.0f));
        }
    }
}

TEST(TensorLoading, ParamsMemSize) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = write_safetensors(dir + "/m.safetensors",
                                               {{"blk.weight", "F32", {4, 64}, raw(ramp(256, 1.0f, 0.0f))},
                                                {"blk.bias", "F32", {64}, raw(ramp(64, 1.0f, 0.0f))},
                                                {"big", "F64", {3}, raw(std::vector<double>(3, 0.0))}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    // Stored sizes (F64 counts at its 4-byte type) with 128 bytes of alignment each.
    EXPECT_EQ(loader.get_params_mem_size(nullptr), 3 * 128u + 1024 + 256 + 12);
    // At q8_0 only the weight with whole blocks per row shrinks.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q8_0), 3 * 128u + 4 * 2 * 34 + 256 + 12);
    // A removed type (no blocks) is no conversion target: stored sizes.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, (ggml_type)4), 3 * 128u + 1024 + 256 + 12);
}
