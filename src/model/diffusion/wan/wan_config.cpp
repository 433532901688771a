// Detection of the Wan configuration from the tensor catalogue, and the
// widths of the released model sizes.

#include "model/diffusion/wan/wan_config.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/log.h"

namespace WAN {

namespace {

// One more than the index that follows `marker` in `name`
// ("blocks.7.ffn.0.weight" -> 8); 0 when no digits follow.
int32_t count_after(const std::string& name, size_t at, const std::string& marker) {
    const char*     digits = name.c_str() + at + marker.size();
    char*           stop   = nullptr;
    const long long index  = std::strtoll(digits, &stop, 10);
    // The index has to end at a dot or at the end of the name, so "blocks.12x" yields 0, which
    // leaves the callers' running maximum unchanged.
    if (stop == digits || index < 0 || (*stop != '.' && *stop != '\0')) {
        return 0;
    }
    // Clamping to INT32_MAX - 1 before adding one keeps the sum inside int32_t, even for an index
    // so long that strtoll saturates.
    return static_cast<int32_t>(std::min<long long>(index, INT32_MAX - 1)) + 1;
}

} // namespace

WanConfig WanConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    WanConfig c;
    // The struct's default of 32 would win every std::max below, so counting starts from 0. If no
    // block names are found it stays 0, which apply_model_size rejects.
    c.num_layers = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // This test must precede the one for "blocks.", because "vace_blocks.3" contains that text
        // too and would otherwise raise the main-block count.
        size_t at = name.find("vace_blocks.");
        if (at != std::string::npos) {
            c.vace_layers = std::max(c.vace_layers, count_after(name, at, "vace_blocks."));
            continue;
        }
        at = name.find("blocks.");
        if (at != std::string::npos) {
            c.num_layers = std::max(c.num_layers, count_after(name, at, "blocks."));
            continue;
        }
        if (name.find("img_emb") != std::string::npos) {
            c.model_type = "i2v";
        }
        if (name.find("audio_injector") != std::string::npos || name.find("casual_audio_encoder") != std::string::npos) {
            c.model_type             = "s2v";
            // The position in this list matters as well as the value: the Wan constructor turns it
            // into the injector index, so main block 27 uses injector entry 7. The highest entry,
            // 39, fits a 40-block model.
            c.audio_injection_layers = {0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39};
        }
        if (name.find("img_emb.emb_pos") != std::string::npos) {
            // Such a name also contains "img_emb", so a first-last-frame checkpoint has been
            // marked "i2v" above as well. The row count is fixed here and not read from the
            // tensor's shape.
            c.flf_pos_embed_tokens = 514;
        }
    }
    return c;
}

const char* wan_variant_name(WanVariant variant) {
    switch (variant) {
        case WanVariant::T2V_1_3B:
            return "Wan2.1-T2V-1.3B";
        case WanVariant::I2V_1_3B:
            return "Wan2.1-I2V-1.3B";
        case WanVariant::VACE_1_3B:
            return "Wan2.1-VACE-1.3B";
        case WanVariant::T2V_14B:
            return "Wan2.x-T2V-14B";
        case WanVariant::I2V_14B:
            return "Wan2.1-I2V-14B";
        case WanVariant::FLF2V_14B:
            return "Wan2.1-FLF2V-14B";
        case WanVariant::VACE_14B:
            return "Wan2.x-VACE-14B";
        case WanVariant::Wan22_I2V_14B:
            return "Wan2.2-I2V-14B";
        case WanVariant::Wan22_TI2V_5B:
            return "Wan2.2-TI2V-5B";
        case WanVariant::Wan22_S2V_14B:
            return "Wan2.2-S2V-14B";
        case WanVariant::Unsized:
            // There is no default label, so a compiler that checks enum switches can report a
            // variant added without a name.
            break;
    }
    return "wan";
}

VideoInputs wan_video_inputs(WanVariant variant) {
    switch (variant) {
        case WanVariant::I2V_1_3B:
        case WanVariant::I2V_14B:
            return VideoInputs::ClipImageConcat;
        case WanVariant::FLF2V_14B:
            return VideoInputs::ClipFirstLastFrame;
        case WanVariant::Wan22_I2V_14B:
            return VideoInputs::ImageConcat;
        case WanVariant::Wan22_TI2V_5B:
            return VideoInputs::FirstLatentFrame;
        case WanVariant::VACE_1_3B:
        case WanVariant::VACE_14B:
            return VideoInputs::ControlVideo;
        case WanVariant::Wan22_S2V_14B:
            return VideoInputs::Speech;
        case WanVariant::Unsized:
        case WanVariant::T2V_1_3B:
        case WanVariant::T2V_14B:
            break;
    }
    return VideoInputs::TextOnly;
}

// Works from the block count first, then from the version and the detected parts. The order of the
// tests decides the variant, since one checkpoint can satisfy several of them. When the count is
// not supported, it throws before changing the config.
std::string apply_model_size(WanConfig& c, VXVersion version) {
    if (c.num_layers == 40) {
        c.in_dim = 16;
        if (version == VERSION_WAN2_2_S2V) {
            c.variant = WanVariant::Wan22_S2V_14B;
        } else if (c.model_type != "t2v" && c.flf_pos_embed_tokens > 0) {
            // Tested ahead of plain image-to-video, because first-last-frame models are "i2v" too
            // and differ only in having position-table rows.
            c.variant = WanVariant::FLF2V_14B;
            c.in_dim  = 36;
        } else if (c.model_type != "t2v") {
            c.variant = WanVariant::I2V_14B;
            c.in_dim  = 36;
        } else if (version == VERSION_WAN2_2_I2V) {
            // Without image-embedding names the detected type stays "t2v", so only the version
            // separates this model from text-to-video. It still needs 36 input channels.
            c.variant = WanVariant::Wan22_I2V_14B;
            c.in_dim  = 36;
        } else if (c.vace_layers > 0) {
            c.variant = WanVariant::VACE_14B;
        } else {
            c.variant = WanVariant::T2V_14B;
        }
        // In each size dim / num_heads is 128 (5120 / 40, 3072 / 24, 1536 / 12), which equals
        // pe_head_dim and the sum of axes_dim, 44 + 42 + 42. Change these together.
        c.dim       = 5120;
        c.ffn_dim   = 13824;
        c.num_heads = 40;
        c.out_dim   = 16;
    } else if (c.num_layers == 30) {
        // Here the version alone decides; control blocks and the detected model type are not
        // consulted.
        if (version == VERSION_WAN2_2_TI2V) {
            c.variant   = WanVariant::Wan22_TI2V_5B;
            c.in_dim    = 48;
            c.dim       = 3072;
            c.ffn_dim   = 14336;
            c.num_heads = 24;
            c.out_dim   = 48;
        } else {
            if (c.vace_layers > 0) {
                c.variant = WanVariant::VACE_1_3B;
                c.in_dim  = 16;
            } else if (c.model_type == "i2v") {
                c.variant = WanVariant::I2V_1_3B;
                c.in_dim  = 36;
            } else {
                c.variant = WanVariant::T2V_1_3B;
                c.in_dim  = 16;
            }
            c.dim       = 1536;
            c.ffn_dim   = 8960;
            c.num_heads = 12;
            c.out_dim   = 16;
        }
    } else {
        throw std::runtime_error(vx_format("invalid num_layers(%d) of wan", c.num_layers));
    }
    c.freq_dim = 256;
    c.eps      = 1e-6f;
    return wan_variant_name(c.variant);
}

std::map<int32_t, int32_t> vace_schedule(int32_t num_layers, int32_t vace_layers) {
    std::map<int32_t, int32_t> map;
    if (vace_layers <= 0) {
        return map;
    }
    // The first test also catches zero main blocks, where 0 % vace_layers would pass and the step
    // would become 0, mapping every control block to main block 0.
    if (vace_layers > num_layers || num_layers % vace_layers != 0) {
        throw std::runtime_error(vx_format("wan: %d VACE blocks cannot follow %d main blocks (the main-block count "
                                           "must be a multiple of the VACE-block count)",
                                           vace_layers, num_layers));
    }
    // With 30 main and 15 control blocks the step is 2, so main blocks 0, 2, ..., 28 take hints 0
    // to 14. With 40 and 8 it is 5, giving 0, 5, ..., 35.
    const int32_t step = num_layers / vace_layers;
    for (int32_t k = 0; k < vace_layers && k * step < num_layers; k++) {
        map[k * step] = k;
    }
    return map;
}

} // namespace WAN
