// The diffusion-runner base through a toy family runner whose weights come
// from a tiny GGUF file: results against a host reference, the rank of x,
// the positional table generated once per key, the reference switch,
// request-dependent failures that leave the runner usable, and the engine's
// contracts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/diffusion/diffusion_runner/toy_diffusion_runner.h"
#include "model/diffusion/flux/flux_extra.h"
#include "model/diffusion/wan/wan_extra.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/test_residency_manager.h"

namespace {

using toy::kChannels;
using toy::kHidden;

// Checks a runner's compute() against reference(), which works out the same network in double from
// the same weights. Weights::make() draws the weights, write_gguf() stores them, and GgufFile
// reads them back, first as a catalogue that shapes the runner's parameters and then as data
// copied into them. The weights and the inputs come from two separately seeded engines, so runs
// repeat. The runners share the back-end created here on the first call.
ggml_backend_t cpu_backend() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

// Advances the caller's engine by n draws, so the order of calls decides the values: a draw
// inserted earlier changes all that follow from the same engine.
std::vector<float> random_values(std::mt19937& rng, size_t n, float scale = 1.0f) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& f : v) {
        f = dist(rng);
    }
    return v;
}

// The toy network's weights as stored: what the file holds, and the values
// the stored types give back.
struct Weights {
    // ne is in ggml order, innermost first. A weight is {inputs, outputs}, so in proj_in.weight,
    // {2, 8}, the factor from channel c to hidden unit d is values[d * 2 + c].
    struct Entry {
        ggml_type type;
        std::vector<int64_t> ne;
        std::vector<float> values; // after the round trip through `type`
    };
    // Keyed by the full name with its prefix. The map sorts its keys as the runner's tensors map
    // does, which lets the two name lists be compared directly.
    std::map<std::string, Entry> entries;

    // Takes the name without the prefix; at() throws on an unknown name, where the map's own
    // operator[] would insert an empty entry.
    const std::vector<float>& operator[](const std::string& local) const {
        return entries.at("model.diffusion_model." + local).values;
    }

    static Weights make(uint32_t seed) {
        std::mt19937 rng(seed);
        Weights w;
        auto add = [&](const std::string& local, ggml_type type, std::vector<int64_t> ne, float scale) {
            // A one-dimensional entry counts as one row: {2, 8} gives 16 values, {8} gives 8.
            const size_t n = static_cast<size_t>(ne[0] * (ne.size() > 1 ? ne[1] : 1));
            std::vector<float> values = random_values(rng, n, scale);
            // Rounding here gives reference() the same weights the file holds. Converting them to
            // F16 again in write_gguf() loses nothing more.
            if (type == GGML_TYPE_F16) {
                for (float& v : values) {
                    v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
                }
            }
            w.entries["model.diffusion_model." + local] = {type, std::move(ne), std::move(values)};
        };
        add("proj_in.weight", GGML_TYPE_F32, {kChannels, kHidden}, 0.8f);
        add("proj_in.bias", GGML_TYPE_F32, {kHidden}, 0.3f);
        add("time_in.weight", GGML_TYPE_F32, {1, kHidden}, 0.5f);
        add("time_in.bias", GGML_TYPE_F32, {kHidden}, 0.3f);
        // The one F16 entry: it shows that parameter types follow the catalogue, and it makes
        // load_into() copy a type other than F32.
        add("proj_out.weight", GGML_TYPE_F16, {kHidden, kChannels}, 0.6f);
        add("proj_out.bias", GGML_TYPE_F32, {kChannels}, 0.2f);
        return w;
    }

    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this function but not
    // SetUp(), which therefore checks file.ok() itself.
    void write_gguf(const std::string& path) const {
        // no_alloc is false, so each new tensor has its data inside this 1 MiB context and can be
        // filled at once. The 64 values of the toy network fit easily.
        ggml_context* ctx = ggml_init({1 << 20, nullptr, false});
        gguf_context* gguf = gguf_init_empty();
        gguf_set_val_str(gguf, "general.architecture", "toy");
        for (const auto& [name, e] : entries) {
            ggml_tensor* t = ggml_new_tensor(ctx, e.type, static_cast<int>(e.ne.size()), e.ne.data());
            ggml_set_name(t, name.c_str());
            if (e.type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(e.values.data(), static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
            } else {
                std::memcpy(t->data, e.values.data(), ggml_nbytes(t));
            }
            // Records the tensor's description and data pointer; the bytes are read when the file
            // is written. The name must be set before this call, and ctx must stay alive until
            // after the write.
            gguf_add_tensor(gguf, t);
        }
        // The last argument asks for the tensor data as well as the metadata.
        ASSERT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
        gguf_free(gguf);
        ggml_free(ctx);
    }
};

// A GGUF file opened with its tensor data in memory.
class GgufFile {
public:
    // With no_alloc false and a context pointer given, gguf creates a ggml context in data_ and
    // reads the tensor data into it. Both handles then belong to this object.
    explicit GgufFile(const std::string& path) {
        gguf_ = gguf_init_from_file(path.c_str(), {false, &data_});
    }
    ~GgufFile() {
        gguf_free(gguf_);
        ggml_free(data_);
    }
    bool ok() const { return gguf_ != nullptr && data_ != nullptr; }

    // Describes the tensors by name, type and shape; their data travels separately through
    // load_into(). ggml_n_dims ignores trailing dimensions of 1, but time_in.weight, {1, 8}, keeps
    // both of its dimensions because the 1 comes first.
    TensorStorageMap catalogue() const {
        TensorStorageMap out;
        for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
            const std::string name = gguf_get_tensor_name(gguf_, i);
            const ggml_tensor* t   = ggml_get_tensor(data_, name.c_str());
            out[name]              = TensorStorage(name, t->type, t->ne, ggml_n_dims(t), 0);
        }
        return out;
    }

    // Copies every parameter's data from the file's tensor of the same name.
    void load_into(const std::map<std::string, ggml_tensor*>& params) const {
        // Driven by the runner's parameters: one that the file lacks fails here, while an extra
        // tensor in the file passes unnoticed. The comparison of names in the first test covers
        // that side.
        for (const auto& [name, param] : params) {
            const ggml_tensor* src = ggml_get_tensor(data_, name.c_str());
            ASSERT_NE(src, nullptr) << name;
            // Type and size must agree before the copy, because ggml_backend_tensor_set moves raw
            // bytes and converts nothing.
            ASSERT_EQ(src->type, param->type) << name;
            ASSERT_EQ(ggml_nbytes(src), ggml_nbytes(param)) << name;
            ggml_backend_tensor_set(param, src->data, 0, ggml_nbytes(param));
        }
    }

private:
    gguf_context* gguf_ = nullptr;
    ggml_context* data_ = nullptr;
};

// The toy network on the host, in double. x: [W, H, C, N] (N may be absent).
vx::Tensor<float> reference(const Weights& w, const vx::Tensor<float>& x, const vx::Tensor<float>& t,
                            const std::vector<vx::Tensor<float>>& refs) {
    const int64_t W = x.shape()[0], H = x.shape()[1], C = kChannels, D = kHidden;
    const int64_t N = x.dim() == 4 ? x.shape()[3] : 1;
    // base is the token's position in channel 0, and the next channel lies W * H values further.
    // In a 4 x 3 latent, channel 1 of token 5 is at index 17.
    auto proj_in    = [&](const std::vector<float>& src, int64_t base, int64_t d) {
        double acc = w["proj_in.bias"][d];
        for (int64_t c = 0; c < C; ++c) {
            acc += double(w["proj_in.weight"][d * C + c]) * src[base + c * W * H];
        }
        return acc;
    };
    vx::Tensor<float> out(x.shape());
    for (int64_t n = 0; n < N; ++n) {
        // p is h * W + w, the index of both the token and its column in the positional table: w =
        // 1, h = 2 in a 4 x 3 latent gives p = 9.
        for (int64_t p = 0; p < W * H; ++p) {
            std::vector<double> u(D);
            for (int64_t d = 0; d < D; ++d) {
                // Hidden units go in pairs that share a frequency. For d = 2 and 3, i is 1 and the
                // angle is p * 100^(-2/8), about 0.316 * p; unit 2 takes its sine and unit 3 its
                // cosine.
                const int64_t i    = d / 2;
                const double angle = double(p) * std::pow(double(toy::kTheta), -2.0 * double(i) / double(D));
                u[d] = proj_in(x.values(), n * C * W * H + p, d) + (d % 2 == 0 ? std::sin(angle) : std::cos(angle)) +
                       double(w["time_in.weight"][d]) * t.values()[n] + w["time_in.bias"][d];
                // The index has no batch offset: a reference adds the same amount to every batch
                // item, as the broadcast in ToyNet::forward does.
                for (const auto& r : refs) {
                    u[d] += proj_in(r.values(), p, d);
                }
                // SiLU, written as u times the sigmoid of u.
                u[d] = u[d] / (1.0 + std::exp(-u[d]));
            }
            for (int64_t c = 0; c < C; ++c) {
                double acc = w["proj_out.bias"][c];
                for (int64_t d = 0; d < D; ++d) {
                    acc += double(w["proj_out.weight"][c * D + d]) * u[d];
                }
                // Back to planar order, one W * H plane per channel. The network returns as many
                // channels as it takes, so out can have the shape of x.
                out.values()[n * C * W * H + c * W * H + p] = static_cast<float>(acc);
            }
        }
    }
    return out;
}

// The CPU product with the F16 output weight rounds its input to F16, hence
// the tolerance of a few F16 steps.
void expect_close(const vx::Tensor<float>& actual, const vx::Tensor<float>& expected, const std::string& what) {
    // The shape comes first, since the loop indexes both tensors by the element count of expected.
    ASSERT_EQ(actual.shape(), expected.shape()) << what;
    for (int64_t i = 0; i < expected.numel(); ++i) {
        const float e = expected.values()[i];
        // The bound mixes an absolute and a relative part: 0.002 for an expected 0, 0.008 for an
        // expected 3.
        ASSERT_NEAR(actual.values()[i], e, 2e-3f * (1.0f + std::fabs(e))) << what << ", element " << i;
    }
}

// A toy runner loaded from a tiny GGUF written for the test.
class ToyRunnerTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so generator_calls starts at 0 and the table
    // cache is empty. The runner must exist before load_into(), because its constructor allocates
    // the buffer the data goes to.
    void SetUp() override {
        const std::string path = vx_test::temp_dir() + "/toy.gguf";
        weights_.write_gguf(path);
        GgufFile file(path);
        ASSERT_TRUE(file.ok());
        runner_ = std::make_unique<toy::ToyDiffusionRunner>(cpu_backend(), manager_, file.catalogue());
        file.load_into(runner_->tensors);
    }

    // Also used for timesteps and references. The count is taken before shape is moved from.
    vx::Tensor<float> latent(vx::TensorShape shape) {
        const int64_t n = vx::tensor_numel(shape);
        return vx::Tensor<float>(std::move(shape), random_values(rng_, static_cast<size_t>(n), 2.0f));
    }

    // Stores the addresses of x and t, so both must outlive the returned value; pass named
    // tensors, not temporaries.
    DiffusionParams params(const vx::Tensor<float>& x, const vx::Tensor<float>& t) {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        return p;
    }

    Weights weights_ = Weights::make(7);
    // Declared before runner_ and thus destroyed after it.
    std::shared_ptr<vx_test::TestResidencyManager> manager_ = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<toy::ToyDiffusionRunner> runner_;
    std::mt19937 rng_{11};
};

TEST_F(ToyRunnerTest, WeightsFromTheFileAndTheBaseDefaults) {
    std::vector<std::string> names;
    for (const auto& [name, t] : runner_->tensors) {
        names.push_back(name);
        EXPECT_EQ(t->type, weights_.entries.at(name).type) << name;
    }
    std::vector<std::string> expected;
    for (const auto& [name, e] : weights_.entries) {
        expected.push_back(name);
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(runner_->prefix, "model.diffusion_model");
    EXPECT_EQ(runner_->get_patch_size(), 1);
}

TEST_F(ToyRunnerTest, MatchesTheHostReferenceWithTheRankOfX) {
    struct Case {
        vx::TensorShape x_shape;
        int64_t batch;
    };
    // N = 1 drops the graph output to three dimensions; the result gets the fourth back.
    const std::vector<Case> cases = {{{4, 3, kChannels, 1}, 1}, {{4, 3, kChannels, 2}, 2}, {{5, 2, kChannels}, 1}};
    for (const Case& c : cases) {
        const vx::Tensor<float> x = latent(c.x_shape);
        const vx::Tensor<float> t = latent({c.batch});
        // Made anew for each case, so the lines checked below belong to this compute() call.
        vx_test::LogCapture log;
        const vx::Tensor<float> out = runner_->compute(vx_test::kComputeThreads, params(x, t));
        for (const auto& line : log.lines()) {
            EXPECT_LT(line.level, VX_LOG_WARN) << line.text;
        }
        const std::string what = vx::tensor_shape_to_string(c.x_shape);
        EXPECT_EQ(out.dim(), x.dim()) << what;
        expect_close(out, reference(weights_, x, t, {}), what);
    }
}

TEST_F(ToyRunnerTest, GeneratesItsTableOncePerKey) {
    const vx::Tensor<float> x = latent({4, 3, kChannels, 1});
    const vx::Tensor<float> t = latent({1});
    const vx::Tensor<float> expected = reference(weights_, x, t, {});
    // Ten runs with the same shape and settings share one key, so the generator must run in the
    // first of them alone.
    for (int run = 0; run < 10; ++run) {
        expect_close(runner_->compute(1, params(x, t)), expected, "run " + std::to_string(run));
    }
    EXPECT_EQ(runner_->generator_calls, 1);

    // Another size, a circular setting, and the first size again: each a new
    // key, and with one table kept the first size is generated again.
    const vx::Tensor<float> wide = latent({6, 3, kChannels, 1});
    expect_close(runner_->compute(1, params(wide, t)), reference(weights_, wide, t, {}), "wide");
    EXPECT_EQ(runner_->generator_calls, 2);
    // circular_x is part of the key although pe_table() depends on the number of positions alone.
    // The count rises because the key changed, not the table's contents.
    runner_->circular_x = true;
    runner_->compute(1, params(wide, t));
    EXPECT_EQ(runner_->generator_calls, 3);
    runner_->circular_x = false;
    expect_close(runner_->compute(1, params(x, t)), expected, "first size again");
    EXPECT_EQ(runner_->generator_calls, 4);
    EXPECT_EQ(runner_->pe_cache.entries.at("toy.pe").size(), 1u);
}

TEST_F(ToyRunnerTest, ReferenceLatentsEnterOnlyWhenPassedToTheNetwork) {
    const vx::Tensor<float> x = latent({4, 3, kChannels, 2});
    const vx::Tensor<float> t = latent({2});
    // One reference has three dimensions and the other a fourth of 1; both hold 24 values and pass
    // the runner's check. The batch of 2 makes the broadcast over batch items matter.
    const std::vector<vx::Tensor<float>> refs = {latent({4, 3, kChannels}), latent({4, 3, kChannels, 1})};

    DiffusionParams p = params(x, t);
    const vx::Tensor<float> without = runner_->compute(1, p);
    p.ref_latents                   = &refs;
    p.ref_image_params.pass_to_dit  = false;
    const vx::Tensor<float> switched_off = runner_->compute(1, p);
    // Exact equality, with no tolerance: switched-off references must leave the computation as it
    // was.
    EXPECT_EQ(switched_off.values(), without.values());

    p.ref_image_params.pass_to_dit = true;
    expect_close(runner_->compute(1, p), reference(weights_, x, t, refs), "with references");
}

TEST_F(ToyRunnerTest, AFailedCallReturnsEmptyAndTheNextCallWorks) {
    const vx::Tensor<float> x = latent({4, 3, kChannels, 1});
    const vx::Tensor<float> t = latent({1});
    const vx::Tensor<float> three_channels = latent({4, 3, 3, 1});
    const vx::Tensor<float> two_steps      = latent({2});
    const vx::Tensor<float> wide           = latent({6, 3, kChannels, 1}); // a table not cached yet
    const std::vector<vx::Tensor<float>> odd_refs = {latent({3, 3, kChannels})};

    struct Case {
        const char* what;
        DiffusionParams params;
        bool fail_generator;
        const char* message;
    };
    // pass_to_dit stays at its default here, so this case relies on references being passed on by
    // default.
    DiffusionParams with_odd_refs = params(x, t);
    with_odd_refs.ref_latents     = &odd_refs;
    const std::vector<Case> cases = {
        {"channels", params(three_channels, t), false, "toy expects a [W, H, 2, N] latent, got [4, 3, 3, 1]"},
        {"timesteps", params(x, two_steps), false, "toy expects 1 timesteps, got 2"},
        {"reference size", with_odd_refs, false, "toy reference latent 0 has shape [3, 3, 2]"},
        {"table generator throws", params(wide, t), true, "toy graph submission failed: toy table generator failed"},
    };
    const vx::Tensor<float> expected = reference(weights_, x, t, {});
    for (const Case& c : cases) {
        // The generator runs only when a key is missing from the cache. The good call after the
        // first case has already stored the table for x, so the throwing case needs the wide
        // latent to reach the generator.
        runner_->fail_generator = c.fail_generator;
        vx_test::LogCapture log;
        EXPECT_TRUE(runner_->compute(1, c.params).empty()) << c.what;
        bool logged = false;
        for (const auto& line : log.lines()) {
            logged = logged || (line.level == VX_LOG_ERROR && line.text.find(c.message) != std::string::npos);
        }
        EXPECT_TRUE(logged) << c.what;

        // Cleared first, because the good call may have to generate its table again.
        runner_->fail_generator = false;
        expect_close(runner_->compute(1, params(x, t)), expected, std::string("after ") + c.what);
    }
}

using DiffusionRunnerContractsDeathTest = ToyRunnerTest;

// GoogleTest runs suites whose names end in DeathTest before the others, hence the alias.
// EXPECT_DEATH runs its statement in a child process and matches the child's error output, so the
// runner in this process is untouched.
TEST_F(DiffusionRunnerContractsDeathTest, MissingInputsOrAWrongRecordStopTheProcess) {
    const vx::Tensor<float> x = latent({4, 3, kChannels, 1});
    const vx::Tensor<float> t = latent({1});
    DiffusionParams no_x = params(x, t);
    no_x.x               = nullptr;
    DiffusionParams no_t = params(x, t);
    no_t.timesteps       = nullptr;
    EXPECT_DEATH(runner_->compute(1, no_x), testing::HasSubstr("diffusion_params.x != nullptr"));
    EXPECT_DEATH(runner_->compute(1, no_t), testing::HasSubstr("diffusion_params.timesteps != nullptr"));

    DiffusionParams flux = params(x, t);
    flux.extra           = FluxExtra{};
    // Comparing addresses shows that required_extra returns the record held in the params, not a
    // copy.
    EXPECT_EQ(&DiffusionModelRunner::required_extra<FluxExtra>(flux), flux.get_extra<FluxExtra>());
    EXPECT_DEATH(DiffusionModelRunner::required_extra<WanExtra>(flux), testing::HasSubstr("extra != nullptr"));
}

} // namespace
