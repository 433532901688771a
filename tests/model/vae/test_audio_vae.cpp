// What a codec behind the audio autoencoder interface gets without
// overriding it: no encoder and an input rate that follows its output rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/vae/audio_vae.h"

namespace {

// A decode-only codec: decode and the output rate, nothing else.
class DecodeOnlyCodec : public AudioVAERunner {
public:
    DecodeOnlyCodec() : AudioVAERunner(vx_test::helper_backend(), nullptr) {}
    int32_t     rate = 24000;
    std::string get_desc() override { return "decode_only_codec"; }
    void        get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    uint64_t    get_params_mem_size() override { return 0; }
    vx::Tensor<float> decode(int, const vx::Tensor<float>& latent) override {
        return vx::Tensor<float>({latent.numel() * 4, 2, 1, 1});
    }
    int32_t output_sample_rate() const override { return rate; }
};

} // namespace

TEST(AudioVAEInterface, ADecodeOnlyCodecHasNoEncoderAndOneRate) {
    DecodeOnlyCodec codec;
    AudioVAERunner& runner = codec;
    for (const vx::TensorShape& shape : {vx::TensorShape{1600, 1, 2, 1}, vx::TensorShape{7, 1, 1, 1}}) {
        EXPECT_TRUE(runner.encode(2, vx::Tensor<float>(shape)).empty());
    }
    EXPECT_TRUE(runner.encode(2, vx::Tensor<float>()).empty());
    EXPECT_FALSE(runner.decode(2, vx::Tensor<float>({16, 5, 8, 1})).empty());
    for (const int32_t rate : {24000, 44100}) {
        codec.rate = rate;
        EXPECT_EQ(runner.input_sample_rate(), rate);
        EXPECT_EQ(runner.output_sample_rate(), rate);
    }
}
