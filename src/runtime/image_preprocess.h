// Preprocessing of a request's input images by the "image_preprocess.rules"
// text: each rule names an input and how to bring it to size (crop, stretch,
// crop-and-resize, fit with padding), with which filter, anchor and padding
// colour, and whether to replace it by its Canny edge map. Also the size
// buckets and centre crops of reference images.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/records/config_records.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor.h"

namespace vx {

enum class ImageTarget : int32_t {
    Init         = 0,
    End          = 1,
    Mask         = 2,
    Control      = 3,
    Ref          = 4,
    IpAdapter    = 5,
    Id           = 6,
    ControlFrame = 7,
};

enum class ImageResizeMode : int32_t {
    Auto       = 0,
    None       = 1,
    Stretch    = 2,
    Crop       = 3,
    CropResize = 4,
    FitPad     = 5,
};

template <typename E>
struct EnumName {
    const char* name;
    E value;
};

extern const std::vector<EnumName<ImageTarget>> image_targets;
extern const std::vector<EnumName<ImageResizeMode>> image_resize_modes;

// The target's name, "unknown" above the last target.
const char* image_target_name(ImageTarget target);

// Exact, case-sensitive match of `text` against the table's names.
template <typename E>
bool parse_enum(const std::string& text, const std::vector<EnumName<E>>& table, E& out) {
    for (const EnumName<E>& entry : table) {
        if (text == entry.name) {
            out = entry.value;
            return true;
        }
    }
    return false;
}

using ImageOptions = std::map<std::string, std::string>;

struct ImagePreprocessRule {
    ImageTarget target = ImageTarget::Init;
    int32_t index      = -1; // -1: every entry of a list, or the single image
    ImageOptions options;    // every option but "target" and "index"
};

// Crop the source to (crop_x, crop_y, crop_width, crop_height), resize the crop
// to resize_width x resize_height and place it at (pad_x, pad_y) on an
// output_width x output_height canvas of the padding colour.
struct ImageTransform {
    int32_t source_width  = 0;
    int32_t source_height = 0;
    int32_t crop_x        = 0;
    int32_t crop_y        = 0;
    int32_t crop_width    = 0;
    int32_t crop_height   = 0;
    int32_t resize_width  = 0;
    int32_t resize_height = 0;
    int32_t output_width  = 0;
    int32_t output_height = 0;
    int32_t pad_x         = 0;
    int32_t pad_y         = 0;
};

// Lives for one generation call: prepares exactly one (private) record, whose
// images then point into this object's storage, so it must outlive that use.
// Errors are logged once and make every later operation refuse work.
class ImagePreprocessor {
public:
    explicit ImagePreprocessor(const char* rules);
    ~ImagePreprocessor();
    ImagePreprocessor(const ImagePreprocessor&)            = delete;
    ImagePreprocessor& operator=(const ImagePreprocessor&) = delete;

    // Width and height are the generation size.
    bool prepare_inputs(ImageConfig& config, int32_t width, int32_t height);
    bool prepare_inputs(VideoConfig& config, int32_t width, int32_t height);

    bool validate_inputs(const ImageConfig& config) const;
    bool validate_inputs(const VideoConfig& config) const;

    bool valid() const { return valid_; }

    bool prepare_image(Image& image, ImageTarget target, int32_t index, int32_t width, int32_t height);
    bool prepare_array(Image*& list, int32_t count, ImageTarget target, std::vector<Image>& storage, int32_t width,
                       int32_t height);
    Tensor<float> preprocess_input(Image image, ImageTarget target, int32_t index, int32_t width, int32_t height);
    Tensor<float> apply_geometry(const Tensor<float>& tensor, ImageTarget target, int32_t index, int32_t width,
                                 int32_t height, ImageResizeMode default_mode,
                                 ops::InterpolateMode default_interpolation, ImageTransform* transform_out) const;
    Tensor<float> apply_transform(const Tensor<float>& tensor, const ImageOptions& options, const ImageTransform& t,
                                  const std::string& label, ops::InterpolateMode default_interpolation) const;
    ImageOptions resolve_options(ImageTarget target, int32_t index) const;

private:
    bool fail(const std::string& message) const;
    // Marks the one preparation; false when it already ran or a rule failed.
    bool start_preparation();
    bool validate_counts(const int32_t (&counts)[8], const char* message) const;

    std::vector<ImagePreprocessRule> rules_;
    mutable bool valid_ = true;
    ImageTransform init_transform_;
    bool has_init_transform_ = false;
    bool prepared_           = false;
    std::vector<Image> owned_images_;
    std::vector<Image> ref_images_;
    std::vector<Image> id_images_;
    std::vector<Image> control_frames_;
};

// The rule's "mode" unless absent or "auto"; with a "width" option, "stretch"
// in place of a default "none"; otherwise the default.
ImageResizeMode resolve_mode(const ImageOptions& options, ImageResizeMode default_mode);

// Offset of a crop or a fitted image in `space` free pixels.
int32_t anchor_offset(int32_t space, const std::string& anchor, bool horizontal);

// The step-aligned size near `budget` pixels whose aspect ratio is closest to
// w:h; the fallback when no size fits the budget.
std::pair<int32_t, int32_t> select_image_size_bucket(int32_t w, int32_t h, int32_t budget, int32_t step,
                                                     int32_t fallback_width, int32_t fallback_height);

// Resized (no corner alignment, no anti-aliasing) to cover w x h, then the
// centre w x h; dimensions past the first two are carried.
Tensor<float> resize_and_center_crop(const Tensor<float>& tensor, int32_t w, int32_t h, ops::InterpolateMode mode);

} // namespace vx
