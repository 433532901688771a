#include "families/wan/tensor_names.h"

namespace WAN {

std::string convert_autoencoder_name(std::string name) {
    return convert_diffusers_to_original_wan_vae(std::move(name), false);
}

std::string convert_nested_autoencoder_name(std::string name) {
    return convert_diffusers_to_original_wan_vae(std::move(name), true);
}

} // namespace WAN
