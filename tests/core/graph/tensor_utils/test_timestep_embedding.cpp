// Host timestep embeddings against numpy tables, and where they are stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/tensor/timestep_embedding.h"

namespace {

struct EmbeddingCase {
    int                dim = 0, max_period = 0;
    bool               flip = false;
    float              time_factor = 1.0f;
    // The expected values are flat, dim numbers for one timestep after another.
    std::vector<float> timesteps, expected;
};

// Each case takes two lines. The first holds the four settings and then the timesteps up to its
// end; the second holds the expected values. A last line without its partner is dropped.
std::vector<EmbeddingCase> read_cases() {
    std::ifstream file(std::string(VX_TEST_FIXTURES_DIR) + "/timestep_embedding/cases.txt");
    std::vector<EmbeddingCase> cases;
    std::string head, values;
    while (std::getline(file, head) && std::getline(file, values)) {
        EmbeddingCase      c;
        std::istringstream h(head), v(values);
        int                flip = 0;
        h >> c.dim >> c.max_period >> flip >> c.time_factor;
        c.flip = flip != 0;
        // The number of timesteps is not stored; reading stops when the line runs out.
        for (float t; h >> t;) {
            c.timesteps.push_back(t);
        }
        for (float x; v >> x;) {
            c.expected.push_back(x);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(TimestepEmbedding, MatchesNumpyTables) {
    const std::vector<EmbeddingCase> cases = read_cases();
    // A fixture file that cannot be opened yields no cases, and the loop below would then pass
    // without checking anything.
    ASSERT_EQ(cases.size(), 7u);
    for (const EmbeddingCase& c : cases) {
        SCOPED_TRACE("dim " + std::to_string(c.dim) + " flip " + std::to_string(c.flip));
        const std::vector<float> got = timestep_embedding(c.timesteps, c.dim, c.max_period, c.flip, c.time_factor);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], c.expected[i], 2e-6f) << "index " << i;
        }
        // An odd dimension leaves one column over after the sine and cosine halves, and it is
        // filled with exact zeros. For dim 5, row j ends at index 5 * j + 4.
        if (c.dim % 2 == 1) {
            for (size_t j = 0; j < c.timesteps.size(); ++j) {
                EXPECT_EQ(got[j * c.dim + c.dim - 1], 0.0f);
            }
        }
    }
}

TEST(TimestepEmbedding, DegenerateSizes) {
    // With dim 1 both halves are empty, so only the zero column remains, one value for each
    // timestep.
    EXPECT_EQ(timestep_embedding({1.0f, 2.0f}, 1, 10000, true, 1.0f), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(timestep_embedding({}, 8, 10000, true, 1.0f).empty());
    // Without timesteps the total size is 0 whatever the dimension, so even -3 is accepted. With
    // one timestep, -2 is a negative total and throws.
    EXPECT_TRUE(timestep_embedding({}, -3, 10000, true, 1.0f).empty());
    EXPECT_THROW(timestep_embedding({1.0f}, -2, 10000, true, 1.0f), std::length_error);
}

TEST(TimestepEmbedding, StoresIntoHostAndGraphTensors) {
    const std::vector<float> ts    = {0.0f, 1.0f};
    const std::vector<float> table = timestep_embedding(ts, 4, 10000, true, 1.0f);

    // Two timesteps of 4 values make 8, which this tensor already holds, so its flat shape is
    // kept. The next one has 3 elements and is reshaped to {4, 2}, dimension first.
    vx::Tensor<float> same({8});
    set_timestep_embedding(ts, &same, 4);
    EXPECT_EQ(same.shape(), (vx::TensorShape{8}));
    EXPECT_EQ(same.values(), table);
    vx::Tensor<float> other({3});
    set_timestep_embedding(ts, &other, 4);
    EXPECT_EQ(other.shape(), (vx::TensorShape{4, 2}));
    EXPECT_EQ(other.values(), table);
    setenv("GGML_NO_BACKTRACE", "1", 1); // no debugger backtrace in the dying child
    // The cast selects the host overload; a bare nullptr would fit the graph tensor overload as
    // well.
    EXPECT_DEATH(set_timestep_embedding(ts, static_cast<vx::Tensor<float>*>(nullptr), 4), testing::HasSubstr("embedding != nullptr"));

    ggml_context* ctx = ggml_init({1 << 16, nullptr, false});
    ggml_tensor*  t   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    set_timestep_embedding(ts, t, 4);
    EXPECT_EQ(std::vector<float>(static_cast<float*>(t->data), static_cast<float*>(t->data) + 8), table);

    ggml_tensor* made = new_timestep_embedding(ctx, ts, 4);
    EXPECT_EQ(made->type, GGML_TYPE_F32);
    EXPECT_EQ(made->ne[0], 4);
    EXPECT_EQ(made->ne[1], 2);
    EXPECT_EQ(std::vector<float>(static_cast<float*>(made->data), static_cast<float*>(made->data) + 8), table);
    // An empty list keeps the dimension and gives zero rows.
    ggml_tensor* none = new_timestep_embedding(ctx, {}, 6);
    EXPECT_EQ(none->ne[0], 6);
    EXPECT_EQ(none->ne[1], 0);
    // Frees the three graph tensors together, so it has to follow the last read of their data.
    ggml_free(ctx);
}

TEST(TimestepEmbedding, HostTensorResize) {
    vx::Tensor<float> t({2, 2}, {1, 2, 3, 4});
    // Resizing keeps the values in flat order and adds zeros at the end; elements are not moved to
    // keep their old coordinates.
    t.resize({3, 2});
    EXPECT_EQ(t.shape(), (vx::TensorShape{3, 2}));
    EXPECT_EQ(t.values(), (std::vector<float>{1, 2, 3, 4, 0, 0}));
    t.resize({3});
    EXPECT_EQ(t.values(), (std::vector<float>{1, 2, 3}));
    t.resize({4, 0});
    EXPECT_TRUE(t.values().empty());
    EXPECT_EQ(t.shape(), (vx::TensorShape{4, 0}));

    vx::Tensor<float> u({2}, {5, 6});
    // The bad extent is refused before anything changes, so shape and values are intact
    // afterwards.
    EXPECT_THROW(u.resize({2, -1}), std::invalid_argument);
    EXPECT_EQ(u.shape(), (vx::TensorShape{2}));
    EXPECT_EQ(u.values(), (std::vector<float>{5, 6}));
}

} // namespace
