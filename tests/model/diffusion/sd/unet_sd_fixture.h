// The small SD 1.x- and SDXL-shaped UNets of tests/fixtures/unet_sd/generate.py
// (model_channels 32, context 64), their weights filled by the generator's
// value rules from their full names.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/sd/unet.h"
#include "support/fixture_values.h"
#include "support/resident_runner.h"

namespace vx_test {

// Convolution kernels (F16) in ±1/sqrt(fan-in) on a 1/4096 grid, linear
// weights in ±1/sqrt(inputs), vectors in [-1, 1]. The fan-in is the kernel's
// values per output channel (the bias's width), also for kernels over frames,
// whose outermost extent holds inputs × outputs.
inline void fill_unet_sd_params(const std::map<std::string, ggml_tensor*>& tensors) {
    for (const auto& [name, t] : tensors) {
        if (t->type == GGML_TYPE_F16) {
            const auto    bias    = tensors.find(name.substr(0, name.size() - 6) + "bias");
            const int64_t outputs = bias != tensors.end() ? bias->second->ne[0] : t->ne[3];
            const double  a       = 1.0 / std::sqrt(static_cast<double>(ggml_nelements(t) / outputs));
            set_values(t, fixture_values(name, ggml_nelements(t), -a, a, 1.0 / 4096));
        } else if (ggml_n_dims(t) == 2) {
            const double a = 1.0 / std::sqrt(static_cast<double>(t->ne[0]));
            set_values(t, fixture_values(name, ggml_nelements(t), -a, a));
        } else {
            set_values(t, fixture_values(name, ggml_nelements(t), -1.0, 1.0));
        }
    }
}

namespace unet_sd {

// A tensor of `shape` holding the generator's values of `name` in [lo, hi].
inline vx::Tensor<float> input(const std::string& name, vx::TensorShape shape, double lo, double hi) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    return vx::Tensor<float>(shape, fixture_values(name, n, lo, hi));
}

// A reference array of tests/fixtures/unet_sd/refs.bin (read once).
inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/unet_sd/refs.bin");
    return reference_array(arrays, name);
}

} // namespace unet_sd

// A UNet runner for the catalogue, its weights placed on the test back-end (contents undefined).
inline void adopt_unet(ResidentRunner<UNetModelRunner>& resident, const TensorStorageMap& catalogue,
                       VXVersion version = VERSION_SD1) {
    resident.adopt(std::make_unique<UNetModelRunner>(helper_backend(), catalogue, "model.diffusion_model", version,
                                                     resident.manager),
                   helper_backend());
}

struct TinyUNet {
    ResidentRunner<UNetModelRunner> resident;
    UNetModelRunner* runner = nullptr;

    // ip_width > 0: every cross-attention also holds IP-Adapter projections
    // for tokens that wide. VERSION_SDXL: the SDXL layout at the same widths,
    // with a label embedding of a 96-wide y.
    explicit TinyUNet(int64_t ip_width = 0, VXVersion version = VERSION_SD1) {
        const std::string p = "model.diffusion_model.";
        TensorStorageMap catalogue;
        auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne) {
            catalogue[name] = TensorStorage(name, type, ne.data(), static_cast<int>(ne.size()), 0);
        };
        add(p + "input_blocks.0.0.weight", GGML_TYPE_F16, {3, 3, 4, 32});
        add(p + "time_embed.0.weight", GGML_TYPE_F32, {32, 128});
        add(p + "out.2.weight", GGML_TYPE_F16, {3, 3, 32, 4});
        if (version == VERSION_SDXL) {
            add(p + "label_emb.0.0.weight", GGML_TYPE_F32, {96, 128});
            add(p + "input_blocks.4.1.transformer_blocks.0.attn2.to_k.weight", GGML_TYPE_F32, {64, 64});
        } else {
            add(p + "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", GGML_TYPE_F32, {64, 32});
        }
        if (ip_width > 0) {
            // Every cross-attention of the network, found on a network without them.
            UNetModelRunner plain(helper_backend(), catalogue, "model.diffusion_model", VERSION_SD1, nullptr);
            std::map<std::string, ggml_tensor*> names;
            plain.get_param_tensors(names);
            for (const auto& [name, t] : names) {
                const size_t at = name.find("attn2.to_k.weight");
                if (at != std::string::npos) {
                    add(name.substr(0, at) + "attn2.to_k_ip.weight", GGML_TYPE_F32, {ip_width, t->ne[1]});
                    add(name.substr(0, at) + "attn2.to_v_ip.weight", GGML_TYPE_F32, {ip_width, t->ne[1]});
                }
            }
        }
        adopt_unet(resident, catalogue, version);
        runner = resident.runner.get();
        fill_unet_sd_params(resident.tensors);
    }
};

} // namespace vx_test
