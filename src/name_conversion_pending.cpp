// Component converters whose naming tables have not landed yet. Each passes
// the name through unchanged, which is right for names already stored in the
// internal scheme. A family's real converter replaces its stand-in here.
#include "name_conversion.h"

std::string convert_diffusers_dit_to_original_sd3(std::string name) { return name; }
std::string convert_diffusers_dit_to_original_pixart(std::string name) { return name; }
std::string convert_hunyuan_video_to_original_flux(std::string name) { return name; }
std::string convert_other_dit_to_original_anima(std::string name) { return name; }
std::string convert_diffusers_dit_to_original_minimax_h3(std::string name) { return name; }
std::string convert_diffusers_dit_to_original_lumina2(std::string name) { return name; }
std::string convert_diffusers_dit_to_original_krea2(std::string name) { return name; }
std::string convert_diffusers_dit_to_original_llada_image(std::string name) { return name; }
std::string convert_ming_image_dit_name(std::string name) { return name; }
std::string convert_diffusers_dit_to_original_flux3(std::string name) { return name; }
std::string convert_moss_image_dit_name(std::string name) { return name; }
std::string convert_fibo2_dit_name(std::string name) { return name; }
