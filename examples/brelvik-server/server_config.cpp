// The configuration file: its "server" options, the model entries with their
// option values and request constraints, relative model paths, and switching
// the parameter records from one model entry to another.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <ggml-backend.h>

#include "runtime.h"

using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

// Used as the current model when the file names no "default-model" and has no "models" array. In
// that state switch_to_model accepts just this name and the empty one.
const char* const k_fallback_model = "Z-Image-Turbo";

bool has_models_array(const json& document) {
    return document.is_object() && document.contains("models") && document["models"].is_array();
}

// Null, {} and [] count as empty; text, numbers and booleans do not. model_json returns null for a
// name it cannot find, so switch_to_model relies on this test to refuse unknown names.
bool is_empty_entry(const json& entry) {
    return entry.is_null() || ((entry.is_object() || entry.is_array()) && entry.empty());
}

// Lower 32 bits of an integer, a floating-point value truncated toward zero
// (held to the int32 range), a boolean as 0 or 1; any other kind raises the
// JSON library's "type must be number" error.
int32_t json_to_int32(const json& value) {
    if (value.is_number_float()) {
        // The range checks come before the cast because converting an out-of-range double to an
        // integer is undefined in C++. So 2.9 gives 2, -2.9 gives -2 and 1e12 gives 2147483647.
        const double d = std::trunc(value.get<double>());
        if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
            return std::numeric_limits<int32_t>::min();
        }
        if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
            return std::numeric_limits<int32_t>::max();
        }
        return static_cast<int32_t>(d);
    }
    // Tested before is_number_integer, which is also true for unsigned values in this library. The
    // casts keep the low 32 bits: 4294967295 becomes -1 and 4294967301 becomes 5.
    if (value.is_number_unsigned()) {
        return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
    }
    if (value.is_number_integer()) {
        return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>()));
    }
    return value.get<int32_t>();
}

// The optional target takes precedence when a row has both, and a row with neither drops the
// value.
template <typename T>
void store(T* target, std::optional<T>* optional_target, T value) {
    if (optional_target) {
        *optional_target = std::move(value);
    } else if (target) {
        *target = std::move(value);
    }
}

// Applies one item to the first row of the table whose long name matches;
// false when none does. Raises the JSON library's type errors.
bool apply_to_table(const ArgOptions& table, const std::string& option, const std::string& key,
                    const json& value) {
    for (const BoolOption& row : table.bool_options) {
        if (row.long_name == option) {
            store<bool>(row.target, row.optional_target, value.get<bool>());
            return true;
        }
    }
    for (const IntOption& row : table.int_options) {
        if (row.long_name == option) {
            store<int32_t>(row.target, row.optional_target, json_to_int32(value));
            return true;
        }
    }
    for (const FloatOption& row : table.float_options) {
        if (row.long_name == option) {
            store<float>(row.target, row.optional_target, value.get<float>());
            return true;
        }
    }
    for (const StringOption& row : table.string_options) {
        if (row.long_name == option) {
            store<std::string>(row.target, row.optional_target, value.get<std::string>());
            return true;
        }
    }
    for (const ManualOption& row : table.manual_options) {
        if (row.long_name != option) {
            continue;
        }
        // A manual option has to be written as JSON text; a bare number or boolean raises a type
        // error here, before the callback runs.
        const std::string text = value.get<std::string>();
        // Called as the command-line parser would: the value is the argument
        // after the option.
        const char* argv[] = {"", key.c_str(), text.c_str(), nullptr};
        bool ok = false;
        // The index 1 points at the key, so the callback finds its value at index 2. The key is
        // passed as the file spells it, without added dashes. A row with no callback is treated as
        // a failed one.
        const int32_t used = row.cb ? row.cb(3, argv, 1, ok) : -1;
        if (used < 0) {
            EX_LOG_ERROR("callback for manual option %s with value '%s' return %d", option.c_str(), text.c_str(),
                         used);
        } else if (!ok) {
            EX_LOG_ERROR("callback for manual option %s mark value '%s' as 'not valid'", option.c_str(),
                         text.c_str());
        }
        // True means the option was recognised, not that its value was accepted. A rejected value
        // is only logged, and the caller neither tries the next table nor reports an unknown
        // parameter.
        return true;
    }
    return false;
}

// A side of the request: a number from 1 to the int32 maximum, so that the
// scaling below can neither divide by zero nor overflow.
int64_t side_of(const json& value, const char* name) {
    if (!value.is_number()) {
        (void)value.get<int32_t>(); // the library's type error for null, text, lists
        throw std::out_of_range(std::string(name) + " must be a number");
    }
    const double d = value.get<double>();
    // Written as !(d >= 1.0) rather than d < 1.0 so that NaN, for which every ordered comparison
    // is false, is refused too.
    if (!(d >= 1.0) || d > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        throw std::out_of_range(std::string(name) + " must be between 1 and 2147483647");
    }
    // A fractional side loses its fraction, so 512.7 becomes 512; integers are read directly,
    // without passing through double.
    return value.is_number_float() ? static_cast<int64_t>(d) : value.get<int64_t>();
}

int64_t bound_of(const json& value) {
    const int64_t bound = json_to_int32(value);
    if (bound < 1) {
        throw std::out_of_range("size bounds must be at least 1");
    }
    return bound;
}

// Scales width and height together so that the larger side lies within
// [min, max]; the aspect ratio is kept and no side drops below 1.
void scale_sides(json& target, const json& constraint) {
    // Both sides must already be in the target: the lookup adds a missing one as null, and side_of
    // then throws. fill_size_for_constraints meets this need by writing both sides whenever either
    // is bounded.
    const int64_t w = side_of(target["width"], "width");
    const int64_t h = side_of(target["height"], "height");
    const int64_t mn = bound_of(constraint["min"]);
    const int64_t mx = bound_of(constraint["max"]);
    const int64_t larger = std::max(w, h);
    int64_t bound = 0;
    if (larger > mx) {
        bound = mx;
    } else if (larger < mn) {
        bound = mn;
    } else {
        return;
    }
    // With a maximum of 1024, a request of 2048x1024 has larger = 2048 and becomes 1024x512. With
    // a maximum of 1000, 4000x1 would give a height of 1000 * 1 / 4000 = 0, which is raised to 1.
    // The products fit in 64 bits because each factor is at most the int32 maximum.
    target["width"] = std::max<int64_t>(1, bound * w / larger);
    target["height"] = std::max<int64_t>(1, bound * h / larger);
}

// The JSON type of the constraint picks the rule: a list of allowed values, an object with bounds,
// or a forced value. Writing a key turns a null target into an object, while any other non-object
// target throws, which apply_constrain catches and logs.
void apply_constrain_step(json& target, const std::string& key, const json& constraint) {
    switch (constraint.type()) {
        case json::value_t::array: {
            if (constraint.empty()) {
                return;
            }
            if (target.is_object() && target.contains(key)) {
                // Numbers compare by value, so 512.0 matches 512. A value outside the list is
                // replaced by the first entry, not the nearest: with [512, 768], a request for 700
                // becomes 512.
                for (const json& allowed : constraint) {
                    if (target[key] == allowed) {
                        return;
                    }
                }
            }
            target[key] = constraint[0];
            return;
        }
        case json::value_t::object: {
            // Both bounds are needed; with one missing, this step changes nothing, even if the
            // object has a "default".
            if (!constraint.contains("min") || !constraint.contains("max")) {
                return;
            }
            if (target.is_object() && target.contains(key)) {
                // Width and height are scaled as a pair instead of being clamped alone, which
                // would distort the aspect ratio.
                if (key == "width" || key == "height") {
                    scale_sides(target, constraint);
                } else if (target[key] < constraint["min"]) {
                    target[key] = constraint["min"];
                } else if (target[key] > constraint["max"]) {
                    target[key] = constraint["max"];
                }
            } else if (constraint.contains("default")) {
                target[key] = constraint["default"];
            }
            return;
        }
        default:
            // null, text, boolean or number: a forced value.
            target[key] = constraint;
            return;
    }
}

// A side the size constraints bound: an object with "min" and "max".
bool bounds_side(const json& constrains, const char* side) {
    auto it = constrains.find(side);
    return it != constrains.end() && it->is_object() && it->contains("min") && it->contains("max");
}

} // namespace

void fill_size_for_constraints(json& request, const json& constrains, std::optional<int32_t> default_width,
                               std::optional<int32_t> default_height) {
    // Nothing is filled in unless a side has both bounds, so a request for an entry without size
    // bounds keeps its missing sides missing.
    if (!request.is_object() || !constrains.is_object() ||
        (!bounds_side(constrains, "width") && !bounds_side(constrains, "height"))) {
        return;
    }
    // The bounds hold for the size that will be generated, so a side the
    // request leaves out is written as what it would be: the constraint's
    // default, else the server's default, else the library's 512.
    const std::pair<const char*, std::optional<int32_t>> sides[] = {{"width", default_width},
                                                                     {"height", default_height}};
    for (const auto& [side, server_default] : sides) {
        // An explicit null counts as left out and is replaced.
        if (request.contains(side) && !request[side].is_null()) {
            continue;
        }
        auto constraint = constrains.find(side);
        // For example, with a maximum of 1024, no constraint default and a server default width of
        // 768, a request giving only height 2048 becomes 768x2048 here. The scaling step then
        // makes it 384x1024. Without the filled width there would be no ratio to keep.
        if (constraint != constrains.end() && constraint->is_object() && constraint->contains("default")) {
            request[side] = (*constraint)["default"];
        } else if (server_default) {
            request[side] = *server_default;
        } else {
            request[side] = k_library_default_side;
        }
    }
}

bool has_gpu_device() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        // The word enum is required: ggml also has a function named ggml_backend_dev_type, which
        // hides the type of the same name.
        const enum ggml_backend_dev_type type = ggml_backend_dev_type(ggml_backend_dev_get(i));
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
            return true;
        }
    }
    return false;
}

// These values have to be written before the file and the command line are applied, as
// build_model_settings does, since a later call would overwrite the user's choices. A change here
// needs the matching change in the table of note_brelvik_defaults.
void apply_brelvik_defaults(VXSvrParams& svr, VXContextParams& ctx, VXGenerationParams& gen) {
    ctx.lora_apply_mode = "at_runtime";
    ctx.rng_type = "cpu";
    ctx.sampler_rng_type = "cpu";
    ctx.enable_mmap = true;
    ctx.offload_params_to_cpu = false;
    ctx.flash_attn_mode = "on";
    // Half a GiB of a graphics device kept free; with the CPU alone there is
    // no such memory, and the library would warn about the setting.
    if (has_gpu_device()) {
        ctx.max_vram = "-0.5";
    }
    ctx.auto_fit = false;
    svr.delay_init = true;
    svr.free_after = 10;
    svr.log_level = VX_LOG_WARN;
    gen.strength = 1.0f;
    gen.vae_tiling_params.target_overlap = 0.125f;
}

// The text is appended to the descriptions in place, so running this twice on the same tables
// would repeat each note.
void note_brelvik_defaults(std::vector<ArgOptions>& tables) {
    // What apply_brelvik_defaults writes, by option: the option texts name
    // the front-end's (and the library's) defaults, which the server replaces.
    struct Note {
        const char* option;
        const char* value;
        const char* when; // the condition of a default the server sets only sometimes
    };
    static const Note k_notes[] = {
        {"--lora-apply-mode", "at_runtime", nullptr}, {"--rng", "cpu", nullptr},
        {"--sampler-rng", "cpu", nullptr},            {"--mmap", "on", nullptr},
        {"--offload-to-cpu", "off", nullptr},         {"--flash-attn", "on", nullptr},
        {"--max-vram", "-0.5", "with a GPU"},         {"--auto-fit", "off", nullptr},
        {"--delay-init", "on", nullptr},              {"--free-after", "10", nullptr},
        {"--log-level", "warn", nullptr},             {"--strength", "1.0", nullptr},
        {"--vae-tile-overlap", "0.125", nullptr},
    };
    // A generic lambda, because each list has its own row type; all it needs is long_name and
    // desc.
    auto note = [](auto& rows) {
        for (auto& row : rows) {
            for (const Note& n : k_notes) {
                if (row.long_name == n.option) {
                    // "--rng" gains "; brelvik-server default: cpu", while "--max-vram" gains ";
                    // brelvik-server default with a GPU: -0.5".
                    row.desc += n.when == nullptr ? std::string("; brelvik-server default: ") + n.value
                                                  : std::string("; brelvik-server default ") + n.when + ": " + n.value;
                }
            }
        }
    };
    for (ArgOptions& table : tables) {
        note(table.string_options);
        note(table.int_options);
        note(table.float_options);
        note(table.bool_options);
        note(table.manual_options);
    }
}

// Writes the options in a JSON value straight into the three records through the pointers in their
// option tables. Keys that are absent leave their fields alone, so successive calls layer one
// source over another. A value of the wrong type throws, and the items applied before it stay
// applied.
void apply_json_options(const json& config, VXSvrParams& svr, VXContextParams& ctx, VXGenerationParams& gen) {
    const ArgOptions tables[] = {svr.get_options(), ctx.get_options(), gen.get_options()};
    const json* value = &config;
    if (config.is_object()) {
        // When there is a "server" object, only its members are read and the keys beside it are
        // ignored. Otherwise the value's own members are the options, which lets a model entry
        // list them directly.
        auto server = config.find("server");
        if (server != config.end() && server->is_object()) {
            value = &*server;
        }
    }
    auto apply_item = [&](const std::string& key, const json& item) {
        // Keys work with or without the leading dashes: "rng" and "--rng" both look up "--rng".
        const std::string option = key.size() >= 2 && key.compare(0, 2, "--") == 0 ? key : "--" + key;
        // The first table that knows the option takes it, in the order server, context,
        // generation.
        for (const ArgOptions& table : tables) {
            if (apply_to_table(table, option, key, item)) {
                return;
            }
        }
        // Not an option: the file's own structure (a model entry's name, tag
        // and constraints, the document's model list), or a misspelt key,
        // which config_key_reports names once for the whole file, with the
        // nearest known key, at start-up and reload.
        const std::string shown = item.dump(-1, ' ', false, json::error_handler_t::replace);
        EX_LOG_DEBUG("Unknown config parameter \"%s\" with value %s", key.c_str(), shown.c_str());
    };
    if (value->is_object() || value->is_array()) {
        // For an array the library supplies the indexes as keys, so its items are looked up as
        // "--0", "--1" and so on.
        for (const auto& item : value->items()) {
            apply_item(item.key(), item.value());
        }
    } else if (!value->is_null()) {
        apply_item("", *value);
    }
}

// The entries point into the two records passed in, so the list must not outlive them and a write
// through it changes the record itself. The flag is true for directory settings. A path option
// that is not listed here is not joined to the models root by fix_relative_model_paths.
std::vector<ModelPathSetting> model_path_settings(VXContextParams& ctx, VXGenerationParams& gen) {
    return {
        {"model", &ctx.model_path, false},
        {"clip_l", &ctx.clip_l_path, false},
        {"clip_g", &ctx.clip_g_path, false},
        {"clip_vision", &ctx.clip_vision_path, false},
        {"t5xxl", &ctx.t5xxl_path, false},
        {"llm", &ctx.llm_path, false},
        {"llm_vision", &ctx.llm_vision_path, false},
        {"diffusion-model", &ctx.diffusion_model_path, false},
        {"high-noise-diffusion-model", &ctx.high_noise_diffusion_model_path, false},
        {"uncond-diffusion-model", &ctx.uncond_diffusion_model_path, false},
        {"embeddings-connectors", &ctx.embeddings_connectors_path, false},
        {"vae", &ctx.vae_path, false},
        {"audio-vae", &ctx.audio_vae_path, false},
        {"audio-encoder", &ctx.audio_encoder_path, false},
        {"taesd", &ctx.taesd_path, false},
        {"upscale-model", &ctx.esrgan_path, false},
        {"control-net", &ctx.control_net_path, false},
        {"ip-adapter", &ctx.ip_adapter_path, false},
        {"motion-module", &ctx.motion_module_path, false},
        {"photo-maker", &ctx.photo_maker_path, false},
        {"pulid-weights", &ctx.pulid_weights_path, false},
        {"ad-model", &gen.ad_model_path, false},
        {"lora-model-dir", &ctx.lora_model_dir, true},
        {"embd-dir", &ctx.embedding_dir, true},
        {"hires-upscalers-dir", &ctx.hires_upscalers_dir, true},
    };
}

// Calls visit on each file name in the option and stores back whatever visit leaves in it. If
// visit prefixes "/m/", "a=x.json,b=y.json" becomes "a=/m/x.json,b=/m/y.json".
void for_each_tokenizer_file(std::string& option, const std::function<void(std::string& file)>& visit) {
    if (option.empty()) {
        return;
    }
    // Without any "=" the whole text is one file name, so a comma in it is not a separator.
    if (option.find('=') == std::string::npos) {
        visit(option);
        return;
    }
    // "slot=FILE" entries separated by commas.
    std::string rebuilt;
    size_t start = 0;
    // The <= lets an option ending in a comma produce a last empty entry, so the comma survives
    // the rebuild. After the final entry, start is size + 1 and the loop ends.
    while (start <= option.size()) {
        const size_t comma = std::min(option.find(',', start), option.size());
        std::string entry  = option.substr(start, comma - start);
        // The split is at the first "=", so a file name may contain further ones. An entry with no
        // "=" is copied unchanged.
        const size_t eq    = entry.find('=');
        if (eq != std::string::npos) {
            std::string file = entry.substr(eq + 1);
            visit(file);
            entry = entry.substr(0, eq + 1) + file;
        }
        rebuilt += (start == 0 ? "" : ",") + entry;
        start = comma + 1;
    }
    option = rebuilt;
}

namespace {

// `path` joined to `base` when it is relative (an empty base leaves it).
void join_to_root(const fs::path& base, std::string& path) {
    // A root directory is enough to leave a path alone, so on Windows a path such as \models
    // without a drive letter is not joined either.
    if (path.empty() || base.empty() || fs::path(path).has_root_directory()) {
        return;
    }
    const std::string joined = (base / path).string();
    EX_LOG_DEBUG("%s => %s", path.c_str(), joined.c_str());
    path = joined;
}

} // namespace

// Meant to run once on freshly filled records. When the root is itself relative, joined paths are
// still relative, and a second run would prefix them again: with root "models", "a" becomes
// "models/a" and then "models/models/a".
void fix_relative_model_paths(const std::string& models_root_path, VXContextParams& ctx, VXGenerationParams& gen) {
    const fs::path base(models_root_path);
    for (const ModelPathSetting& setting : model_path_settings(ctx, gen)) {
        join_to_root(base, *setting.value);
    }
    for_each_tokenizer_file(ctx.tokenizer, [&](std::string& file) { join_to_root(base, file); });
}

// A dot in the key descends one level per part: key "a.b" with the constraint 5 turns {} into
// {"a":{"b":5}}. Errors from the last step are logged and not passed on, so one bad constraint
// does not stop the ones after it.
void apply_constrain(json& target, const std::string& key, const json& constraint) {
    const size_t dot = key.find('.');
    if (dot != std::string::npos) {
        // A parent that holds text, a number or a list cannot have members, so it is kept as the
        // request gave it. Null is let through because indexing turns it into an object.
        if (!target.is_object() && !target.is_null()) {
            return;
        }
        apply_constrain(target[key.substr(0, dot)], key.substr(dot + 1), constraint);
        return;
    }
    const std::string shown = constraint.dump(-1, ' ', false, json::error_handler_t::replace);
    try {
        apply_constrain_step(target, key, constraint);
    } catch (const std::exception& e) {
        EX_LOG_ERROR("apply_constrain(%s,%s): exception caught %s", key.c_str(), shown.c_str(), e.what());
    } catch (...) {
        EX_LOG_ERROR("apply_constrain(%s,%s): unknown exception caught", key.c_str(), shown.c_str());
    }
}

bool VxServer::parse_config(const char* path, std::string* why) {
    // Having no configuration file is a success and leaves all settings as they are.
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        EX_LOG_ERROR("Error opening %s", path);
        if (why) {
            *why = std::string("cannot open ") + path;
        }
        return false;
    }
    try {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The last two arguments turn exceptions on and comment support off, so a comment in the
        // file is a syntax error. Parsing throws before the assignment, in which case config_json
        // keeps its earlier value.
        config_json = json::parse(text, nullptr, true, false);
        // The document's options go first and those of the selected model entry second, so the
        // entry wins where both set the same one.
        parse_json_config(config_json);
        std::string model;
        if (config_json.is_object() && config_json.contains("default-model")) {
            model = config_json["default-model"].get<std::string>();
        }
        if (model.empty()) {
            // The at() calls throw on an empty list or a first entry without a name, which makes
            // the load fail with the library's message.
            model = has_models_array(config_json) ? config_json["models"].at(0).at("name").get<std::string>()
                                                   : std::string(k_fallback_model);
        }
        current_model = model;
        if (config_json.is_object() && config_json.contains("models")) {
            const json entry = model_json(current_model);
            // A default name that matches no entry is not an error here: model_json gives null and
            // only the document's options apply.
            if (!is_empty_entry(entry)) {
                parse_json_config(entry);
            }
        }
    } catch (const std::exception& e) {
        EX_LOG_ERROR("parse_config() exception caught: %s", e.what());
        if (why) {
            // The JSON library's text: a syntax error names its line and column.
            *why = e.what();
        }
        return false;
    } catch (...) {
        EX_LOG_ERROR("parse_config() - unknown exception caught");
        if (why) {
            *why = "unknown error";
        }
        return false;
    }
    return true;
}

void VxServer::parse_json_config(const json& value) {
    apply_json_options(value, svr_params, ctx_params, gen_params);
}

// A named default wins over the first entry's name and is returned without checking that such an
// entry exists. Values of the wrong type are passed over, where parse_config would throw on them.
std::string VxServer::default_model_name() const {
    if (!has_models_array(config_json)) {
        return "";
    }
    auto named = config_json.find("default-model");
    if (named != config_json.end() && named->is_string() && !named->get<std::string>().empty()) {
        return named->get<std::string>();
    }
    const json& models = config_json["models"];
    if (!models.empty() && models[0].is_object()) {
        auto name = models[0].find("name");
        if (name != models[0].end() && name->is_string()) {
            return name->get<std::string>();
        }
    }
    return "";
}

// Returns a copy, so the result stays valid after the lock is released. It takes no lock itself;
// apply_constrains, largest_side and switch_to_model call it while holding params_mutex.
json VxServer::model_json(const std::string& name) const {
    if (!has_models_array(config_json)) {
        return nullptr;
    }
    const json& models = config_json["models"];
    // No name: the "default-model" entry (the first entry when none is named).
    const std::string wanted = name.empty() ? default_model_name() : name;
    // Reached when no name was given and neither a default nor a first name exists; the first
    // entry is then returned whatever it holds.
    if (wanted.empty()) {
        return models.empty() ? json() : models[0];
    }
    for (const json& entry : models) {
        if (!entry.is_object()) {
            continue;
        }
        auto entry_name = entry.find("name");
        // The match is exact and case-sensitive, and the first of several entries with the same
        // name is used.
        if (entry_name != entry.end() && entry_name->is_string() && entry_name->get<std::string>() == wanted) {
            return entry;
        }
    }
    return nullptr;
}

void VxServer::fix_relative_paths() {
    fix_relative_model_paths(svr_params.models_root_path, ctx_params, gen_params);
}

json VxServer::apply_constrains(json request, const std::string& model_name) {
    json result = std::move(request);
    json entry;
    std::optional<int32_t> default_sides[2];
    {
        // The lock covers only the copying of the entry and default sizes; the constraints are
        // then applied to local data without holding up a model switch.
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        entry = model_json(model_name);
        default_sides[0] = gen_params.width;
        default_sides[1] = gen_params.height;
    }
    if (entry.is_object()) {
        auto constrains = entry.find("constrains");
        if (constrains != entry.end() && constrains->is_object()) {
            fill_size_for_constraints(result, *constrains, default_sides[0], default_sides[1]);
            // The library's default object type iterates in sorted key order, so "height" is
            // applied before "width" and each works on the result of the last. With maxima of 1024
            // for height and 768 for width, 2048x1024 becomes 1024x512 and then 768x384.
            for (const auto& item : constrains->items()) {
                apply_constrain(result, item.key(), item.value());
            }
        }
    }
    return result;
}

// Returns 0 when the current entry sets no usable bound, so callers must not read 0 as a limit.
int64_t VxServer::largest_side() {
    std::shared_lock<std::shared_mutex> lock(params_mutex);
    const json entry = model_json(current_model);
    if (!entry.is_object() || !entry.contains("constrains") || !entry["constrains"].is_object()) {
        return 0;
    }
    const json& constrains = entry["constrains"];
    int64_t     largest    = 0;
    for (const char* side : {"width", "height"}) {
        if (!bounds_side(constrains, side) || !constrains[side]["max"].is_number()) {
            continue;
        }
        const int64_t bound = std::max<int64_t>(json_to_int32(constrains[side]["max"]), 1);
        // The smaller maximum is the effective one, because each bounded side limits the larger of
        // the two: maxima of 1024 and 768 give 768.
        largest             = largest == 0 ? bound : std::min(largest, bound);
    }
    return largest;
}

// Layers the sources from weakest to strongest: built-in defaults, the document's options, the
// entry's options, the command line. It writes only to the records passed in, so callers can build
// settings for an entry without touching the running ones.
bool VxServer::build_model_settings(const json& entry, VXSvrParams& svr, VXContextParams& ctx,
                                    VXGenerationParams& gen) const {
    // The callers pass a copy of the running server settings, so directories already in the list
    // would otherwise remain alongside the newly read ones.
    svr.model_dirs.clear(); // the command line below fills them again
    ctx.lora_model_dir.clear();
    apply_brelvik_defaults(svr, ctx, gen);
    apply_json_options(config_json, svr, ctx, gen);
    apply_json_options(entry, svr, ctx, gen);
    if (argc_ > 0 && argv_ != nullptr &&
        !parse_options(argc_, argv_, {svr.get_options(), ctx.get_options(), gen.get_options()})) {
        return false;
    }
    // An unset seed and any negative one are folded into the single value -1.
    if (!gen.seed.has_value() || *gen.seed < 0) {
        gen.seed = -1;
    }
    // Has to follow every source, since the models root and the paths may each come from any of
    // them.
    fix_relative_model_paths(svr.models_root_path, ctx, gen);
    if (svr.model_dirs.empty() && !svr.models_root_path.empty()) {
        svr.model_dirs.push_back(svr.models_root_path);
    }
    return true;
}

// Returns true once the entry is current, including when it already was, and false for an unknown
// name. It throws when the command line cannot be applied. The new records are built under a
// shared lock and swapped in under an exclusive one.
bool VxServer::switch_to_model(const std::string& name) {
    EX_LOG_VERBOSE("switch_to_model(\"%s\")", name.c_str());
    VXSvrParams svr;
    VXContextParams ctx;
    VXGenerationParams gen;
    std::string entry_name;
    {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        if (!has_models_array(config_json)) {
            return name.empty() || name == k_fallback_model;
        }
        const json entry = model_json(name);
        if (is_empty_entry(entry)) {
            return false;
        }
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
            entry_name = entry["name"].get<std::string>();
        }
        if (entry_name == current_model) {
            return true;
        }
        // Everything is built aside first: a failure leaves the running
        // settings and the loaded model as they are.
        svr = svr_params;
        if (!build_model_settings(entry, svr, ctx, gen)) {
            throw std::runtime_error("the command line does not apply to model '" + entry_name + "'");
        }
    }
    done_init();
    // The shared lock has ended by now, because taking the exclusive lock on the same mutex while
    // still holding it would deadlock. ctx_mutex is taken before params_mutex and stays held until
    // the function returns, across both the swap and ensure_ctx.
    std::lock_guard<std::mutex> ctx_lock(ctx_mutex);
    // The old context is dropped before the records change, so it is never paired with the new
    // entry's settings.
    runtime.set_ctx(nullptr);
    {
        std::unique_lock<std::shared_mutex> lock(params_mutex);
        svr_params = std::move(svr);
        ctx_params = std::move(ctx);
        gen_params = std::move(gen);
        current_model = entry_name;
        log_level = svr_params.log_level;
        log_color = svr_params.color;
    }
    ensure_ctx();
    EX_LOG_VERBOSE("current_model = %s", entry_name.c_str());
    return true;
}

namespace {

// What a request may ask of one side for an entry, and what it gets without
// asking: the entry's constraint ("min"/"max" bounds, a forced number, or a
// list of sizes), else the server-wide limits; the default is the
// constraint's, else the entry's configured size, else the library's.
json side_json(const json& constrains, const char* side, std::optional<int32_t> configured) {
    const json none;
    // For a non-object the end iterator is only a placeholder that gives the variable a type; the
    // next line checks is_object again before using it.
    auto it                  = constrains.is_object() ? constrains.find(side) : constrains.end();
    const json& constraint   = constrains.is_object() && it != constrains.end() ? *it : none;
    const json fallback      = configured ? json(*configured) : json(k_library_default_side);
    // Bounds that are missing or not numbers fall through to the server-wide limits at the end.
    if (constraint.is_object() && constraint.contains("min") && constraint.contains("max") &&
        constraint["min"].is_number() && constraint["max"].is_number()) {
        return {{"min", json_to_int32(constraint["min"])},
                {"max", json_to_int32(constraint["max"])},
                {"default", constraint.contains("default") ? constraint["default"] : fallback}};
    }
    if (constraint.is_number()) {
        // A forced size is expressed as a range of one value: 1024 gives min, max and default all
        // 1024.
        return {{"min", constraint}, {"max", constraint}, {"default", constraint}};
    }
    if (constraint.is_array() && !constraint.empty()) {
        return {{"choices", constraint}, {"default", constraint[0]}};
    }
    return {{"min", k_listed_min_side}, {"max", k_listed_max_side}, {"default", fallback}};
}

} // namespace

json VxServer::configured_models_json() const {
    json list = json::array();
    if (!has_models_array(config_json)) {
        return list;
    }
    for (const json& entry : config_json["models"]) {
        auto name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || name == entry.end() || !name->is_string()) {
            continue;
        }
        // The sizes the entry's settings give (the running ones for the
        // current model, which took the command line as well).
        std::optional<int32_t> width  = gen_params.width;
        std::optional<int32_t> height = gen_params.height;
        // Other entries are resolved in full on local records, so the listing shows the sizes a
        // switch to them would bring while the running settings stay unchanged.
        if (name->get<std::string>() != current_model) {
            VXSvrParams svr = svr_params;
            VXContextParams ctx;
            VXGenerationParams gen;
            // An entry the command line cannot be applied to is left out of the list;
            // switch_to_model would throw for it.
            if (!build_model_settings(entry, svr, ctx, gen)) {
                continue;
            }
            width  = gen.width;
            height = gen.height;
        }
        const json constrains = entry.contains("constrains") ? entry["constrains"] : json();
        json item             = {{"name", *name},
                                 {"width", side_json(constrains, "width", width)},
                                 {"height", side_json(constrains, "height", height)}};
        if (entry.contains("tag")) {
            item["tag"] = entry["tag"];
        }
        list.push_back(std::move(item));
    }
    return list;
}
