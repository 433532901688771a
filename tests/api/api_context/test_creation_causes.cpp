// A context that cannot be created says why in its last error: the tiny
// PixArt checkpoint (its only text encoder a T5 with a built-in tokenizer)
// given an external tokenizer fails with the refusal that names PixArt, not
// another family, after the public failure text.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>

#include "support/capture.h"
#include "support/network_override.h"
#include "support/whole_generation.h"
#include "veltrix.h"

namespace creation_causes_test {

vx_test::GenerationSet& kCausePixartSet = vx_test::add_generation_set("cause-pixart", "--vae-channels 128 pixart");

struct OptFree {
    void operator()(vx_opt* o) const { vx_opt_free(o); }
};

TEST(ContextCreationCause, ATokenizerNoEncoderTakesIsRefusedNamingTheLoadedModel) {
    const std::string& dir = kCausePixartSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny PixArt checkpoint could not be written (/usr/bin/python3, numpy)";
    }
    // The set's own T5 tokenizer description in place of the built-in one.
    vx_test::ScopedNetworkOverride t5{
        "pixart", vx::NetworkOverride{std::any(), vx_test::read_file(dir + "/tiny-t5-tokenizer.json")}};
    const std::string model = dir + "/tiny-pixart.safetensors";
    const auto create = [&](const char* tokenizer) {
        std::unique_ptr<vx_opt, OptFree> opt(vx_ctx_opt_create());
        EXPECT_EQ(vx_opt_set_string(opt.get(), "model_path", model.c_str()), VX_STATUS_OK);
        EXPECT_EQ(vx_opt_set_int(opt.get(), "n_threads", vx_test::kComputeThreads), VX_STATUS_OK);
        if (tokenizer != nullptr) {
            EXPECT_EQ(vx_opt_set_string(opt.get(), "tokenizer", tokenizer), VX_STATUS_OK);
        }
        vx_test::LogCapture quiet;
        vx_ctx_t* ctx            = nullptr;
        const vx_status_t status = vx_ctx_create(opt.get(), &ctx);
        const std::string error  = vx_get_last_error();
        vx_ctx_free(ctx);
        return std::make_pair(status, error);
    };

    const auto [status, error] = create((dir + "/tiny-t5-tokenizer.json").c_str());
    EXPECT_EQ(status, VX_STATUS_INIT_FAILED);
    EXPECT_EQ(error, "context creation failed; see log for details: failed to build model runners: tokenizer slot "
                     "'main' does not target an active, supported text encoder; PixArt takes no external tokenizer "
                     "(its tokenizers are built in)");

    // Without the option the same file loads, and a success leaves no error.
    const auto [loaded, none] = create(nullptr);
    EXPECT_EQ(loaded, VX_STATUS_OK) << none;
    EXPECT_EQ(none, "");
}

} // namespace creation_causes_test
