// The token table: its type chosen from the catalogue, int8 tables with
// their scale and rotation, the refusals of inconsistent int8 tables, the
// operation reported for weight placement, and the gathered rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/cpu/reference.h"
#include "model/common/ggml_block/block_fixture.h"

namespace {

using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// An int8 table entry with its scale of `n_scales` elements; group 0: no rotation.
void int8_entries(BlockParams& p, int64_t dim, int64_t rows, int64_t n_scales, int32_t group) {
    // Writes a consistent pair of entries under the fixed name "tok", which is also the prefix the
    // tests pass to init. Cases that need an inconsistent table change one field afterwards.
    TensorStorage& e     = p.add("tok.weight", GGML_TYPE_I8, {dim, rows});
    e.int8_tensorwise    = true;
    // The flag and the group size are separate fields, kept in step here; one of the refusal cases
    // sets the flag alone.
    e.convrot            = group != 0;
    e.convrot_group_size = group;
    p.add("tok.weight_scale", GGML_TYPE_F32, {n_scales});
}

TEST(EmbeddingInit, TableTypeFollowsTheGatherableTypes) {
    struct Case {
        const char* what;
        int64_t     dim;
        ggml_type   stored, target; // GGML_TYPE_COUNT as stored: no entry
        ggml_type   want;
    };
    // The row length is chosen to suit the block size: 64 is two q8_0 blocks and 256 is one block
    // of the K types. The q8_K table therefore falls back to F32 because of its type, while the
    // q4_K table of 96 falls back because 96 % 256 is not 0.
    const Case cases[] = {
        {"absent", 64, GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"f32", 64, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"f16", 64, GGML_TYPE_F16, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"bf16", 64, GGML_TYPE_BF16, GGML_TYPE_COUNT, GGML_TYPE_BF16},
        {"q8_0", 64, GGML_TYPE_Q8_0, GGML_TYPE_COUNT, GGML_TYPE_Q8_0},
        {"q4_K", 256, GGML_TYPE_Q4_K, GGML_TYPE_COUNT, GGML_TYPE_Q4_K},
        {"q6_K", 256, GGML_TYPE_Q6_K, GGML_TYPE_COUNT, GGML_TYPE_Q6_K},
        {"iq4_xs", 256, GGML_TYPE_IQ4_XS, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"q8_K", 256, GGML_TYPE_Q8_K, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"q8_1", 64, GGML_TYPE_Q8_1, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"f8_e4m3", 64, GGML_TYPE_F8_E4M3, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"i8 without the int8 flag", 64, GGML_TYPE_I8, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"i32", 64, GGML_TYPE_I32, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"f64", 64, GGML_TYPE_F64, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"conversion target q8_0", 64, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
        {"conversion target q8_K", 256, GGML_TYPE_F16, GGML_TYPE_Q8_K, GGML_TYPE_F32},
        {"q4_K rows of 96 do not fill its blocks", 96, GGML_TYPE_Q4_K, GGML_TYPE_COUNT, GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        // Leaves the catalogue empty for the absent case, where the table must come out as F32.
        if (c.stored != GGML_TYPE_COUNT) {
            p.add("tok.weight", c.stored, {c.dim, 10}).target_type = c.target;
        }
        // The constructor takes the number of rows first, whereas the tensor's innermost extent is
        // the row length: (10, 64) registers {64, 10}.
        Embedding table(10, c.dim);
        p.init(table, "tok");
        // A table without the int8 flag registers no scale next to it.
        ASSERT_EQ(p.tensors.size(), 1u);
        ggml_tensor* w = p.at("tok.weight");
        EXPECT_EQ(w->type, c.want);
        EXPECT_EQ(vx_test::extents(w), (std::vector<int64_t>{c.dim, 10, 1, 1}));
        EXPECT_FALSE(table.use_int8);
        std::map<ggml_tensor*, ggml_op> ops;
        table.get_param_tensor_ops(ops);
        // Weight placement relies on the reported operation, so the table has to be named under
        // the one that reads it, GET_ROWS. A name the block does not own yields GGML_OP_NONE.
        EXPECT_EQ(ops, (std::map<ggml_tensor*, ggml_op>{{w, GGML_OP_GET_ROWS}}));
        EXPECT_EQ(table.param_usage_op("bias"), GGML_OP_NONE);
    }
}

TEST(EmbeddingInit, Int8TablesKeepTheirScaleAndRotation) {
    struct Case {
        const char* what;
        int64_t     dim, n_scales;
        int32_t     group;
    };
    // The scale holds either one element or one per row. The rotation group must divide the row
    // length: 3072 / 64 = 48 groups. A group of 1 is accepted too and is still reported as the
    // group size.
    for (const Case& c : {Case{"one scale", 64, 1, 0}, Case{"scale per row", 64, 10, 0},
                          Case{"rotation 64 over rows of 3072", 3072, 10, 64}, Case{"rotation 1", 8, 1, 1}}) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        int8_entries(p, c.dim, 10, c.n_scales, c.group);
        Embedding table(10, c.dim);
        p.init(table, "tok");
        EXPECT_TRUE(table.use_int8);
        EXPECT_EQ(table.int8_convrot_group_size, c.group);
        EXPECT_EQ(p.at("tok.weight")->type, GGML_TYPE_I8);
        EXPECT_EQ(p.at("tok.weight_scale")->type, GGML_TYPE_F32);
        EXPECT_EQ(vx_test::extents(p.at("tok.weight_scale")), (std::vector<int64_t>{c.n_scales, 1, 1, 1}));
        std::map<ggml_tensor*, ggml_op> ops;
        table.get_param_tensor_ops(ops);
        // Int8 tables are reported under CUSTOM instead of GET_ROWS, and the scale is listed along
        // with the table, since both are operands of the lookup.
        EXPECT_EQ(ops, (std::map<ggml_tensor*, ggml_op>{{p.at("tok.weight"), GGML_OP_CUSTOM},
                                                         {p.at("tok.weight_scale"), GGML_OP_CUSTOM}}));
    }
}

TEST(EmbeddingInit, InconsistentInt8TablesAreRefusedWithTheFailedCondition) {
    // Shared by three cases that fail different halves of it. 32 divides 3072, so that case fails
    // on the remainder; 64 is an accepted size, but 96 % 64 = 32 fails the division.
    const char* rotation = "remainder == 1 && embedding_dim % int8_convrot_group_size == 0";
    struct Case {
        const char*                       what;
        int64_t                           dim;
        std::function<void(BlockParams&)> entries;
        // The tensor the message must begin with. A wrong scale count is reported against the
        // scale, the other conditions against the table.
        const char*                       tensor;
        const char*                       condition;
    };
    // Each entry breaks one rule of an otherwise consistent table, so the message identifies the
    // check that fired. The group of 1024 divides 4096 and is refused by the upper limit of 256,
    // not by the rotation condition.
    const Case cases[] = {
        {"flag on an f16 table", 64,
         [](BlockParams& p) {
             int8_entries(p, 64, 10, 1, 0);
             // The scale and the int8 flag stay in place, which leaves the type as the only
             // inconsistency.
             p.catalogue["tok.weight"].type = GGML_TYPE_F16;
         },
         "tok.weight", "wtype == GGML_TYPE_I8"},
        {"conversion target on an int8 table", 64,
         [](BlockParams& p) {
             int8_entries(p, 64, 10, 1, 0);
             p.catalogue["tok.weight"].target_type = GGML_TYPE_Q8_0;
         },
         "tok.weight", "wtype == GGML_TYPE_I8"},
        {"no scale", 64,
         [](BlockParams& p) { p.add("tok.weight", GGML_TYPE_I8, {64, 10}).int8_tensorwise = true; },
         "tok.weight", "scale_storage != tensor_storage_map.end()"},
        {"two scales for ten rows", 64, [](BlockParams& p) { int8_entries(p, 64, 10, 2, 0); }, "tok.weight_scale",
         "scale_nelements == 1 || scale_nelements == num_embeddings"},
        {"rotation 32", 3072, [](BlockParams& p) { int8_entries(p, 3072, 10, 1, 32); }, "tok.weight", rotation},
        {"rotation 64 over rows of 96", 96, [](BlockParams& p) { int8_entries(p, 96, 10, 1, 64); }, "tok.weight",
         rotation},
        {"rotation flag with group 0", 64,
         [](BlockParams& p) {
             // Group 0 passes when the flag is clear; setting the flag makes the size count, and 0
             // is not a valid one.
             int8_entries(p, 64, 10, 1, 0);
             p.catalogue["tok.weight"].convrot = true;
         },
         "tok.weight", rotation},
        {"rotation 1024", 4096, [](BlockParams& p) { int8_entries(p, 4096, 10, 1, 1024); }, "tok.weight",
         "int8_convrot_group_size <= 256"},
    };
    for (const Case& c : cases) {
        BlockParams p;
        c.entries(p);
        Embedding table(10, c.dim);
        try {
            // Nothing is written to the tensors in this test; init alone must throw, before any
            // forward pass.
            table.init(p.ctx(), p.catalogue, "tok");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith(std::string(c.tensor) + ":")) << c.what;
            EXPECT_THAT(e.what(), testing::EndsWith(c.condition)) << c.what;
        }
    }
}

TEST(EmbeddingForward, GathersRowsOfEveryTableForm) {
    constexpr int64_t DIM = 64, ROWS = 10;
    // Covers the first and last rows, 0 and 9, an id that occurs twice, and an order that is not
    // ascending.
    const std::vector<int32_t> ids = {3, 0, 9, 3, 7, 1}; // (T 3, B 2)
    // The entries run before init and the fill after it, because the fill writes into tensors that
    // init creates.
    struct Form {
        const char*                                                       what;
        std::function<void(BlockParams&)>                                 entries;
        // Sets the table and returns its rows as the gather must give them.
        std::function<std::vector<float>(BlockParams&, std::mt19937&)> fill;
    };
    const auto float_form = [&](const char* what, ggml_type type) {
        // The inner lambdas capture by value since they outlive this call inside the returned
        // Form; a reference to type would dangle.
        return Form{what, [=](BlockParams& p) { p.add("tok.weight", type, {DIM, ROWS}); },
                    [=](BlockParams& p, std::mt19937& rng) {
                        auto v = vx_test::random_floats(rng, DIM * ROWS);
                        if (type != GGML_TYPE_F32) {
                            // The expected rows carry the loss of the storage type, so the
                            // comparison tests the gather and not the precision of the format.
                            v = vx_test::round_trip(type, v);
                        }
                        p.set("tok.weight", v);
                        return v;
                    }};
    };
    const auto int8_form = [&](const char* what, int64_t n_scales, int group) {
        return Form{what, [=](BlockParams& p) { int8_entries(p, DIM, ROWS, n_scales, group); },
                    [=](BlockParams& p, std::mt19937& rng) {
                        const auto q      = vx_test::random_bytes<int8_t>(rng, DIM * ROWS);
                        const auto scales = vx_test::random_floats(rng, n_scales, 0.01f, 0.1f);
                        // The int8 values go in as raw bytes, while their scales are set as
                        // floats.
                        p.set_raw("tok.weight", q);
                        p.set("tok.weight_scale", scales);
                        std::vector<float> v(DIM * ROWS);
                        for (int64_t r = 0; r < ROWS; ++r) {
                            for (int64_t i = 0; i < DIM; ++i) {
                                // With one scale the index stays 0 for all rows; otherwise row r
                                // uses scales[r].
                                v[r * DIM + i] = q[r * DIM + i] * scales[n_scales == 1 ? 0 : r];
                            }
                            // The test on group sits in the loop condition because a group of 0
                            // would never advance off. With rows of 64 and a group of 16, the
                            // rotation runs at offsets 0, 16, 32 and 48.
                            for (int64_t off = 0; group >= 2 && off < DIM; off += group) {
                                vx_ref::rotate(v.data() + r * DIM + off, group);
                            }
                        }
                        return v;
                    }};
    };
    // One generator serves all forms in turn, so adding or reordering forms changes the data that
    // later ones receive, though a given list repeats exactly.
    std::mt19937 rng(31);
    for (const Form& form : {float_form("f32", GGML_TYPE_F32), float_form("f16", GGML_TYPE_F16),
                             float_form("q8_0", GGML_TYPE_Q8_0), int8_form("int8, one scale", 1, 0),
                             int8_form("int8, scale per row, rotation 16", ROWS, 16)}) {
        SCOPED_TRACE(form.what);
        BlockParams p;
        form.entries(p);
        Embedding table(ROWS, DIM);
        p.init(table, "tok");
        const auto   rows = form.fill(p, rng);
        HelperGraph  g(vx_test::helper_backend());
        ggml_tensor* y = table.forward(&g.rc, g.typed(GGML_TYPE_I32, ids, 3, 2));
        // The ids' shape (3, 2) follows the row length in the output: one row of 64 per id.
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{DIM, 3, 2, 1}));
        std::vector<float> want;
        for (int32_t id : ids) {
            // Rows lie back to back, so id 9 covers elements 576 to 639, the end of the 640.
            // Appending in id order matches the layout of the gathered tensor.
            want.insert(want.end(), rows.begin() + id * DIM, rows.begin() + (id + 1) * DIM);
        }
        EXPECT_TRUE(near(g.run(y), want, 1e-6, 1e-5));
    }
}

} // namespace
