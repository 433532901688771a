// Creators, setters, unset and free of option objects.
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "api/option_table.h"
#include "core/api_error.h"
#include "core/media/tensor_views.h"

using vx::api::error;
using vx::api::Operation;
using vx::api::OptionValue;
using vx::api::ParamSpec;
using vx::api::ParamType;
using vx::api::TensorRef;

namespace {

// The largest int32_t, so counts can be narrowed to that type. It also keeps the 2 * count of the
// embedding and video setters at 4294967294 or less, which fits even a 32-bit size_t.
constexpr size_t kMaxElements = 2147483647u;

// A check that failed while a value was built: status, message and whether the
// message carries the key.
struct SetterFailure {
    vx_status_t status;
    std::string message;
    bool with_key;
};

// Lets the code that builds a value, which can only return an OptionValue, stop with a chosen
// status. Call it only beneath guarded, which catches the failure. SetterFailure does not derive
// from std::exception, so handlers for standard exceptions do not take it.
[[noreturn]] void refuse(vx_status_t status, const char* message, bool with_key) {
    throw SetterFailure{status, message, with_key};
}

// Runs one public call with the last error cleared first and every error
// turned into a status.
template <typename Body>
vx_status_t guarded(const char* key, Body&& body) {
    // Clearing comes before the body, so a successful call leaves no error from an earlier one.
    vx::api::clear_error();
    try {
        return body();
    } catch (const SetterFailure& failure) {
        return error(failure.status, failure.with_key ? key : nullptr, failure.message.c_str());
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise report it as an
        // invalid argument.
        return error(VX_STATUS_OUT_OF_MEMORY, nullptr, "out of memory");
    } catch (const std::exception& e) {
        // Also reached by std::length_error, when a reserve asks for more than a vector can hold.
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, e.what());
    } catch (...) {
        return error(VX_STATUS_INVALID_ARGUMENT, nullptr, "unexpected exception");
    }
}

// Steps 2 to 4 of every setter and of unset: the key exists and applies to the
// object. Sets `spec` or returns the failure's status.
vx_status_t check_applies(const vx_opt* params, const char* key, const ParamSpec*& spec) {
    if (params == nullptr || key == nullptr) {
        return error(VX_STATUS_INVALID_ARGUMENT, key, "params and key are required");
    }
    spec = vx::api::find_spec(key);
    if (spec == nullptr) {
        // Only keys that this object accepts are suggested, so following the hint does not lead
        // straight to a "does not apply" error.
        const std::string closest = vx::api::closest_key(key, vx::api::bits(params->purpose));
        if (closest.empty()) {
            return error(VX_STATUS_UNKNOWN_PARAMETER, key, "unknown parameter");
        }
        const std::string message = "unknown parameter; did you mean \"" + closest + "\"?";
        return error(VX_STATUS_UNKNOWN_PARAMETER, key, message.c_str());
    }
    if ((spec->purposes & vx::api::bits(params->purpose)) == 0) {
        return error(VX_STATUS_NOT_APPLICABLE, key, "parameter does not apply to this option object");
    }
    return VX_STATUS_OK;
}

// The whole setter: key checks, the setter's kind, the value built by `make`,
// then storing.
template <typename Make>
vx_status_t set_value(vx_opt* params, const char* key, ParamType kind, Make&& make) {
    return guarded(key, [&]() -> vx_status_t {
        const ParamSpec* spec = nullptr;
        // The key is settled before the value is looked at: a call with both an unknown key and a
        // bad value reports the key.
        if (vx_status_t status = check_applies(params, key, spec); status != VX_STATUS_OK) {
            return status;
        }
        // Kinds must match exactly and nothing is converted, so setting a Float key through the
        // integer setter fails even for a whole number.
        if (spec->kind != kind) {
            return error(VX_STATUS_WRONG_TYPE, key, "incorrect setter type");
        }
        // If make throws, store_value is not reached and the value stored earlier under this key
        // stays in place.
        return vx::api::store_value(params, *spec, make(*spec));
    });
}

// A null array with count 0 passes and gives an empty list. That list is stored as a value, which
// is not the same as unsetting the key.
void check_array(const void* array, size_t count) {
    if (count > kMaxElements) {
        refuse(VX_STATUS_OUT_OF_RANGE, "too many array elements", false);
    }
    if (array == nullptr && count != 0) {
        refuse(VX_STATUS_INVALID_ARGUMENT, "array is NULL with nonzero count", false);
    }
}

// The view of the tensor of a single-tensor key; its failure carries the key.
// (Views of list elements fail through the plain error path, without it.)
template <typename View>
auto keyed_view(View&& view) {
    // Only std::invalid_argument is translated; running out of memory passes through to guarded
    // with its own status. The message is copied into the failure's string, so it outlives the
    // caught exception. Since refuse does not return, the handler needs no return value.
    try {
        return view();
    } catch (const std::invalid_argument& e) {
        refuse(VX_STATUS_INVALID_ARGUMENT, e.what(), true);
    }
}

// The counterpart of guarded for calls that return a pointer: no exception crosses the C boundary,
// and null means failure with the last error set.
vx_opt* create_opt(Operation op) {
    vx::api::clear_error();
    try {
        return new vx_opt(op);
    } catch (const std::bad_alloc&) {
        error(VX_STATUS_OUT_OF_MEMORY, nullptr, "out of memory");
    } catch (const std::exception& e) {
        error(VX_STATUS_INVALID_ARGUMENT, nullptr, e.what());
    } catch (...) {
        error(VX_STATUS_INVALID_ARGUMENT, nullptr, "unexpected exception");
    }
    return nullptr;
}

} // namespace

extern "C" {

// Each creator fixes the purpose of its object. The setters test keys against that purpose, and
// resolve refuses the object for any other operation.
vx_opt* vx_ctx_opt_create(void) { return create_opt(Operation::Context); }
vx_opt* vx_img_gen_opt_create(void) { return create_opt(Operation::ImageGeneration); }
vx_opt* vx_vid_gen_opt_create(void) { return create_opt(Operation::VideoGeneration); }
vx_opt* vx_upscaler_opt_create(void) { return create_opt(Operation::UpscalerSetup); }
vx_opt* vx_upscale_opt_create(void) { return create_opt(Operation::UpscaleRun); }
vx_opt* vx_vid_upscaler_opt_create(void) { return create_opt(Operation::VideoUpscalerSetup); }
vx_opt* vx_vid_upscale_opt_create(void) { return create_opt(Operation::VideoUpscaleRun); }
vx_opt* vx_adetailer_opt_create(void) { return create_opt(Operation::DetailerSetup); }
vx_opt* vx_adetail_opt_create(void) { return create_opt(Operation::DetailingRun); }

// Null is accepted, as delete ignores it.
void vx_opt_free(vx_opt* params) { delete params; }

vx_status_t vx_opt_set_bool(vx_opt* params, const char* key, bool value) {
    return set_value(params, key, ParamType::Bool, [&](const ParamSpec&) { return OptionValue(value); });
}

vx_status_t vx_opt_set_int(vx_opt* params, const char* key, int64_t value) {
    // The alternative must be exactly int64_t, because store_value reads it back with
    // std::get<int64_t> before checking the range.
    return set_value(params, key, ParamType::Int, [&](const ParamSpec&) { return OptionValue(value); });
}

vx_status_t vx_opt_set_float(vx_opt* params, const char* key, double value) {
    return set_value(params, key, ParamType::Float, [&](const ParamSpec&) { return OptionValue(value); });
}

vx_status_t vx_opt_set_string(vx_opt* params, const char* key, const char* value) {
    return set_value(params, key, ParamType::String, [&](const ParamSpec&) {
        // Null is an error, while an empty string goes on as an ordinary value to the key's own
        // validator.
        if (value == nullptr) {
            refuse(VX_STATUS_INVALID_ARGUMENT, "string is NULL; use unset to restore defaults", true);
        }
        // The alternative is named outright so that a const char* cannot select another one, such
        // as bool through pointer conversion.
        return OptionValue(std::in_place_type<std::string>, value);
    });
}

vx_status_t vx_opt_set_tensor(vx_opt* params, const char* key, vx_tensor_t* tensor) {
    return set_value(params, key, ParamType::Tensor, [&](const ParamSpec& spec) {
        if (tensor == nullptr) {
            refuse(VX_STATUS_INVALID_ARGUMENT, "tensor is required", true);
        }
        vx::api::TensorValue value;
        // The stored value holds a reference of its own, so it does not depend on the caller
        // keeping theirs.
        value.tensor = TensorRef(vx_tensor_retain(tensor));
        if (spec.frames) {
            value.frames = keyed_view([&] { return vx::api::video_frames(tensor); });
        } else {
            // Built only to have the tensor checked now, while the error can still name the key.
            // The result is dropped, and stored_image makes the view again from the tensor.
            keyed_view([&] { return vx::api::image_view(tensor); });
        }
        return OptionValue(std::move(value));
    });
}

vx_status_t vx_opt_set_tensors(vx_opt* params, const char* key, vx_tensor_t* const* tensors, size_t count) {
    return set_value(params, key, ParamType::Images, [&](const ParamSpec&) {
        check_array(tensors, count);
        vx::api::ImageValues value;
        // Room is reserved up front so that emplace_back below does not allocate, and so cannot
        // throw between taking a tensor reference and handing it to its owner.
        value.tensors.reserve(count);
        value.images.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            if (tensors[i] == nullptr) {
                refuse(VX_STATUS_INVALID_ARGUMENT, "tensor is required", true);
            }
            // The view comes before the retain, so a tensor that fails it has no reference taken.
            value.images.push_back(vx::api::image_view(tensors[i]));
            value.tensors.emplace_back(vx_tensor_retain(tensors[i]));
        }
        return OptionValue(std::move(value));
    });
}

vx_status_t vx_opt_set_floats(vx_opt* params, const char* key, const float* values, size_t count) {
    return set_value(params, key, ParamType::Floats, [&](const ParamSpec&) {
        check_array(values, count);
        for (size_t i = 0; i < count; ++i) {
            // store_value tests finiteness for single floats only, so lists are tested here,
            // before anything is copied.
            if (!std::isfinite(values[i])) {
                refuse(VX_STATUS_INVALID_ARGUMENT, "array values must be finite", false);
            }
        }
        // With count 0 both ends of the range are equal, even for a null array, and the vector is
        // empty.
        return OptionValue(std::vector<float>(values, values + count));
    });
}

vx_status_t vx_opt_set_ints(vx_opt* params, const char* key, const int32_t* values, size_t count) {
    return set_value(params, key, ParamType::Ints, [&](const ParamSpec&) {
        check_array(values, count);
        return OptionValue(std::vector<int32_t>(values, values + count));
    });
}

vx_status_t vx_opt_set_loras(vx_opt* params, const char* key, const vx_lora_t* loras, size_t count) {
    return set_value(params, key, ParamType::Loras, [&](const ParamSpec&) {
        check_array(loras, count);
        vx::api::LoraValues value;
        value.paths.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            if (loras[i].path == nullptr || loras[i].path[0] == '\0' || !std::isfinite(loras[i].multiplier)) {
                refuse(VX_STATUS_INVALID_ARGUMENT, "LoRA requires a path and finite multiplier", false);
            }
            // Copies the text, so the caller's string need not outlive the call.
            value.paths.emplace_back(loras[i].path);
        }
        // This copies the caller's path pointers too; the loop below redirects each one to the
        // owned copy. It runs after all paths are in place, because a short string may keep its
        // characters inside the string object, and c_str() would dangle if the vector moved it.
        value.entries.assign(loras, loras + count);
        for (size_t i = 0; i < count; ++i) {
            value.entries[i].path = value.paths[i].c_str();
        }
        // Must be a move: it hands over the vector's buffer and leaves the strings at their
        // addresses. A copy would leave the entries pointing into the old strings.
        return OptionValue(std::move(value));
    });
}

vx_status_t vx_opt_set_embeddings(vx_opt* params, const char* key, const vx_embedding_t* embeddings,
                                  size_t count) {
    return set_value(params, key, ParamType::Embeddings, [&](const ParamSpec&) {
        check_array(embeddings, count);
        vx::api::EmbeddingValues value;
        // Two texts for each embedding, name then path: embedding 1 has its name at index 2 and
        // its path at index 3.
        value.texts.reserve(2 * count);
        for (size_t i = 0; i < count; ++i) {
            const vx_embedding_t& e = embeddings[i];
            if (e.name == nullptr || e.name[0] == '\0' || e.path == nullptr || e.path[0] == '\0') {
                refuse(VX_STATUS_INVALID_ARGUMENT, "embedding requires a name and path", false);
            }
            value.texts.emplace_back(e.name);
            value.texts.emplace_back(e.path);
        }
        // The entries point into texts, so they are filled only once texts has stopped growing,
        // and the whole is then moved, not copied.
        value.entries.resize(count);
        for (size_t i = 0; i < count; ++i) {
            value.entries[i] = {value.texts[2 * i].c_str(), value.texts[2 * i + 1].c_str()};
        }
        return OptionValue(std::move(value));
    });
}

vx_status_t vx_opt_set_audios(vx_opt* params, const char* key, const vx_audio_t* audios, size_t count) {
    return set_value(params, key, ParamType::Audios, [&](const ParamSpec&) {
        check_array(audios, count);
        vx::api::AudioValues value;
        value.tensors.reserve(count);
        value.audios.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // As with image lists, the view comes first and the reference is taken only if it
            // succeeds. Both vectors gain one element per clip, so their indices match.
            value.audios.push_back(vx::api::audio_view(audios[i]));
            value.tensors.emplace_back(vx_tensor_retain(audios[i].samples));
        }
        return OptionValue(std::move(value));
    });
}

vx_status_t vx_opt_set_videos(vx_opt* params, const char* key, const vx_video_t* videos, size_t count) {
    return set_value(params, key, ParamType::Videos, [&](const ParamSpec&) {
        check_array(videos, count);
        vx::api::VideoValues value;
        // An upper bound, as a video brings one tensor for its frames and perhaps one for its
        // sound. Indices here do not follow the videos: if only video 0 has sound, its two tensors
        // come first and the frames of video 1 are at index 2.
        value.tensors.reserve(2 * count);
        value.frames.reserve(count);
        value.videos.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const vx_video_t& v = videos[i];
            if (v.frames == nullptr || v.fps <= 0) {
                refuse(VX_STATUS_INVALID_ARGUMENT, "video data and positive fps are required", true);
            }
            value.frames.push_back(vx::api::video_frames(v.frames));
            value.tensors.emplace_back(vx_tensor_retain(v.frames));
            vx::ReferenceVideo& video = value.videos[i];
            // Sound is optional; without samples the audio field keeps its initial value.
            if (v.audio.samples != nullptr) {
                video.audio = vx::api::audio_view(v.audio);
                value.tensors.emplace_back(vx_tensor_retain(v.audio.samples));
            }
            // One push per pass makes frames[i] the list of this video. The pointer leads to that
            // inner vector's buffer, which stays put when the whole value is moved.
            video.frames      = value.frames[i].data();
            video.frame_count = static_cast<int32_t>(value.frames[i].size());
            video.fps         = v.fps;
        }
        return OptionValue(std::move(value));
    });
}

vx_status_t vx_opt_unset(vx_opt* params, const char* key) {
    return guarded(key, [&]() -> vx_status_t {
        const ParamSpec* spec = nullptr;
        // The key must exist and apply to the object, but its kind does not matter here.
        if (vx_status_t status = check_applies(params, key, spec); status != VX_STATUS_OK) {
            return status;
        }
        auto it = params->values.find(std::string_view(key));
        // Unsetting a key that holds no value succeeds. Once the entry is gone, resolve leaves the
        // default in place.
        if (it != params->values.end()) {
            params->values.erase(it);
        }
        return VX_STATUS_OK;
    });
}

} // extern "C"
