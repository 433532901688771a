// Generation on the tiny SD 1.x checkpoint of scripts/make_tiny_models.py with
// its ControlNet, and with its IP-Adapter and the reduced CLIP vision tower:
// a control image and an IP-Adapter image each change the image, strength 0
// gives the plain image back, control images the pipeline cannot use fail
// the generation with a logged error, and the end of a generation and the
// swapping of the ControlNet give back what the runners held.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/image_pipeline/image_pipeline_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/engine_init.h"
#include "support/tiny_checkpoint.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// The ControlNet, IP-Adapter and CLIP vision files that go with the checkpoint.
class TinyControlFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string control_net;
    inline static std::string ip_adapter;
    inline static std::string clip_vision;

    TinyControlFiles() : TinyModelFiles("tiny_control") {}

    void SetUp() override {
        if (write("sd1-controlnet sd1-ip-adapter clip-vision-h")) {
            control_net = dir() + "/tiny-sd1-controlnet.safetensors";
            ip_adapter  = dir() + "/tiny-sd1-ip-adapter.safetensors";
            clip_vision = dir() + "/tiny-clip-vision-h.safetensors";
        }
    }
};
const auto* const kControlFiles = ::testing::AddGlobalTestEnvironment(new TinyControlFiles);

#define REQUIRE_FILES()                                                                  \
    VX_REQUIRE_TINY_SD1();                                                               \
    if (TinyControlFiles::control_net.empty()) {                                         \
        GTEST_SKIP() << "the tiny ControlNet and IP-Adapter files could not be written"; \
    }

struct Context {
    VeltrixGGML engine;
    bool ok = false;
    explicit Context(bool control_net, bool ip_adapter) {
        vx::ContextConfig config;
        config.model_path = vx_test::TinySd1Files::path.c_str();
        config.n_threads  = vx_test::kComputeThreads;
        config.rng_type   = VX_RNG_CPU;
        if (control_net) {
            config.control_net_path = TinyControlFiles::control_net.c_str();
        }
        if (ip_adapter) {
            config.ip_adapter_path  = TinyControlFiles::ip_adapter.c_str();
            config.clip_vision_path = TinyControlFiles::clip_vision.c_str();
        }
        ok = vx_test::init_engine(engine, config);
    }
};

using Images = image_pipeline_test::Outcome;

// An 8-bit picture whose pixels follow a pattern of the seed.
struct Picture {
    std::vector<uint8_t> pixels;
    vx::Image image;
    Picture(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
        pixels.resize(static_cast<size_t>(width) * height * channels);
        for (size_t i = 0; i < pixels.size(); i++) {
            pixels[i] = static_cast<uint8_t>((i * (7 + seed) + (i / (width * channels)) * 13 * seed) % 251);
        }
        image = {width, height, channels, pixels.data()};
    }
};

void generate(VeltrixGGML& engine, const vx::ImageConfig& config, Images* out) {
    out->ok =
        vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out->images, &out->count, &out->infos);
}

// A generation as the public entry runs it: inside the execution scope,
// which ends the runners when it closes.
bool generate_in_scope(VeltrixGGML& engine, const vx::ImageConfig& config) {
    VeltrixGGML::ExecutionScope scope(&engine);
    if (scope.status() != VX_STATUS_OK) {
        return false;
    }
    Images out;
    generate(engine, config, &out);
    return out.ok;
}

// Bytes of every parameter registered with the context's model manager.
uint64_t registered_bytes(const VeltrixGGML& engine) {
    std::set<ModelComponent> all;
    for (int32_t c = 0; c < static_cast<int32_t>(ModelComponent::Count); ++c) {
        all.insert(static_cast<ModelComponent>(c));
    }
    return EngineInternals::runners(engine).model_manager->registered_params_size(all);
}

// Device memory the runners' sessions hold outside the weights, as the
// model manager counts it.
uint64_t session_bytes(const VeltrixGGML& engine) {
    uint64_t total = 0;
    for (const auto& [key, residency] : EngineInternals::runners(engine).model_manager->runtime_residency) {
        total += residency.bytes;
    }
    return total;
}

// The process's resident set in KiB (0 when it cannot be read), after the
// allocator gave back what it keeps free.
long resident_kib() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    long pages = 0;
    long rss   = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    if (std::fscanf(statm, "%ld %ld", &pages, &rss) != 2) {
        rss = 0;
    }
    std::fclose(statm);
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

vx::ImageConfig request() {
    vx::ImageConfig config = image_pipeline_test::small_request(1);
    config.sample.steps    = 3;
    return config;
}

TEST(TinySd1Control, ControlImageChangesTheImageAndStrengthZeroGivesThePlainOne) {
    REQUIRE_FILES();
    Context context(true, false);
    ASSERT_TRUE(context.ok);
    ASSERT_NE(EngineInternals::runners(context.engine).control_net, nullptr);

    Images plain;
    generate(context.engine, request(), &plain);
    ASSERT_TRUE(plain.ok);

    const Picture edges(64, 64, 3, 1);
    vx::ImageConfig config = request();
    config.control_image   = edges.image;
    Images controlled;
    generate(context.engine, config, &controlled);
    ASSERT_TRUE(controlled.ok);
    EXPECT_NE(controlled.bytes(0), plain.bytes(0));
    EXPECT_FLOAT_EQ(controlled.infos[0].value("control_strength", -1.0f), 0.9f) << controlled.infos[0].dump();

    // The hint of the last run is not reused: the same request gives the same
    // image, another control image another one.
    Images again;
    generate(context.engine, config, &again);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.bytes(0), controlled.bytes(0));
    const Picture other(64, 64, 3, 5);
    config.control_image = other.image;
    Images changed;
    generate(context.engine, config, &changed);
    ASSERT_TRUE(changed.ok);
    EXPECT_NE(changed.bytes(0), controlled.bytes(0));

    config.control_image    = edges.image;
    config.control_strength = 0.0f;
    Images off;
    generate(context.engine, config, &off);
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.bytes(0), plain.bytes(0));

    // A control image of another size is brought to the generation size.
    const Picture wide(96, 40, 3, 1);
    config.control_image    = wide.image;
    config.control_strength = 1.0f;
    Images fitted;
    generate(context.engine, config, &fitted);
    ASSERT_TRUE(fitted.ok);
    EXPECT_EQ(fitted.images[0].width, 64u);
    EXPECT_NE(fitted.bytes(0), plain.bytes(0));
}

TEST(TinySd1Control, ControlImagesThePipelineCannotUseFailWithAnError) {
    REQUIRE_FILES();
    Context context(true, false);
    ASSERT_TRUE(context.ok);
    const Picture two_channels(64, 64, 2, 1);
    Picture empty(64, 64, 3, 1);
    empty.image.width = 0;
    const struct {
        const char* name;
        vx::Image image;
        const char* message;
    } cases[] = {
        {"two channels", two_channels.image, "cannot convert image tensor from 2 to 3 channels"},
        {"no width", empty.image, "image preprocessing: control: invalid input image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::ImageConfig config = request();
        config.control_image   = c.image;
        vx_test::LogCapture log;
        Images out;
        generate(context.engine, config, &out);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.count, 0);
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // The context still generates afterwards.
    Images plain;
    generate(context.engine, request(), &plain);
    EXPECT_TRUE(plain.ok);
}

TEST(TinySd1Control, IpAdapterImageChangesTheImageAndStrengthZeroGivesThePlainOne) {
    REQUIRE_FILES();
    Context context(false, true);
    ASSERT_TRUE(context.ok);
    ASSERT_NE(EngineInternals::runners(context.engine).ip_adapter, nullptr);
    ASSERT_NE(EngineInternals::runners(context.engine).clip_vision, nullptr);
    EXPECT_FALSE(EngineInternals::runners(context.engine).ip_adapter->use_resampler);
    EXPECT_EQ(EngineInternals::runners(context.engine).ip_adapter->num_image_tokens, 4);

    Images plain;
    generate(context.engine, request(), &plain);
    ASSERT_TRUE(plain.ok);

    const Picture face(80, 60, 3, 3);
    vx::ImageConfig config  = request();
    config.ip_adapter_image = face.image;
    Images prompted;
    generate(context.engine, config, &prompted);
    ASSERT_TRUE(prompted.ok);
    EXPECT_NE(prompted.bytes(0), plain.bytes(0));
    EXPECT_EQ(prompted.infos[0].value("ip_adapter_strength", -1.0), 1.0) << prompted.infos[0].dump();
    EXPECT_EQ(EngineInternals::conditioning(context.engine).ipa_cond_tokens.shape(), (vx::TensorShape{768, 4}));

    const Picture other(80, 60, 3, 8);
    config.ip_adapter_image = other.image;
    Images changed;
    generate(context.engine, config, &changed);
    ASSERT_TRUE(changed.ok);
    EXPECT_NE(changed.bytes(0), prompted.bytes(0));

    config.ip_adapter_image    = face.image;
    config.ip_adapter_strength = 0.0f;
    Images off;
    generate(context.engine, config, &off);
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.bytes(0), plain.bytes(0));

    // The next request without an image drops the tokens.
    Images after;
    generate(context.engine, request(), &after);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.bytes(0), plain.bytes(0));
    EXPECT_TRUE(EngineInternals::conditioning(context.engine).ipa_cond_tokens.empty());
}

// Closing the execution scope ends the session of every runner the context
// holds, ControlNet and IP-Adapter included (as a run that keeps its compute
// buffers leaves them): no session is left as an owner of device memory,
// so a LoRA request, which replaces the weight catalogue, is not refused.
TEST(TinySd1Control, ClosingTheScopeEndsEveryRunner) {
    REQUIRE_FILES();
    Context context(true, true);
    ASSERT_TRUE(context.ok);
    VeltrixGGML& engine = context.engine;
    ASSERT_NE(EngineInternals::runners(engine).control_net, nullptr);
    ASSERT_NE(EngineInternals::runners(engine).ip_adapter, nullptr);
    const auto start_sessions = [&] {
        for (GGMLRunner* runner : std::initializer_list<GGMLRunner*>{
                 EngineInternals::runners(engine).control_net.get(), EngineInternals::runners(engine).ip_adapter.get(),
                 EngineInternals::runners(engine).clip_vision.get()}) {
            ASSERT_TRUE(runner->runner_start());
        }
        ASSERT_EQ(EngineInternals::runners(engine).model_manager->runtime_owners.size(), 3u);
    };
    start_sessions();
    {
        VeltrixGGML::ExecutionScope scope(&engine);
        ASSERT_EQ(scope.status(), VX_STATUS_OK);
    }
    EXPECT_TRUE(EngineInternals::runners(engine).model_manager->runtime_owners.empty());
    EXPECT_EQ(session_bytes(engine), 0u);

    start_sessions();
    const vx_lora_t lora{false, 0.5f, vx_test::TinySd1Files::lora_path.c_str()};
    EXPECT_TRUE(engine.apply_loras(&lora, 1));
    EXPECT_TRUE(EngineInternals::runners(engine).model_manager->runtime_owners.empty());
}

// Ten swaps of the ControlNet, each followed by a generation: the registered
// weights go back to the same figure for the same set of runners, and
// nothing is left registered for a runner that is gone.
TEST(TinySd1Control, SwappingTheControlNetKeepsTheRegisteredWeightsFlat) {
    REQUIRE_FILES();
    Context context(false, true);
    ASSERT_TRUE(context.ok);
    VeltrixGGML& engine = context.engine;
    const uint64_t without = registered_bytes(engine);
    const size_t without_states = EngineInternals::runners(engine).model_manager->states.size();
    const Picture edges(64, 64, 3, 1);
    const Picture face(80, 60, 3, 3);

    uint64_t with = 0;
    size_t with_states = 0;
    long rss_after_two = 0;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const bool load = i % 2 == 0;
        ASSERT_TRUE(load ? engine.load_control_net_from_file(TinyControlFiles::control_net)
                         : engine.unload_control_net());
        ASSERT_EQ(EngineInternals::runners(engine).control_net != nullptr, load);
        vx::ImageConfig config  = request();
        config.sample.steps     = 1;
        config.ip_adapter_image = face.image;
        if (load) {
            config.control_image = edges.image;
        }
        ASSERT_TRUE(generate_in_scope(engine, config));
        EXPECT_TRUE(EngineInternals::runners(engine).model_manager->runtime_owners.empty());
        if (!load) {
            EXPECT_EQ(registered_bytes(engine), without);
            EXPECT_EQ(EngineInternals::runners(engine).model_manager->states.size(), without_states);
            EXPECT_EQ(
                EngineInternals::runners(engine).model_manager->registered_params_size({ModelComponent::ControlNet}),
                0u);
        } else if (i == 0) {
            with        = registered_bytes(engine);
            with_states = EngineInternals::runners(engine).model_manager->states.size();
            EXPECT_GT(with, without);
        } else {
            EXPECT_EQ(registered_bytes(engine), with);
            EXPECT_EQ(EngineInternals::runners(engine).model_manager->states.size(), with_states);
        }
        if (i == 1) {
            rss_after_two = resident_kib();
        }
    }
    const long rss_after_ten = resident_kib();
    RecordProperty("rss_kib_after_2_swaps", static_cast<int>(rss_after_two));
    RecordProperty("rss_kib_after_10_swaps", static_cast<int>(rss_after_ten));
    std::printf("resident set after 2 swaps: %ld KiB, after 10: %ld KiB\n", rss_after_two, rss_after_ten);
}

} // namespace
