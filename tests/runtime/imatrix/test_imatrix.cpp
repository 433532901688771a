// The importance-matrix collector: statistics gathered from matrix products
// computed through a scheduler (numpy reference sums, tests/fixtures/imatrix),
// the file format read back independently, load failures, collected values
// used when quantising on load, and observations that cannot be recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/callbacks.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "runtime/imatrix.h"
#include "support/capture.h"

namespace {

const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/imatrix/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// A single CPU backend is created on first use and shared by every graph, so compute() frees its
// scheduler but not the backend.
ggml_backend_t cpu() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

// Resets the collector and switches collection on for a test's lifetime.
struct Collecting {
    Collecting() {
        // The collector is shared by the whole process. Clearing before switching on keeps sums
        // left by an earlier test out of this one's counts.
        clear();
        vx_enable_imatrix_collection();
    }
    ~Collecting() {
        // Collection goes off before the clear, so nothing can be recorded between the two and
        // reach the next test.
        vx_disable_imatrix_collection();
        clear();
    }
    static void clear() {
        IMatrixCollector& c = get_imatrix_collector();
        c.stats.clear();
        // Stopped names need clearing as well: a weight left there would be passed over without
        // notice when a later test uses the same name.
        c.stopped.clear();
    }
};

// Builds a graph with `build` in a fresh context, computes it through a
// scheduler carrying the installed evaluation callback, and returns the status.
ggml_status compute(const std::function<ggml_tensor*(ggml_context*, std::vector<std::pair<ggml_tensor*, std::vector<char>>>&)>& build) {
    // The last field turns off allocation, so the context holds only tensor and graph
    // descriptions, with room for 64 tensors. The data is placed later by the scheduler.
    ggml_init_params params = {ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    std::vector<std::pair<ggml_tensor*, std::vector<char>>> inputs;
    ggml_tensor* out = build(ctx, inputs);
    ggml_cgraph* gf  = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_t backend     = cpu();
    ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 256, false, false);
    // The callback is read at this moment, so a Collecting object has to exist before compute() is
    // called for its products to be observed.
    ggml_backend_sched_set_eval_callback(sched, vx_get_backend_eval_callback(), vx_get_backend_eval_callback_data());
    // Input bytes can be written only after this, because until the graph is allocated the tensors
    // have no memory behind them.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    for (auto& [t, bytes] : inputs) {
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    // The status is handed back rather than checked here, since some tests expect
    // GGML_STATUS_ABORTED from a collector that refuses an observation.
    const ggml_status status = ggml_backend_sched_graph_compute(sched, gf);
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return status;
}

template <typename T>
std::vector<char> bytes_of(const std::vector<T>& v) {
    std::vector<char> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Creates the tensor but only queues its bytes; compute() copies them in once memory exists.
// Dimensions are in ggml order, row length first, and the queued bytes must not exceed the
// tensor's size.
ggml_tensor* input(ggml_context* ctx, std::vector<std::pair<ggml_tensor*, std::vector<char>>>& inputs, ggml_type type,
                   std::vector<int64_t> ne, std::vector<char> bytes, const char* name = nullptr) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
    // The name is what the collector files a weight under. Activations are left unnamed.
    if (name != nullptr) {
        ggml_set_name(t, name);
    }
    inputs.emplace_back(t, std::move(bytes));
    return t;
}

// A product of the plain fixture's activations [8, 5, 2] with a weight of the given name.
ggml_status plain_product(const char* weight_name, std::vector<float> act = {}) {
    if (act.empty()) {
        act = ref("plain.act");
    }
    return compute([&](ggml_context* ctx, auto& inputs) {
        // A weight of 8 columns and 4 outputs meets 5 x 2 = 10 activation rows of length 8. The
        // recorded sums come from the activations, so the constant 0.5 does not matter.
        ggml_tensor* w = input(ctx, inputs, GGML_TYPE_F32, {8, 4}, bytes_of(std::vector<float>(32, 0.5f)), weight_name);
        ggml_tensor* x = input(ctx, inputs, GGML_TYPE_F32, {8, 5, 2}, bytes_of(act));
        return ggml_mul_mat(ctx, w, x);
    });
}

std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An independent reader of saved files: (name, calls, values) per entry.
struct SavedEntry {
    std::string name;
    int32_t calls;
    std::vector<float> values;
};
// Layout: the entry count, then for each entry the name length, name, calls, value count and
// floats, and one closing integer. The offset must end exactly at the file size, so surplus bytes
// fail too.
std::vector<SavedEntry> read_saved(const std::string& path, int32_t* trailer = nullptr) {
    const std::vector<char> b = file_bytes(path);
    size_t at                 = 0;
    // Copies the four bytes out instead of casting the pointer, because names of any length leave
    // the following integers unaligned.
    auto i32                  = [&] {
        int32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        at += 4;
        return v;
    };
    std::vector<SavedEntry> out;
    const int32_t n = i32();
    for (int32_t i = 0; i < n; i++) {
        SavedEntry e;
        const int32_t len = i32();
        e.name.assign(b.data() + at, (size_t)len);
        at += (size_t)len;
        e.calls             = i32();
        const int32_t count = i32();
        e.values.resize((size_t)count);
        std::memcpy(e.values.data(), b.data() + at, (size_t)count * 4);
        at += (size_t)count * 4;
        out.push_back(e);
    }
    const int32_t last_call = i32();
    if (trailer != nullptr) {
        *trailer = last_call;
    }
    EXPECT_EQ(at, b.size());
    return out;
}

std::string write_bytes(const std::string& path, const std::string& bytes) {
    return loading_test::write_file(path, bytes);
}

// The length is given explicitly because the bytes of small numbers contain zeros, which would end
// a C string. They are in the host's byte order.
std::string le32(int32_t v) { return std::string((const char*)&v, 4); }
// Builds one entry in the layout read_saved walks, without the leading count or the closing
// integer. Name "a" with two values takes 4 + 1 + 4 + 4 + 8 = 21 bytes.
std::string entry(const std::string& name, int32_t calls, const std::vector<float>& values) {
    return le32((int32_t)name.size()) + name + le32(calls) + le32((int32_t)values.size()) +
           std::string((const char*)values.data(), values.size() * 4);
}

} // namespace

// Matrix products of model weights are observed: the sums equal numpy's, a
// second graph doubles them, "#"-decorated names are recorded by their middle
// part, and other weights are never observed.
TEST(IMatrix, CollectsPlainProducts) {
    Collecting on;
    ASSERT_EQ(plain_product("model.diffusion_model.out.weight"), GGML_STATUS_SUCCESS);
    ASSERT_EQ(plain_product("x#model.diffusion_model.out.weight#3"), GGML_STATUS_SUCCESS);
    ASSERT_EQ(plain_product("first_stage_model.decoder.conv.weight"), GGML_STATUS_SUCCESS);
    ASSERT_EQ(plain_product("y#text_encoders.t5xxl.w"), GGML_STATUS_SUCCESS);
    IMatrixCollector& c = get_imatrix_collector();
    // Four products leave two entries: the plain and the decorated form of the first name share
    // one, the first_stage_model weight is ignored, and the text encoder has its own.
    ASSERT_EQ(c.stats.size(), 2u);
    const IMatrixStats& s = c.stats.at("model.diffusion_model.out.weight");
    EXPECT_EQ(s.calls, 2);
    const std::vector<float>& want = ref("plain.sums");
    ASSERT_EQ(s.sums.size(), want.size());
    for (size_t j = 0; j < want.size(); j++) {
        EXPECT_NEAR(s.sums[j], 2.0f * want[j], 1e-4f * want[j]) << j;
        // Counts are rows, not products: 10 rows in each of the two graphs give 20 for every
        // column.
        EXPECT_EQ(s.counts[j], 20);
    }
    EXPECT_EQ(c.stats.at("text_encoders.t5xxl.w").calls, 1);
}

TEST(IMatrix, CollectsExpertProducts) {
    Collecting on;
    const std::vector<float>& ids_f = ref("moe.ids");
    // The fixture holds floats only, so the expert ids are converted to the integer type that
    // ggml_mul_mat_id requires.
    std::vector<int32_t> ids(ids_f.begin(), ids_f.end());
    // Four experts of 3 outputs each, and three groups of two activation rows. The 2 x 3 ids pick
    // one expert per row, six assignments in all.
    ASSERT_EQ(compute([&](ggml_context* ctx, auto& inputs) {
                  ggml_tensor* w = input(ctx, inputs, GGML_TYPE_F32, {8, 3, 4},
                                         bytes_of(std::vector<float>(96, 0.25f)), "blk.0.ffn_up_exps.weight");
                  ggml_tensor* x = input(ctx, inputs, GGML_TYPE_F32, {8, 2, 3}, bytes_of(ref("moe.act")));
                  ggml_tensor* i = input(ctx, inputs, GGML_TYPE_I32, {2, 3}, bytes_of(ids));
                  return ggml_mul_mat_id(ctx, w, x, i);
              }),
              GGML_STATUS_SUCCESS);
    const IMatrixStats& s = get_imatrix_collector().stats.at("blk.0.ffn_up_exps.weight");
    EXPECT_EQ(s.calls, 1);
    const std::vector<float>& want = ref("moe.sums");
    ASSERT_EQ(s.sums.size(), want.size());
    for (size_t j = 0; j < want.size(); j++) {
        // The absolute part of the tolerance keeps the check usable where a sum is 0 or nearly so
        // and a relative bound alone would vanish.
        EXPECT_NEAR(s.sums[j], want[j], 1e-5f + 1e-5f * want[j]) << j;
    }
    EXPECT_EQ(s.counts[0], 1);      // expert 0: one row
    // Each expert owns a block of 8 columns, so expert 2 starts at index 16. Rows are counted per
    // expert, while the single product is one call.
    EXPECT_EQ(s.counts[2 * 8], 3);  // expert 2: three rows
}

// Observations that cannot be recorded stop the computation with an error,
// stop collection for that weight only, and leave the process running.
TEST(IMatrix, UnrecordableObservationsFailTheGraph) {
    Collecting on;
    vx_test::LogCapture log;
    std::vector<float> huge(80, 3e19f); // squares are finite, their sum is not
    EXPECT_EQ(plain_product("model.a.weight", huge), GGML_STATUS_ABORTED);
    EXPECT_EQ(log.count("detected in model.a.weight"), 1u);
    // The name is kept in the stopped set, which is what lets the next product with this weight
    // run through unobserved.
    EXPECT_EQ(get_imatrix_collector().stopped.count("model.a.weight"), 1u);
    // The weight is no longer observed; others still are.
    EXPECT_EQ(plain_product("model.a.weight"), GGML_STATUS_SUCCESS);
    EXPECT_EQ(plain_product("model.b.weight"), GGML_STATUS_SUCCESS);
    EXPECT_EQ(get_imatrix_collector().stats.at("model.b.weight").calls, 1);
    // A second product under the same name with another width.
    EXPECT_EQ(compute([&](ggml_context* ctx, auto& inputs) {
                  // The name model.b.weight already has 8 columns of sums. A weight of 4 columns
                  // cannot be added to them, so the product is aborted instead of mixing the two.
                  ggml_tensor* w = input(ctx, inputs, GGML_TYPE_F32, {4, 2}, bytes_of(std::vector<float>(8, 1.0f)),
                                         "model.b.weight");
                  ggml_tensor* x = input(ctx, inputs, GGML_TYPE_F32, {4, 3}, bytes_of(std::vector<float>(12, 1.0f)));
                  return ggml_mul_mat(ctx, w, x);
              }),
              GGML_STATUS_ABORTED);
    EXPECT_EQ(log.count("inconsistent size for model.b.weight (8 vs 4)"), 1u);
    // Non-finite activations are passed over in a plain product.
    std::vector<float> act = ref("plain.act");
    act[3]                 = NAN;
    EXPECT_EQ(plain_product("model.c.weight", act), GGML_STATUS_SUCCESS);
    // Index 3 is column 3 of the first row. Only that value is left out, so the column counts 9 of
    // the 10 rows and the graph still succeeds.
    EXPECT_EQ(get_imatrix_collector().stats.at("model.c.weight").counts[3], 9);
    // An expert id out of range (the product itself would refuse to compute
    // it, so the node is handed to the collector directly).
    ggml_init_params params = {4 * 1024 * 1024, nullptr, false};
    ggml_context* ctx       = ggml_init(params);
    ggml_tensor* w          = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 4);
    ggml_set_name(w, "blk.1.exps.weight");
    ggml_tensor* x   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 2, 1);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 1);
    // Zeroed activations are finite, which leaves the id 7, with only experts 0 to 3 present, as
    // the one thing to refuse.
    std::memset(x->data, 0, ggml_nbytes(x));
    ((int32_t*)ids->data)[0] = 0;
    ((int32_t*)ids->data)[1] = 7;
    ggml_tensor* node        = ggml_mul_mat_id(ctx, w, x, ids);
    // The collector is called twice for a node: first with true, to ask whether it wants the
    // result, then with false, to hand it over. Wanting the node does not mean accepting it, so
    // only the second call fails.
    EXPECT_TRUE(get_imatrix_collector().collect_imatrix(node, true, nullptr));
    EXPECT_FALSE(get_imatrix_collector().collect_imatrix(node, false, nullptr));
    EXPECT_EQ(log.count("expert id out of range"), 1u);
    EXPECT_FALSE(get_imatrix_collector().collect_imatrix(node, true, nullptr)); // stopped for this weight
    ggml_free(ctx);
}

TEST(IMatrix, SaveAndLoad) {
    Collecting on;
    ASSERT_EQ(plain_product("model.diffusion_model.out.weight"), GGML_STATUS_SUCCESS);
    IMatrixCollector& c = get_imatrix_collector();
    // Three entries that must not be saved: one with 3 of 4 columns counted, hence 75%, one whose
    // counts are all 0, and one without any columns. Only two skip messages are expected for the
    // three.
    c.stats["model.partial"] = IMatrixStats{{1.0f, 2.0f, 3.0f, 4.0f}, {1, 0, 2, 2}, 2};
    c.stats["model.none"]    = IMatrixStats{{0.0f, 0.0f}, {0, 0}, 1};
    c.stats["model.empty"]   = IMatrixStats{};
    const std::string dir    = vx_test::temp_dir();
    {
        vx_test::LogCapture log;
        c.save_imatrix(dir + "/out.dat", 10);
        EXPECT_EQ(log.count("has partial data (75.00%) - skipping"), 1u);
        EXPECT_EQ(log.count("has no data - skipping"), 1u);
        EXPECT_EQ(log.count("storing only 1 out of 4 entries"), 1u);
    }
    int32_t trailer                    = -1;
    // A number passed to save_imatrix is added to the file name as ".at_10". The closing integer
    // in the file is still 0.
    const std::vector<SavedEntry> read = read_saved(dir + "/out.dat.at_10", &trailer);
    EXPECT_EQ(trailer, 0);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, "model.diffusion_model.out.weight");
    EXPECT_EQ(read[0].calls, 1);
    const std::vector<float>& want = ref("plain.sums");
    for (size_t j = 0; j < want.size(); j++) {
        // The file holds sum / count x calls. Here the count is 10 rows and there was 1 call, so a
        // tenth of the sum is stored.
        EXPECT_NEAR(read[0].values[j], want[j] / 10.0f, 1e-5f * want[j]); // mean square x 1 call
    }
    // Without a number the path is used as given. The three unsaved entries are still in memory
    // and are skipped again.
    vx_save_imatrix((dir + "/plain.dat").c_str());
    EXPECT_EQ(read_saved(dir + "/plain.dat").size(), 1u);

    // Loading twice doubles calls and counts; the mean square stays.
    Collecting::clear();
    ASSERT_TRUE(vx_load_imatrix((dir + "/plain.dat").c_str()));
    ASSERT_TRUE(vx_load_imatrix((dir + "/plain.dat").c_str()));
    const IMatrixStats& s = c.stats.at("model.diffusion_model.out.weight");
    EXPECT_EQ(s.calls, 2);
    // Row counts are not stored in the file, so loading uses the calls as counts. Each load adds 1
    // call and one stored value v, which makes 2v / 2 = v after two loads instead of the 20 rows
    // that two products would give.
    EXPECT_EQ(s.counts[0], 2);
    EXPECT_NEAR(s.sums[0] / s.counts[0], want[0] / 10.0f, 1e-5f * want[0]);
}

TEST(IMatrix, LoadFailures) {
    const std::string dir = vx_test::temp_dir();
    IMatrixCollector& c   = get_imatrix_collector();
    const std::string one = entry("a", 2, {1.0f, 2.0f});
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
        size_t entries_left; // after the call, starting from an empty collector
    };
    // Only a failure at a name keeps the entries read before it; the other failures leave the
    // collector empty. Name messages number entries from 1, value and data messages from 0, so
    // "entry 2" and "entry 1" both mean the second.
    const Case cases[] = {
        {"no entries", le32(0), "no data in file", 0},
        {"short count", std::string(2, '\0'), "no data in file", 0},
        {"name cut short", le32(2) + one + le32(10) + "ab", "failed reading name for entry 2 from", 1},
        {"negative name length", le32(2) + one + le32(-1), "failed reading name for entry 2 from", 1},
        {"second entry without values", le32(2) + one + entry("b", 1, {}), "failed reading number of values for entry 1",
         0},
        {"repeated entry of another size", le32(2) + one + entry("a", 1, {1.0f}),
         "inconsistent size for a repeated entry (2 vs 1)", 0},
        {"data cut short", le32(1) + one.substr(0, one.size() - 2), "failed reading data for entry 0", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // This test has no Collecting object, so it empties the shared statistics itself, here and
        // at its end.
        c.stats.clear();
        vx_test::LogCapture log;
        EXPECT_FALSE(c.load_imatrix(write_bytes(dir + "/bad.dat", k.bytes).c_str()));
        EXPECT_EQ(log.count(k.message), 1u);
        EXPECT_EQ(c.stats.size(), k.entries_left);
    }
    vx_test::LogCapture log;
    EXPECT_FALSE(c.load_imatrix((dir + "/missing.dat").c_str()));
    EXPECT_EQ(log.count("failed to open"), 1u);
    // Bytes after the entries are ignored.
    c.stats.clear();
    EXPECT_TRUE(c.load_imatrix(write_bytes(dir + "/ok.dat", le32(1) + one + le32(0) + "tail").c_str()));
    // The entry was written with 2 calls, and that number becomes the count of both its values.
    EXPECT_EQ(c.stats.at("a").counts, (std::vector<int32_t>{2, 2}));
    c.stats.clear();
}

// Collected statistics are the importance values of a quantisation on load.
TEST(IMatrix, CollectedValuesGuideQuantisation) {
    Collecting on;
    const std::string name = "model.diffusion_model.proj.weight";
    // Rows of 256 match the block length of Q4_K. The amplitude grows with the column from 1 to
    // almost 5, so the importance values differ enough to influence the quantiser.
    std::vector<float> act(256 * 3);
    for (size_t i = 0; i < act.size(); i++) {
        act[i] = std::sin(0.37f * (float)i) * (1.0f + (float)(i % 256) / 64.0f);
    }
    ASSERT_EQ(compute([&](ggml_context* ctx, auto& inputs) {
                  ggml_tensor* w = input(ctx, inputs, GGML_TYPE_F32, {256, 2},
                                         bytes_of(std::vector<float>(512, 0.1f)), name.c_str());
                  ggml_tensor* x = input(ctx, inputs, GGML_TYPE_F32, {256, 3}, bytes_of(act));
                  return ggml_mul_mat(ctx, w, x);
              }),
              GGML_STATUS_SUCCESS);
    // Taken under the same name that the tensor has in the file below, since the name is what
    // links the statistics to the loaded weight.
    const std::vector<float> importance = get_imatrix_collector().stats.at(name).sums;

    std::vector<float> weights(256 * 4);
    for (size_t i = 0; i < weights.size(); i++) {
        weights[i] = std::cos(0.11f * (float)i) * 0.05f;
    }
    const std::string dir  = vx_test::temp_dir();
    // The shape is written outermost first, 4 x 256, the reverse of the {256, 4} that ggml uses
    // for the same data.
    const std::string path = loading_test::write_safetensors(
        dir + "/w.safetensors", {{name, "F32", {4, 256}, loading_test::raw(weights)}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    loading_test::HostTensors host;
    // The file holds F32 and the destination is Q4_K, which makes the loader quantise while it
    // loads.
    ggml_tensor* dst = host.make(GGML_TYPE_Q4_K, {256, 4});
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage&, ggml_tensor** out) {
            *out = dst;
            return true;
        },
        false, nullptr, false));
    std::vector<char> want(ggml_row_size(GGML_TYPE_Q4_K, 256) * 4);
    // Quantising the same weights directly with the collected sums gives the bytes the loader has
    // to match exactly.
    ggml_quantize_chunk(GGML_TYPE_Q4_K, weights.data(), want.data(), 0, 4, 256, importance.data());
    EXPECT_EQ(std::memcmp(dst->data, want.data(), want.size()), 0);
    std::vector<char> plain(want.size());
    // The control: without importance values the bytes must differ, or the match above would also
    // hold for a loader that ignored the statistics.
    ggml_quantize_chunk(GGML_TYPE_Q4_K, weights.data(), plain.data(), 0, 4, 256, nullptr);
    EXPECT_NE(std::memcmp(plain.data(), want.data(), want.size()), 0); // the values made a difference
}
