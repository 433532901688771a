// Speech-encoder layout detection.
#include "model/audio/wav2vec2_config.h"

#include "core/log.h"

namespace Wav2Vec2 {

Wav2Vec2Config Wav2Vec2Config::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                   const std::string& prefix) {
    Wav2Vec2Config c;
    auto marker = tensor_storage_map.find(prefix + "encoder.layer_norm.bias");
    if (marker == tensor_storage_map.end()) {
        LOG_WARN("wav2vec2: %sencoder.layer_norm.bias not found, using large defaults", prefix.c_str());
        return c;
    }
    // The bias is a vector, so its length is the encoder width.
    c.embed_dim = marker->second.ne[0];
    // Only a width of 768 switches the other fields. 1024 already matches the defaults, and any
    // other width, say 512, is reset to 1024 so that it agrees with the large layout's heads and
    // layers. conv_dim stays at its default throughout.
    if (c.embed_dim == 768) {
        c.num_heads         = 12;
        c.num_layers        = 12;
        c.feat_extract_norm = "group";
        c.conv_bias         = false;
        c.pre_norm          = false;
    } else if (c.embed_dim != 1024) {
        LOG_WARN("wav2vec2: unsupported embed_dim %lld, using large defaults", (long long)c.embed_dim);
        c.embed_dim = 1024;
    }
    return c;
}

} // namespace Wav2Vec2
