// The generation parameters record: copies, moves and its command-line table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "common.h"

namespace example_options {

// Names shown in the help of both sampling method options, in this order. get_options joins them
// into the text, so an entry added here appears in both rows without further edits. The option
// callbacks do not look a given name up in this list.
const std::vector<std::string> sample_methods = {
    "euler",        "euler_a",       "heun",     "dpm2",           "dpm++2s_a",     "dpm++2m",        "dpm++2mv2",
    "ipndm",        "ipndm_v",       "lcm",      "ddim_trailing",  "tcd",           "res_multistep",  "res_2s",
    "er_sde",       "euler_cfg_pp",  "euler_a_cfg_pp", "euler_ge", "dpm++2m_sde",   "dpm++2m_sde_bt", "lms",
};

// Names for the --scheduler help. The alias "normal" appears only in the help text of that option,
// so a check against this list alone would refuse a name that the help offers.
const std::vector<std::string> schedulers = {
    "discrete",     "karras", "exponential", "ays",    "gits",   "sgm_uniform", "simple", "smoothstep", "kl_optimal",
    "lcm",          "bong_tangent", "ltx2",  "logit_normal", "flux2", "flux",   "beta",   "llada_image",
};

} // namespace example_options

// The base copy also duplicates the raw char pointers, which at that point still lead into the
// strings of other. The refresh aims them at this object's own strings; without it they would
// dangle once other is destroyed or its text changes.
VXGenerationParams::VXGenerationParams(const VXGenerationParams& other) : VXGenerationFields(other) {
    refresh_text_pointers();
}

// Moving a string may hand over its buffer or, for short text, copy the characters into the new
// object, so a pointer taken before the move cannot be relied on. Both sides are refreshed: this
// one because its strings are new, other because its strings changed while its raw pointers were
// merely copied.
VXGenerationParams::VXGenerationParams(VXGenerationParams&& other) noexcept
    : VXGenerationFields(std::move(other)) {
    refresh_text_pointers();
    other.refresh_text_pointers();
}

// Assignment can reuse or replace the string buffers already held here, and it overwrites the
// pointers with those of other. The refresh must therefore come after the base assignment, not
// before it.
VXGenerationParams& VXGenerationParams::operator=(const VXGenerationParams& other) {
    VXGenerationFields::operator=(other);
    refresh_text_pointers();
    return *this;
}

// Refreshing other matters when the moved-from object is used again: its strings are valid but
// hold unspecified text, and its pointers have to match whatever they hold now.
VXGenerationParams& VXGenerationParams::operator=(VXGenerationParams&& other) noexcept {
    VXGenerationFields::operator=(std::move(other));
    refresh_text_pointers();
    other.refresh_text_pointers();
    return *this;
}

// Recomputes the two C string pointers from the strings that own the text, with null standing for
// an empty string. A pointer holds only until its string is next changed, moved or destroyed. The
// --scm-mask and --extra-tiling-args options write just the strings, so this has to run after
// parsing and before the pointers are read.
void VXGenerationParams::refresh_text_pointers() {
    cache.scm_mask                      = scm_mask.empty() ? nullptr : scm_mask.c_str();
    vae_tiling_params.extra_tiling_args = extra_tiling_args.empty() ? nullptr : extra_tiling_args.c_str();
}

namespace {

// Characters trimmed around each sigma. They are the ones isspace accepts in the C locale, which
// strtof would skip in front of a number anyway.
const char* const kWhitespace = " \t\n\v\f\r";

// The separator goes in front of each name except the first, so none is left at the end: "lcm" and
// "euler" give "lcm, euler". An empty list gives an empty string.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

// Both members point at string literals, which live as long as the program, so an entry owns
// nothing. The list stays text so that presets and typed values go through the same parser.
struct SigmaPreset {
    const char* name;
    const char* list;
};

// Each list falls from 1.0 to a closing 0.0 and holds one value more than it has intervals: the
// entry ending in -4 has five values for four intervals. A name added here must also go into the
// presets string in get_options, which is written out by hand.
const SigmaPreset kSigmaPresets[] = {
    {"qwen-image-2.1-turbo", "1.0,0.978453,0.95418,0.926626,0.89508,0.845148,0.704534,0.414568,0.0"},
    {"r-e3-ravav", "1.0,0.984753,0.967905,0.951688,0.925372,0.881923,0.810083,0.528718,0.0"},
    {"rororuv-a3-vedid",
     "1.0,0.9675236940383911,0.8875485062599182,0.75,0.5327739119529724,0.23200887441635132,0.0"},
    {"hyperflow-h3-flash-4", "1.0,0.962575853,0.755781889,0.312497854,0.0"},
    {"hyperflow-h3-flash-6", "1.0,0.982655942,0.914642572,0.674755692,0.385223746,0.159055337,0.0"},
    {"hyperflow-h3-flash-8", "1.0,0.993909776,0.9842875,0.966063678,0.923076928,0.834942341,0.696852028,0.468753338,0.0"},
};

// A comma-separated sigma list, a bracketed one, or a preset name.
bool parse_sigmas(const std::string& value, const char* option, std::optional<std::vector<float>>& target) {
    // The copy is replaced or trimmed below, while value keeps the user's own text for the last
    // error message.
    std::string text = value;
    for (const SigmaPreset& preset : kSigmaPresets) {
        // The match is exact and happens before brackets are removed, so a preset name inside
        // brackets is not recognised and then fails as a number.
        if (text == preset.name) {
            text = preset.list;
            break;
        }
    }
    // The two brackets are removed independently of each other, so "[1.0,0.0]" and "1.0,0.0" read
    // the same, and so does a list with only one of them.
    if (!text.empty() && text.front() == '[') text.erase(0, 1);
    if (!text.empty() && text.back() == ']') text.pop_back();

    std::vector<float> sigmas;
    std::stringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        const size_t first = piece.find_first_not_of(kWhitespace);
        // Empty and blank pieces are skipped rather than rejected, so "1.0,,0.5," gives two
        // values.
        if (first == std::string::npos) continue;
        // A non-blank character is known to exist, so the search from the back cannot return npos.
        // For " 0.5 " the first is at 1 and the last at 3, which makes a length of 3.
        piece = piece.substr(first, piece.find_last_not_of(kWhitespace) - first + 1);
        char* end   = nullptr;
        // strtof sets errno on a range error but does not clear it on success, so an ERANGE left
        // by an earlier call would reject a good value.
        errno       = 0;
        const float v = std::strtof(piece.c_str(), &end);
        // An end pointer still at the start means that no character could be read as a number.
        if (end == piece.c_str()) {
            EX_LOG_ERROR("error: invalid float value '%s' in %s", piece.c_str(), option);
            return false;
        }
        // For "1e50", which is beyond the float range, strtof returns infinity and sets ERANGE.
        // Without this test the infinity would enter the list.
        if (errno == ERANGE) {
            EX_LOG_ERROR("error: float value '%s' out of range in %s", piece.c_str(), option);
            return false;
        }
        sigmas.push_back(v);
    }
    // Separates a list made only of separators, such as " , ", from an empty one. For "" and "[]"
    // the text is empty by now, so the call succeeds and stores an empty list.
    if (sigmas.empty() && !text.empty()) {
        EX_LOG_ERROR("error: could not parse any sigma values from '%s'", value.c_str());
        return false;
    }
    // The target is written only after the whole text was read, so a failed parse leaves its
    // earlier content in place. After success the optional is engaged even if the list is empty.
    target = std::move(sigmas);
    return true;
}

// "[7,8,9]" or "[7, 8, 9]": integers between brackets, separated by runs of
// commas and blanks.
bool parse_layers(const std::string& value, std::optional<std::vector<int32_t>>& target) {
    // The length is tested first because front and back need at least one character, and because
    // size() - 2 below must not wrap around.
    if (value.size() < 2 || value.front() != '[' || value.back() != ']') {
        return false;
    }
    const std::string inner = value.substr(1, value.size() - 2);
    // The search functions take this as a set of characters, not as a comma followed by a blank,
    // so "7,8", "7 8" and "7 , 8" all split alike.
    const char* const kSeparators = ", ";
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (true) {
        const size_t end = inner.find_first_of(kSeparators, pos);
        // For "7, 8" the first separator is at 1, which gives "7"; the next piece starts at 3, has
        // no separator after it and runs to the end. A leading separator, or nothing between the
        // brackets, gives an empty piece, which std::stoi refuses below.
        pieces.push_back(inner.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        const size_t next = inner.find_first_not_of(kSeparators, end);
        if (next == std::string::npos) break; // a trailing run adds no piece
        pos = next;
    }
    std::vector<int32_t> layers;
    for (const std::string& piece : pieces) {
        try {
            size_t used      = 0;
            const int layer  = std::stoi(piece, &used);
            // std::stoi stops at the first character it cannot use, so "7a" would pass as 7. Here
            // used is 1 and the piece has 2 characters, so the list is rejected.
            if (used != piece.size()) return false;
            layers.push_back(layer);
        } catch (const std::exception&) {
            // std::stoi throws for text without a number and for values outside int. Both become
            // an ordinary failure, and target keeps what it held.
            return false;
        }
    }
    target = std::move(layers);
    return true;
}

// "WxH" or "S" into two fields; the width is stored before the height is read.
template <typename T, typename Convert>
bool parse_size_pair(const std::string& value, std::optional<T>& w, std::optional<T>& h, Convert convert) {
    // convert signals bad text by throwing, as std::stoi and std::stof do. The catch turns that
    // into the false that an option callback has to return.
    try {
        const size_t x = value.find('x');
        if (x == std::string::npos) {
            // The value is converted once, before either field is written, so bad text leaves both
            // as they were. "256" sets width and height to 256.
            const T size = convert(value);
            w            = size;
            h            = size;
        } else {
            // The split is at the first x, so "256x128" gives 256 and 128. If one side is missing,
            // as in "256x", convert gets an empty string, and the std::stoi and std::stof
            // converters used below throw on that.
            w = convert(value.substr(0, x));
            h = convert(value.substr(x + 1));
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool read_whole_file(const std::string& path, std::string& target) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy the bytes as they are, including blanks and line ends that
    // formatted reading would skip. The old text of target is replaced even if the file did not
    // open, which leaves it empty.
    target.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The iterators work on the buffer and do not set the stream's state flags, so this reports
    // whether the file could be opened. An empty file that opens counts as success.
    return !in.fail();
}

// A function row that needs exactly one value.
template <typename Fn>
ManualCallback with_value(Fn fn) {
    // fn is captured by value because the callback runs long after with_value has returned.
    return ManualFunction::make_function([fn](int argc, const char* const* argv, int index) -> int32_t {
        // With argc 5 and the option at index 4 there is no argument after it, and reading index 5
        // would go past the list.
        if (index + 1 >= argc) {
            return -1;
        }
        // A value that the handler refuses gives the same -1 as a missing value, so a handler that
        // wants to explain the reason must print it itself.
        return fn(argv_to_utf8(index + 1, argv)) ? 1 : -1;
    });
}

ManualCallback append_to(std::vector<std::string>* target) {
    // Each use of the option adds one entry, and the order of the calls is kept. Lists that are
    // paired by index, such as --ref-video and --ref-video-audio, depend on that order. The vector
    // must outlive the callback, which holds only its address.
    return with_value([target](const std::string& value) {
        target->push_back(value);
        return true;
    });
}

// Stores the name as given, without comparing it with sample_methods or schedulers. The field is
// optional, so a name that was not given stays distinct from a chosen one.
ManualCallback store_name(std::optional<std::string>* target) {
    return with_value([target](const std::string& value) {
        *target = value;
        return true;
    });
}

} // namespace

// Builds the table that ties each option to its field. The rows and callbacks hold addresses
// inside this object, so the table must not be used after the object is gone, and a table taken
// from one object does not write into a copy of it. A copy needs its own call.
ArgOptions VXGenerationParams::get_options() {
    ArgOptions options;
    // Each row fills one of its two target slots and leaves the other null. Rows that take a list
    // carry its separator, a comma for key=value lists and a semicolon for preprocessing rules,
    // while the rest carry 0.
    options.string_options = {
        {"-p", "--prompt", "the prompt to render", 0, &prompt, nullptr},
        {"-n", "--negative-prompt", "the negative prompt (default: \"\")", 0, &negative_prompt, nullptr},
        {"", "--ad-model", "path to a converted YOLOv8 detection model for ADetailer", 0, &ad_model_path, nullptr},
        {"", "--ad-prompt", "ADetailer prompt; empty inherits the main prompt, supports [PROMPT], [SEP], and [SKIP]", 0,
         &ad_prompt, nullptr},
        {"", "--ad-negative-prompt",
         "ADetailer negative prompt; empty inherits the main negative prompt, supports [PROMPT] and [SEP]", 0,
         &ad_negative_prompt, nullptr},
        {"", "--extra-ad-args",
         "extra ADetailer args, key=value list. Supports input_size, confidence, nms, max_detections, mask_k_largest, "
         "mask_min_ratio, mask_max_ratio, dilate_erode, x_offset, y_offset, mask_mode, merge_masks, invert_mask, "
         "mask_blur, inpaint_padding, inpaint_width, inpaint_height, denoising_strength, steps, cfg_scale, "
         "sample_method, scheduler, sort_by",
         ',', &extra_ad_args, nullptr},
        {"-i", "--init-img", "path to the init image, or a single input image for vid_upscale", 0, &init_image_path,
         nullptr},
        {"", "--end-img", "path to the end image, required by flf2v", 0, &end_image_path, nullptr},
        {"", "--mask", "path to the mask image", 0, &mask_image_path, nullptr},
        {"", "--control-image", "path to control image, control net", 0, &control_image_path, nullptr},
        {"", "--ip-adapter-image", "path to the IP-Adapter reference image", 0, &ip_adapter_image_path, nullptr},
        {"", "--control-video",
         "path to control video frames, It must be a directory path. The video frames inside should be stored as "
         "images in lexicographical (character) order. For example, if the control video path is `frames`, the "
         "directory contain images such as 00.png, 01.png, ... etc.",
         0, &control_video_path, nullptr},
        {"", "--pm-id-images-dir", "path to PHOTOMAKER input id images dir", 0, &pm_id_images_dir, nullptr},
        {"", "--pm-id-embed-path", "path to PHOTOMAKER v2 id embed", 0, &pm_id_embed_path, nullptr},
        {"", "--pulid-id-embedding", "path to PuLID id embedding", 0, &pulid_id_embedding_path, nullptr},
        {"", "--hires-upscaler",
         "highres fix upscaler, Lanczos, Nearest, Latent, Latent (nearest), Latent (nearest-exact), Latent "
         "(antialiased), Latent (bicubic), Latent (bicubic antialiased), or a model name under --hires-upscalers-dir "
         "(default: Latent)",
         0, nullptr, &hires_upscaler},
        {"", "--control-type",
         "kind of the control image, one of [openpose, depth, scribble, canny, normal, segment, tile, repaint]. "
         "Required by an SDXL Control Net Union model (tile and repaint only exist in its ProMax variant), ignored by "
         "any other Control Net. Also accepted: hed, softedge, pidi, ted (scribble); lineart, anime_lineart, mlsd "
         "(canny); seg (segment); inpaint, outpaint (repaint)",
         0, nullptr, &control_type},
        {"", "--extra-sample-args",
         "extra sampler/scheduler/guidance args, key=value list. CFG supports guidance_schedule; APG supports apg_eta, "
         "apg_momentum, apg_norm_threshold, apg_norm_threshold_smoothing; SLG supports slg_uncond; lcm supports "
         "noise_clip_std, noise_scale_start, noise_scale_end; flux supports base_shift, max_shift; ltx2 supports "
         "max_shift, base_shift, stretch, terminal; euler_ge supports gamma; beta scheduler supports alpha, beta; "
         "logit_normal supports mu, std, logsnr_min, logsnr_max, resolution_aware; llada_image supports uniform; lms "
         "supports lms_max_order, lms_shift, lms_divisions; noise-injecting samplers support noise_sampler with value "
         "iid (default except for dpm++2m_sde_bt) or brownian_tree; brownian_tree_rng supports cpu (default), cuda, "
         "std_default or sampler_rng",
         ',', &extra_sample_args, nullptr},
        {"", "--extra-tiling-args",
         "extra VAE tiling args, key=value list. Supported video VAEs accept temporal_tile_frames/temporal_tile_size "
         "(default: 4), temporal_tile_overlap (default: 1); Wan2.2 TI2V 5B accepts temporal_decode_frames (default: "
         "1)",
         ',', &extra_tiling_args, nullptr},
        {"", "--ref-image-args",
         "Key-value list to set up the way the reference images are processed (empty = auto-detect from model "
         "weigths)",
         ',', &ref_image_args, nullptr},
        {"", "--image-preprocess",
         "Image preprocessing rule: target=init|end|mask|control|ref|ip-adapter|id|control-frame,index=N,mode=auto|"
         "none|stretch|crop|crop-resize|fit-pad,filter=auto|nearest|nearest-exact|bilinear|bicubic|lanczos,antialias="
         "auto|true|false,width=W,height=H,anchor=center|top|bottom|left|right,pad_color=#RRGGBB[AA],canny=true|false. "
         "Repeat for multiple rules.",
         ';', &image_preprocess, nullptr},
    };

    // The --high-noise options write into high_noise_sample_params and the plain ones into
    // sample_params. Giving one does not change the other here, so --steps 30 leaves the high
    // noise step count as it was.
    options.int_options = {
        {"-H", "--height", "image height, in pixel space (default: 512)", nullptr, &height},
        {"-W", "--width", "image width, in pixel space (default: 512)", nullptr, &width},
        {"", "--steps", "number of sample steps (default: 20)", nullptr, &sample_params.sample_steps},
        {"", "--high-noise-steps", "(high noise) number of sample steps (default: -1 = auto)", nullptr,
         &high_noise_sample_params.sample_steps},
        {"", "--clip-skip",
         "ignore last layers of CLIP network; 1 ignores none, 2 ignores one layer (default: -1). <= 0 represents "
         "unspecified, will be 1 for SD1.x, 2 for SD2.x",
         nullptr, &clip_skip},
        {"-b", "--batch-count", "batch count", nullptr, &batch_count},
        {"", "--qwen-image-layers",
         "number of Qwen Image Layered layers; latent/output count is layers + 1 (default: 3)", nullptr,
         &qwen_image_layers},
        {"", "--video-frames", "video frames; unset uses the library default", nullptr, &video_frames},
        {"", "--fps", "frames per second of a video (default: 16; 24 for a video upscale)", nullptr, &fps},
        {"", "--timestep-shift",
         "shift timestep for NitroFusion models (default: 0). recommended N for NitroSD-Realism around 250 and 500 for "
         "NitroSD-Vibrant",
         nullptr, &sample_params.shifted_timestep},
        {"", "--upscale-repeats", "Run the ESRGAN upscaler this many times (default: 1)", &upscale_repeats, nullptr},
        {"", "--upscale-tile-size", "tile size for ESRGAN upscaling (default: 128)", nullptr, &upscale_tile_size},
        {"", "--hires-width", "highres fix target width, 0 to use --hires-scale (default: 0)", nullptr,
         &hires_target_width},
        {"", "--hires-height", "highres fix target height, 0 to use --hires-scale (default: 0)", nullptr,
         &hires_target_height},
        {"", "--hires-steps", "highres fix second pass sample steps, 0 to reuse --steps (default: 0)", nullptr,
         &hires_steps},
        {"", "--hires-upscale-tile-size",
         "highres fix upscaler tile size, reserved for model-backed upscalers (default: 128)", nullptr,
         &hires_upscale_tile_size},
    };

    // Shared by --eta and --high-noise-eta so that both describe the same defaults. It is a
    // std::string so that the second row can put its prefix in front with +.
    const std::string noise_multiplier =
        "noise multiplier (default: 0 for ddim_trailing, tcd, res_multistep and res_2s; 1 for euler_a, er_sde, "
        "dpm++2s_a, dpm++2m_sde and dpm++2m_sde_bt)";
    options.float_options = {
        {"", "--cfg-scale", "unconditional guidance scale: (default: 7.0)", nullptr, &sample_params.txt_cfg},
        {"", "--img-cfg-scale",
         "image guidance scale for inpaint or image edit models: (default: same as --cfg-scale)", nullptr,
         &sample_params.img_cfg},
        {"", "--guidance", "distilled guidance scale for models with guidance input (default: 3.5)", nullptr,
         &sample_params.distilled_guidance},
        {"", "--slg-scale",
         "skip layer guidance (SLG) scale, only for DiT models: (default: 0). 0 means disabled, a value of 2.5 is nice "
         "for sd3.5 medium",
         nullptr, &sample_params.slg_scale},
        {"", "--skip-layer-start", "SLG enabling point (default: 0.01)", nullptr, &sample_params.slg_layer_start},
        {"", "--skip-layer-end", "SLG disabling point (default: 0.2)", nullptr, &sample_params.slg_layer_end},
        {"", "--eta", noise_multiplier, nullptr, &sample_params.eta},
        {"", "--flow-shift", "shift value for Flow models like SD3.x or WAN (default: auto)", nullptr,
         &sample_params.flow_shift},
        {"", "--high-noise-cfg-scale", "(high noise) unconditional guidance scale: (default: 7.0)", nullptr,
         &high_noise_sample_params.txt_cfg},
        {"", "--high-noise-img-cfg-scale",
         "(high noise) image guidance scale for inpaint or image edit models (default: same as --cfg-scale)", nullptr,
         &high_noise_sample_params.img_cfg},
        {"", "--high-noise-guidance",
         "(high noise) distilled guidance scale for models with guidance input (default: 3.5)", nullptr,
         &high_noise_sample_params.distilled_guidance},
        {"", "--high-noise-slg-scale", "(high noise) skip layer guidance (SLG) scale, only for DiT models: (default: 0)",
         nullptr, &high_noise_sample_params.slg_scale},
        {"", "--high-noise-skip-layer-start", "(high noise) SLG enabling point (default: 0.01)", nullptr,
         &high_noise_sample_params.slg_layer_start},
        {"", "--high-noise-skip-layer-end", "(high noise) SLG disabling point (default: 0.2)", nullptr,
         &high_noise_sample_params.slg_layer_end},
        {"", "--high-noise-eta", "(high noise) " + noise_multiplier, nullptr, &high_noise_sample_params.eta},
        {"", "--strength", "strength for noising/unnoising (default: 0.75)", nullptr, &strength},
        {"", "--pm-style-strength", "", nullptr, &pm_style_strength},
        {"", "--pulid-id-weight", "strength of PuLID identity injection", nullptr, &pulid_id_weight},
        {"", "--control-strength",
         "strength to apply Control Net (default: 0.9). 1.0 corresponds to full destruction of information in init "
         "image",
         nullptr, &control_strength},
        {"", "--ip-adapter-strength", "strength to apply IP-Adapter (default: 1.0)", nullptr, &ip_adapter_strength},
        {"", "--moe-boundary",
         "timestep boundary for Wan2.2 MoE model. (default: 0.875). Only enabled if `--high-noise-steps` is set to -1",
         nullptr, &moe_boundary},
        {"", "--vace-strength", "wan vace strength", nullptr, &vace_strength},
        {"", "--vae-tile-overlap", "tile overlap for vae tiling, in fraction of tile size (default: 0.5)", nullptr,
         &vae_tiling_params.target_overlap},
        {"", "--hires-scale", "highres fix scale when target size is not set (default: 2.0)", nullptr, &hires_scale},
        {"", "--hires-denoising-strength", "highres fix second pass denoising strength (default: 0.7)", nullptr,
         &hires_denoising_strength},
    };

    // The literal in each row belongs to the meaning of the flag. --disable-image-metadata carries
    // false because its field says whether to embed, while the other rows switch something on and
    // carry true.
    options.bool_options = {
        {"", "--increase-ref-index",
         "automatically increase the indices of references images based on the order they are listed (starting with "
         "1).",
         true, &increase_ref_index, nullptr},
        {"", "--circular", "enable circular padding on both axes for tileable output", true, &circular, nullptr},
        {"", "--circularx", "enable circular padding on x-axis (width) only", true, nullptr, &circular_x},
        {"", "--circulary", "enable circular padding on y-axis (height) only", true, nullptr, &circular_y},
        {"", "--disable-image-metadata", "do not embed generation metadata on image files", false,
         &embed_image_metadata, nullptr},
        {"", "--vae-tiling",
         "process vae encode and decode in spatial tiles to reduce memory usage (default: 256x256 image pixels)", true,
         nullptr, &vae_tiling_params.enabled},
        {"", "--temporal-tiling", "enable temporal tiling for supported video VAE decode", true, nullptr,
         &vae_tiling_params.temporal_tiling},
        {"", "--hires", "enable highres fix", true, nullptr, &hires_enabled},
    };

    // Joined once, ahead of the table, because the sampler names are needed in two help texts.
    const std::string methods  = join(example_options::sample_methods);
    const std::string sched    = join(example_options::schedulers);
    // Kept in step with kSigmaPresets by hand. Parsing uses only that table, so a name missing
    // here would still work but would not show up in the help.
    const std::string presets  = "qwen-image-2.1-turbo, r-e3-ravav, rororuv-a3-vedid, hyperflow-h3-flash-4, "
                                 "hyperflow-h3-flash-6, hyperflow-h3-flash-8.";
    // The lambdas copy this pointer and write through it when the parser calls them, not while the
    // table is being built.
    VXGenerationParams* self   = this;
    options.manual_options = {
        {"-s", "--seed", "RNG seed; unset or a negative value requests a random seed",
         with_value([self](const std::string& value) {
             // A negative number is stored unchanged, and no random seed is drawn at this point.
             self->seed = static_cast<int64_t>(std::stoll(value));
             return true;
         })},
        {"", "--sampling-method",
         "sampling method, one of [" + methods + "], default: euler for Flux/SD3/Wan, euler_a otherwise",
         store_name(&sample_params.sample_method)},
        {"", "--high-noise-sampling-method",
         "(high noise) sampling method, one of [" + methods + "], default: euler for Flux/SD3/Wan, euler_a otherwise",
         store_name(&high_noise_sample_params.sample_method)},
        {"", "--scheduler",
         "denoiser sigma scheduler, one of [" + sched + "], alias: normal=discrete, default: model-specific",
         store_name(&sample_params.scheduler)},
        {"", "--sigmas",
         "custom sigma values for the sampler, comma-separated (e.g., \"14.61,7.8,3.5,0.0\") or preset: " + presets,
         with_value([self](const std::string& value) { return parse_sigmas(value, "--sigmas", self->custom_sigmas); })},
        {"", "--hires-sigmas",
         "custom sigma values for the highres fix second pass, comma-separated (e.g., \"0.85,0.725,0.421875,0.0\") or "
         "preset: " +
             presets,
         with_value([self](const std::string& value) {
             // The option name is passed along only for the error messages, so that a bad value
             // can be traced to --sigmas or --hires-sigmas.
             return parse_sigmas(value, "--hires-sigmas", self->hires_custom_sigmas);
         })},
        {"", "--skip-layers", "layers to skip for SLG steps; unset uses the library default",
         with_value([self](const std::string& value) { return parse_layers(value, self->skip_layers); })},
        {"", "--high-noise-skip-layers", "(high noise) layers to skip for SLG steps; unset uses the library default",
         with_value([self](const std::string& value) { return parse_layers(value, self->high_noise_skip_layers); })},
        {"-r", "--ref-image", "reference image for Flux Kontext or ZoduRuv-U3 Ref2VA (can be used multiple times)",
         append_to(&ref_image_paths)},
        {"", "--ref-video", "ZoduRuv-U3 Ref2VA reference video frame directory at 24 fps (can be used multiple times)",
         append_to(&ref_video_paths)},
        {"", "--ref-video-audio", "WAV soundtrack paired by index with --ref-video (can be used multiple times)",
         append_to(&ref_video_audio_paths)},
        {"", "--ref-audio", "standalone WAV reference for ZoduRuv-U3 Ref2VA (can be used multiple times)",
         append_to(&ref_audio_paths)},
        {"", "--audio", "driving audio track (Wan2.2 S2V; can be used once)", append_to(&ref_audio_paths)},
        {"", "--cache-mode",
         "caching method: 'easycache' (DiT), 'ucache' (UNET), 'dbcache'/'taylorseer'/'cache-dit' (DiT block-level), "
         "'spectrum' (UNET/DiT Chebyshev+Taylor forecasting)",
         with_value([self](const std::string& value) {
             // Stored ahead of the check, so a refused mode is still in the field when the
             // callback returns false.
             self->cache_mode = value;
             // Comparing a std::string with a char pointer compares the text. The match is exact
             // and case-sensitive, so "EasyCache" is refused.
             for (const char* mode : {"easycache", "ucache", "dbcache", "taylorseer", "cache-dit", "spectrum"}) {
                 if (value == mode) return true;
             }
             fprintf(stderr,
                     "error: invalid cache mode '%s', must be 'easycache', 'ucache', 'dbcache', 'taylorseer', "
                     "'cache-dit', or 'spectrum'\n",
                     value.c_str());
             return false;
         })},
        {"", "--cache-option",
         "named cache params (key=value format, comma-separated). easycache/ucache: "
         "threshold=,start=,end=,decay=,relative=,reset=; dbcache/taylorseer/cache-dit: Fn=,Bn=,threshold=,warmup=; "
         "spectrum: w=,m=,lam=,window=,flex=,warmup=,stop=. Examples: \"threshold=0.25\" or \"threshold=1.5,reset=0\"",
         with_value([self](const std::string& value) {
             // Kept as raw text. The keys and numbers are not examined here, so a misspelled key
             // does not fail at this point.
             self->cache_option = value;
             return true;
         })},
        {"", "--scm-mask",
         "SCM steps mask for cache-dit: comma-separated 0/1 (e.g., \"1,1,1,0,0,1,0,0,1,0\") - 1=compute, 0=can cache",
         with_value([self](const std::string& value) {
             // Only the owning string changes here. cache.scm_mask does not follow until
             // refresh_text_pointers runs.
             self->scm_mask = value;
             return true;
         })},
        {"", "--scm-policy", "SCM policy: 'dynamic' (default) or 'static'", with_value([self](const std::string& value) {
             if (value == "dynamic" || value == "static") {
                 // The test above admits just two words, so one comparison decides the flag:
                 // "dynamic" stores true and "static" stores false. Another word leaves the flag
                 // unchanged.
                 self->scm_policy_dynamic = value == "dynamic";
                 return true;
             }
             fprintf(stderr, "error: invalid scm policy '%s', must be 'dynamic' or 'static'\n", value.c_str());
             return false;
         })},
        {"", "--vae-tile-size",
         "tile size for vae encode and decode in image pixels, format [W]x[H] or [S] (default: 256x256; requires "
         "--vae-tiling)",
         with_value([self](const std::string& value) {
             // std::stoi is overloaded and has default arguments, so it cannot be passed by name
             // as the converter; the lambda picks the string version. "256x128" sets a width of
             // 256 and a height of 128.
             return parse_size_pair<int32_t>(value, self->vae_tiling_params.tile_size_w,
                                             self->vae_tiling_params.tile_size_h,
                                             [](const std::string& s) { return static_cast<int32_t>(std::stoi(s)); });
         })},
        {"", "--vae-relative-tile-size",
         "relative tile size for vae encode and decode, format [W]x[H] or [S]: <=1 is a dimension fraction, >1 a "
         "target tile count (overrides --vae-tile-size; requires --vae-tiling)",
         with_value([self](const std::string& value) {
             // The same splitting with float values: "0.5" sets both sides to 0.5, and "0.5x2"
             // sets 0.5 and 2. Whether a number means a fraction or a tile count is not decided
             // here.
             return parse_size_pair<float>(value, self->vae_tiling_params.rel_size_w,
                                           self->vae_tiling_params.rel_size_h,
                                           [](const std::string& s) { return std::stof(s); });
         })},
        {"", "--prompt-file", "path to the file containing the prompt to render",
         with_value([self](const std::string& path) {
             // The file's text replaces the prompt as a whole and is not trimmed, so a line end at
             // the close of the file becomes part of the prompt.
             if (read_whole_file(path, self->prompt)) return true;
             EX_LOG_ERROR("error: failed to read prompt file '%s'\n", path.c_str());
             return false;
         })},
        {"", "--negative-prompt-file", "path to the file containing the negative prompt",
         with_value([self](const std::string& path) {
             // Reads straight into negative_prompt in the same way, so the file replaces text set
             // earlier by --negative-prompt instead of being appended to it.
             if (read_whole_file(path, self->negative_prompt)) return true;
             EX_LOG_ERROR("error: failed to read negative prompt file '%s'\n", path.c_str());
             return false;
         })},
    };
    return options;
}
