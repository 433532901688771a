#include "request_bounds.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <limits>
#include <map>
#include <shared_mutex>
#include <vector>

#include "runtime.h"

namespace {

constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

uint64_t add_saturating(uint64_t a, uint64_t b) {
    return a > kLargest - b ? kLargest : a + b;
}

uint64_t mul_saturating(uint64_t a, uint64_t b) {
    return a != 0 && b > kLargest / a ? kLargest : a * b;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

// The "key=value" items of a comma-separated text, keys trimmed and
// lower-cased, values trimmed; items without '=' are left out. Later items
// come later in the list.
std::vector<std::pair<std::string, std::string>> key_values(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const std::string& piece : split(text, ',')) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = trim(piece.substr(0, eq));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        items.emplace_back(std::move(key), trim(piece.substr(eq + 1)));
    }
    return items;
}

// A whole decimal number of at least 1; 0 for anything else.
uint64_t positive(const std::string& text) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return 0;
    }
    char* rest = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &rest, 10);
    return rest != nullptr && *rest == '\0' && value != ULLONG_MAX ? value : 0;
}

uint64_t pixels_of(const VXImage& image) {
    return image.data != nullptr ? uint64_t(image.width) * image.height : 0;
}

// Width and height a preprocessing rule gives one image; 0 x 0 when none does.
struct RuleSize {
    uint64_t width  = 0;
    uint64_t height = 0;
    uint64_t pixels() const { return mul_saturating(width, height); }
};

// The sizes the rules text gives the images of each target. A rule applies
// to every image of its target or, with an index, to that one; index rules
// override general ones and later rules earlier ones, as the preprocessor
// resolves them. Rules the preprocessor refuses cost nothing here: it
// refuses the generation.
class RuleSizes {
public:
    static constexpr long long kRefused = -2; // an index the preprocessor refuses

    explicit RuleSizes(const std::string& rules) {
        if (trim(rules).empty()) {
            return;
        }
        for (const std::string& rule : split(rules, ';')) {
            std::string target;
            long long index = -1;
            RuleSize size;
            for (const auto& [key, value] : key_values(rule)) {
                if (key == "target") {
                    target = value;
                } else if (key == "index") {
                    const uint64_t number = positive(value);
                    index = value == "0" ? 0 : number == 0 ? kRefused : static_cast<long long>(std::min<uint64_t>(
                                                                             number, LLONG_MAX));
                } else if (key == "width") {
                    size.width = positive(value);
                } else if (key == "height") {
                    size.height = positive(value);
                }
            }
            if (!target.empty() && index != kRefused && size.pixels() != 0) {
                rules_.push_back({target, index, size});
            }
        }
    }

    // The size the rules give image `index` of `target`.
    RuleSize of(const std::string& target, long long index) const {
        RuleSize general, specific;
        for (const Rule& rule : rules_) {
            if (rule.target != target) {
                continue;
            }
            if (rule.index < 0) {
                general = rule.size;
            } else if (rule.index == index) {
                specific = rule.size;
            }
        }
        return specific.pixels() != 0 ? specific : general;
    }

private:
    struct Rule {
        std::string target;
        long long index; // -1: every image of the target
        RuleSize size;
    };
    std::vector<Rule> rules_;
};

// Pixels of the images of a list, and of what the rules make of each.
uint64_t list_pixels(const std::vector<VXImageOwner>& images, const RuleSizes& rules, const char* target) {
    uint64_t total = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        total = add_saturating(total, pixels_of(images[i]));
        total = add_saturating(total, rules.of(target, static_cast<long long>(i)).pixels());
    }
    return total;
}

// The detector's defaults: most detections returned, and how many of them
// are kept for redrawing (0: all).
constexpr uint64_t kDefaultMaxDetections = 100;
constexpr uint64_t kDefaultKeptMasks     = 0;

// What one detailer pass makes for one image: an inpainting canvas (its
// arguments' inpaint_width and inpaint_height, else the pass's size, else the
// library's default side) for each detection it may redraw (one when the
// masks are merged, else mask_k_largest when set, else max_detections; never
// more than the server's cap).
uint64_t inpaint_pixels(const ServerADetailerPass& pass, uint64_t detection_limit) {
    uint64_t width      = pass.width && *pass.width > 0 ? uint64_t(*pass.width) : k_library_default_side;
    uint64_t height     = pass.height && *pass.height > 0 ? uint64_t(*pass.height) : k_library_default_side;
    uint64_t detections = kDefaultMaxDetections;
    uint64_t kept       = kDefaultKeptMasks;
    bool merged         = false;
    for (const auto& [key, value] : key_values(pass.args)) {
        if (key == "inpaint_width") {
            width = positive(value);
        } else if (key == "inpaint_height") {
            height = positive(value);
        } else if (key == "max_detections") {
            detections = positive(value);
        } else if (key == "mask_k_largest") {
            kept = positive(value);
        } else if (key == "merge_masks") {
            std::string flag = value;
            std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char c) { return std::tolower(c); });
            merged = flag == "1" || flag == "on" || flag == "yes" || flag == "true";
        }
    }
    detections             = std::min(detections, detection_limit);
    const uint64_t redrawn = merged ? 1 : kept > 0 ? std::min(kept, detections) : detections;
    return mul_saturating(redrawn, mul_saturating(width, height));
}

} // namespace

uint64_t count_prompt_tags(const std::string& text) {
    uint64_t count = 0;
    for (const char* tag : {"<lora:", "<image:"}) {
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
            ++count;
        }
    }
    return count;
}

uint64_t request_pixels(const ImgGenJobRequest& request, uint64_t detection_limit) {
    const VXGenerationParams& p = request.params;
    const uint64_t width        = uint64_t(std::max(p.width.value_or(k_library_default_side), 1));
    const uint64_t height       = uint64_t(std::max(p.height.value_or(k_library_default_side), 1));
    const uint64_t batch        = uint64_t(std::max(p.batch_count.value_or(1), 1));
    const uint64_t generated    = mul_saturating(width, height);
    const RuleSizes rules(p.image_preprocess);

    uint64_t total = mul_saturating(batch, generated);
    // Single inputs: the image, and its preprocessed form (the rule's size, or
    // the generation size for those brought to it; a mask follows the init
    // image's rule when it has none of its own).
    const struct {
        const VXImageOwner& image;
        const char* target;
        bool to_generation_size;
    } singles[] = {
        {p.init_image, "init", true},       {p.mask_image, "mask", true},
        {p.control_image, "control", true}, {p.ip_adapter_image, "ip-adapter", false},
        {p.end_image, "end", true},
    };
    for (const auto& single : singles) {
        const uint64_t own = pixels_of(single.image);
        if (own == 0) {
            continue;
        }
        uint64_t prepared = rules.of(single.target, 0).pixels();
        if (prepared == 0 && std::string(single.target) == "mask") {
            prepared = rules.of("init", 0).pixels();
        }
        if (prepared == 0 && single.to_generation_size) {
            prepared = generated;
        }
        total = add_saturating(total, add_saturating(own, prepared));
    }
    total = add_saturating(total, list_pixels(p.ref_images, rules, "ref"));
    total = add_saturating(total, list_pixels(p.pm_id_images, rules, "id"));
    total = add_saturating(total, list_pixels(p.control_frames, rules, "control-frame"));
    for (const auto& [id, image] : p.prompt_images) {
        total = add_saturating(total, pixels_of(image));
    }
    for (const std::vector<VXImageOwner>& video : p.ref_videos) {
        for (const VXImageOwner& frame : video) {
            total = add_saturating(total, pixels_of(frame));
        }
    }

    if (p.hires_enabled.value_or(false)) {
        uint64_t target_w = p.hires_target_width && *p.hires_target_width > 0 ? *p.hires_target_width : 0;
        uint64_t target_h = p.hires_target_height && *p.hires_target_height > 0 ? *p.hires_target_height : 0;
        if (target_w == 0 && target_h == 0) {
            const double scale = std::max(0.0, double(p.hires_scale.value_or(2.0f)));
            const double limit = double(UINT32_MAX);
            target_w           = uint64_t(std::min(limit, scale * double(width) + 0.5));
            target_h           = uint64_t(std::min(limit, scale * double(height) + 0.5));
        } else if (target_w == 0) {
            target_w = target_h;
        } else if (target_h == 0) {
            target_h = target_w;
        }
        total = add_saturating(total, mul_saturating(batch, mul_saturating(target_w, target_h)));
    }

    if (detection_limit > 0 && request.adetailer) {
        std::vector<ServerADetailerPass> passes = request.adetailer_passes;
        if (passes.empty()) {
            ServerADetailerPass pass;
            pass.args = p.extra_ad_args;
            passes.push_back(pass);
        }
        for (const ServerADetailerPass& pass : passes) {
            total = add_saturating(total, mul_saturating(batch, inpaint_pixels(pass, detection_limit)));
        }
    }
    return total;
}

std::string request_bounds_error(const ImgGenJobRequest& request, const RequestBounds& bounds) {
    const VXGenerationParams& p = request.params;
    std::vector<std::pair<std::string, const std::string*>> prompts = {
        {"prompt", &p.prompt},
        {"negative_prompt", &p.negative_prompt},
        {"ad_prompt", &p.ad_prompt},
        {"ad_negative_prompt", &p.ad_negative_prompt},
    };
    for (size_t i = 0; i < request.adetailer_passes.size(); ++i) {
        const std::string pass = "detailer pass " + std::to_string(i + 1);
        prompts.push_back({pass + " prompt", &request.adetailer_passes[i].prompt});
        prompts.push_back({pass + " negative prompt", &request.adetailer_passes[i].negative_prompt});
    }
    for (const auto& [name, text] : prompts) {
        if (text->size() > bounds.max_prompt_bytes) {
            return name + " is " + std::to_string(text->size()) + " bytes long, more than the server's limit of " +
                   std::to_string(bounds.max_prompt_bytes);
        }
        const uint64_t tags = count_prompt_tags(*text);
        if (tags > bounds.max_prompt_tags) {
            return name + " holds " + std::to_string(tags) + " <lora:...> and <image:...> tags, more than the " +
                   "server's limit of " + std::to_string(bounds.max_prompt_tags);
        }
    }
    const uint64_t pixels = request_pixels(request, bounds.detection_limit);
    if (pixels > bounds.max_pixels) {
        return "the request makes the server hold or produce " + std::to_string(pixels) +
               " pixels (input images, preprocessing targets, generated, hires and detailer sizes), more than "
               "its budget of " +
               std::to_string(bounds.max_pixels);
    }
    return {};
}

RequestBounds request_bounds(ServerRuntime* runtime) {
    std::shared_lock<std::shared_mutex> lock(*runtime->params_mutex);
    const VXSvrParams& svr = *runtime->svr_params;
    RequestBounds bounds;
    bounds.max_prompt_bytes = uint64_t(std::max(svr.max_prompt_length, 0));
    bounds.max_prompt_tags  = uint64_t(std::max(svr.max_prompt_tags, 0));
    bounds.max_pixels       = svr.request_image_limits().max_pixels;
    bounds.detection_limit =
        runtime->gen_params->ad_model_path.empty() ? 0 : uint64_t(std::max(svr.max_ad_detections, 1));
    return bounds;
}
