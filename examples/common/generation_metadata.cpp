/*
 * Turns a generation document into the parameters text and the embeddable metadata of an image,
 * and edits it: passes are appended, the seed is read and file paths are made relative. Rendering
 * runs through webui_parameters, which joins the prompt, the tags from append_lora_tags and the
 * item line from parameter_items; the text forms parse first and then take the same route. Path
 * edits resolve the folders with folder_base and walk the document recursively in
 * relativize_paths. Run them once per document, since a path already made relative would next be
 * resolved against the working directory.
 */
#include "generation_metadata.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"

namespace {

using json = nlohmann::json;

// Compared for exact equality in webui_parameters, so a document with any other version suffix
// gets no parameters text.
constexpr const char* kSchema = "veltrix.generation/v1";

// Maps sampler identifiers to display names. An identifier without an entry is still reported by
// parameter_items, under a separate key.
const std::unordered_map<std::string, std::string>& sampler_names() {
    static const std::unordered_map<std::string, std::string> names = {
        {"euler", "Euler"},       {"euler_a", "Euler a"},         {"heun", "Heun"},
        {"dpm2", "DPM2"},         {"dpm++2s_a", "DPM++ 2S a"},    {"dpm++2m", "DPM++ 2M"},
        {"dpm++2m_sde", "DPM++ 2M SDE"}, {"lcm", "LCM"},
    };
    return names;
}

const std::unordered_map<std::string, std::string>& scheduler_names() {
    static const std::unordered_map<std::string, std::string> names = {
        {"discrete", "Normal"}, {"karras", "Karras"}, {"exponential", "Exponential"},
        {"sgm_uniform", "SGM Uniform"}, {"simple", "Simple"}, {"ddim_uniform", "DDIM"},
        {"beta", "Beta"},
    };
    return names;
}

// The path without the extension of its file name; a file name whose only dot
// is its first character keeps it. The folder part stays.
std::string without_extension(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    const size_t name      = separator == std::string::npos ? 0 : separator + 1;
    // The last dot is searched in the whole path and may lie in a folder name; comparing it with
    // the start of the file name rules that out. In "/m.v1/model" the dot is at 2 and the name
    // starts at 6, so nothing is cut, while "a.b.c" becomes "a.b".
    const size_t dot       = path.rfind('.');
    if (dot != std::string::npos && dot > name) {
        return path.substr(0, dot);
    }
    return path;
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw, so a
// prompt or path with stray bytes still renders.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string's characters, any other value's compact JSON; quoted as a JSON
// string when the text would break the item list.
std::string item_value(const json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : compact(value);
    // Items are joined with ", " and ": ", so a comma or colon inside a value would read as a new
    // item and a line break would end the line. Arrays are caught too: [1,2] holds a comma and
    // becomes a quoted string.
    if (text.find_first_of("\n\r\",:") != std::string::npos) {
        text = compact(json(text));
    }
    return text;
}

// The number under `key` of `object` as a 32-bit integer, range-checked
// before it is converted: a number outside that range raises the JSON
// library's out-of-range error, a value of another type its type error (as
// the plain conversion does); a fraction is cut off. `fallback` stands for a
// missing key when given, else the key is required.
int32_t int32_at(const json& object, const char* key, std::optional<int32_t> fallback = std::nullopt) {
    if (fallback && !object.contains(key)) {
        return *fallback;
    }
    const json& value = object.at(key);
    if (!value.is_number()) {
        return value.get<int32_t>(); // raises the type error
    }
    // A float converts by cutting off its fraction: it must lie strictly
    // between the neighbours of the range's ends.
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    bool in_range          = false;
    // The unsigned test has to come first: is_number_integer() is true for unsigned values as
    // well, and 18446744073709551615 would turn into -1 in the signed comparison and pass.
    if (value.is_number_unsigned()) {
        in_range = value.get<uint64_t>() <= (uint64_t)kMax;
    } else if (value.is_number_integer()) {
        in_range = value.get<int64_t>() >= kMin && value.get<int64_t>() <= kMax;
    } else {
        // Both limits are exact in a double. 2147483647.9 passes and is cut to 2147483647, while
        // 2147483648.0 is refused; converting it would be undefined behaviour.
        in_range = value.get<double>() > (double)kMin - 1.0 && value.get<double>() < (double)kMax + 1.0;
    }
    if (!in_range) {
        throw json::out_of_range::create(406, std::string("\"") + key + "\" " + compact(value) +
                                                  " is not a 32-bit integer", &value);
    }
    return value.get<int32_t>();
}

class ItemList {
public:
    // Takes the value text as it stands: text that may hold a comma, colon, quote or line break
    // has to go through item_value() first.
    void add(const std::string& key, const std::string& value_text) {
        if (!text_.empty()) {
            text_ += ", ";
        }
        text_ += key;
        text_ += ": ";
        text_ += value_text;
    }
    void add(const std::string& key, const json& value) { add(key, item_value(value)); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Adds one tag per usable LoRA, in list order. The prompt "a cat " with a LoRA at
// "/m/style.safetensors" and multiplier 0.8 becomes "a cat", one space, and a tag with the name
// style and the weight 0.8.
void append_lora_tags(const json& root, std::string& text) {
    if (!root.contains("loras")) {
        return;
    }
    bool trimmed = false;
    for (const json& lora : root.at("loras")) {
        if (lora.value("is_high_noise", false)) {
            continue;
        }
        std::string name        = lora.at("path").get<std::string>();
        const size_t separator  = name.find_last_of("/\\");
        if (separator != std::string::npos) {
            name.erase(0, separator + 1);
        }
        name = without_extension(name);
        // These characters delimit the tag or the line and the tag form has no quoting, so such a
        // LoRA is left out rather than written as a tag that reads differently.
        if (name.empty() || name.find_first_of("\n\r:<>") != std::string::npos) {
            continue;
        }
        // The prompt loses its trailing whitespace only when a tag is really about to be added;
        // without tags it stays byte for byte as it was.
        if (!trimmed) {
            // isspace() needs a value in the unsigned char range, and a UTF-8 byte held in a plain
            // char may be negative.
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
                text.pop_back();
            }
            trimmed = true;
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += "<lora:" + name + ":" + compact(lora.at("multiplier")) + ">";
    }
}

// The order of the add() calls is the order of the line. Keys read with at() outside a contains()
// test are required and raise the library's error when missing.
std::string parameter_items(const json& root) {
    const json& sample = root.at("sample_params");
    ItemList items;

    if (sample.contains("custom_sigmas")) {
        // n sigmas bound n - 1 steps; an empty list counts as none.
        const size_t sigmas = sample.at("custom_sigmas").size();
        // 21 sigmas give 20 steps, and sample_steps may then be missing because it is not read.
        // The zero test keeps the unsigned subtraction from wrapping around.
        items.add("Steps", json(sigmas == 0 ? size_t(0) : sigmas - 1));
    } else {
        items.add("Steps", sample.at("sample_steps"));
    }

    const std::string method = sample.at("sample_method").get<std::string>();
    const auto sampler       = sampler_names().find(method);
    if (sampler != sampler_names().end()) {
        items.add("Sampler", item_value(json(sampler->second)));
    } else {
        // The separate key keeps "Sampler" limited to names from the table.
        items.add("VELTRIX Sampler", item_value(json(method)));
    }

    if (sample.contains("scheduler")) {
        const std::string scheduler = sample.at("scheduler").get<std::string>();
        const auto schedule         = scheduler_names().find(scheduler);
        if (schedule != scheduler_names().end()) {
            items.add("Schedule type", item_value(json(schedule->second)));
        } else {
            items.add("VELTRIX Schedule", item_value(json(scheduler)));
        }
    }

    items.add("CFG scale", sample.at("guidance").at("txt_cfg"));
    items.add("Seed", root.at("seed"));
    items.add("Size", std::to_string(int32_at(root, "width")) + "x" + std::to_string(int32_at(root, "height")));

    if (root.contains("models")) {
        const json& models = root.at("models");
        std::string model;
        // "diffusion_model" wins when both keys are present. The folder part of the path stays in
        // the item; only the extension goes.
        if (models.contains("diffusion_model")) {
            model = models.at("diffusion_model").get<std::string>();
        } else if (models.contains("model")) {
            model = models.at("model").get<std::string>();
        }
        model = without_extension(model);
        if (!model.empty()) {
            items.add("Model", item_value(json(model)));
        }
        if (models.is_object() && models.contains("vae")) {
            items.add("VAE", models.at("vae"));
        }
    }

    if (sample.contains("eta")) {
        items.add("Eta", sample.at("eta"));
    }
    // Zero, a negative number and a missing key all mean no item. The test uses the 32-bit value,
    // while the item prints the JSON number as stored.
    if (int32_at(root, "clip_skip", 0) > 0) {
        items.add("Clip skip", root.at("clip_skip"));
    }
    if (root.contains("strength")) {
        items.add("Denoising strength", root.at("strength"));
    }
    if (root.contains("hires")) {
        const json& hires = root.at("hires");
        // A block that is present but not enabled adds nothing; an enabled one must hold the
        // target size, the denoising strength and the upscaler.
        if (hires.value("enabled", false)) {
            items.add("Hires resize", std::to_string(int32_at(hires, "target_width")) + "x" +
                                          std::to_string(int32_at(hires, "target_height")));
            if (int32_at(hires, "steps", 0) > 0) {
                items.add("Hires steps", hires.at("steps"));
            }
            items.add("Denoising strength", hires.at("denoising_strength"));
            items.add("Hires upscaler", hires.at("upscaler"));
        }
    }
    // The explicit std::string selects the text overload of add(); a bare literal converts to
    // std::string and to json alike, which makes the call ambiguous.
    items.add("Version", std::string("veltrix"));
    return items.text();
}

} // namespace

std::string webui_parameters(const json& root) {
    // The type test must stay first, because value() throws on anything but an object.
    if (!root.is_object() || root.value("schema", std::string()) != kSchema || !root.contains("sample_params")) {
        return {};
    }

    std::string text = root.value("prompt", std::string());
    append_lora_tags(root, text);
    const std::string negative = root.value("negative_prompt", std::string());
    if (!negative.empty()) {
        text += "\nNegative prompt: " + negative;
    }
    // Written even after an empty prompt, so the items never move up to the first line.
    text += '\n';
    text += parameter_items(root);
    return text;
}

std::string generation_info_to_webui(const std::string& json_text) {
    if (json_text.empty()) {
        return {};
    }
    json root;
    try {
        // Only the parse is guarded: errors raised while rendering a document that did parse, such
        // as a missing seed, pass through to the caller.
        root = json::parse(json_text);
    } catch (const json::parse_error& e) {
        EX_LOG_WARN("generation_info_to_webui: error '%s' parsing: '%s'", e.what(), json_text.c_str());
        return {};
    }
    return webui_parameters(root);
}

std::string generation_info_to_image_metadata(const std::string& json_text) {
    if (json_text.empty()) {
        return {};
    }
    const std::string rendering = generation_info_to_webui(json_text);
    if (rendering.empty()) {
        return json_text;
    }
    // The JSON is the last item and stays unquoted; its own commas and colons can't be confused
    // with later items, as none follow.
    return rendering + ", VELTRIX: " + json_text;
}

std::string image_metadata_text(const json& document) {
    // Without this test a null value would be dumped as the word null and embedded.
    if (document.is_null()) {
        return {};
    }
    const std::string text      = compact(document);
    const std::string rendering = webui_parameters(document);
    if (rendering.empty()) {
        return text;
    }
    return rendering + ", VELTRIX: " + text;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A single pass over the input, so the ampersand of an entity just written is not escaped
    // again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string generation_xmp(const std::string& json_text) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:veltrix=\"urn:veltrix:generation:1.0/\">"
           "<veltrix:parameters>" +
           xml_escape(json_text) + "</veltrix:parameters></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// An empty base returns `post` without parsing it. Otherwise both texts must be valid JSON, and
// the result is dumped anew with object keys in the sorted order nlohmann::json keeps.
std::string merge_generation_info(const std::string& base, const std::string& post) {
    if (base.empty()) {
        return post;
    }
    json merged = json::parse(base);
    json pass   = json::parse(post);
    // Indexing inserts null for a missing key and push_back() turns null into an array, so the
    // first pass creates the list.
    merged["postprocess"].push_back(std::move(pass));
    return compact(merged);
}

void append_postprocess(json& base, json post) {
    // Indexing a null value would make it an object holding nothing but "postprocess"; the first
    // document has to become the base itself.
    if (base.is_null()) {
        base = std::move(post);
        return;
    }
    base["postprocess"].push_back(std::move(post));
}

int64_t generation_seed(const std::string& json_text, int64_t fallback) {
    if (json_text.empty()) {
        return fallback;
    }
    // Text that is no JSON document holds no seed either.
    json root;
    try {
        root = json::parse(json_text);
    } catch (const json::parse_error&) {
        return fallback;
    }
    return document_seed(root, fallback);
}

int64_t document_seed(const json& root, int64_t fallback) {
    if (!root.is_object()) {
        return fallback;
    }
    const json* document = &root;
    // Once this key is present the outer seed is not consulted: an inner document without a seed
    // gives the fallback.
    if (root.contains("inpaint_params")) {
        document = &root.at("inpaint_params");
        if (!document->is_object()) {
            return fallback;
        }
    }
    if (!document->contains("seed")) {
        return fallback;
    }
    // The document may come from anywhere: a seed that is no decimal text in
    // the signed 64-bit range gives the fallback.
    const json& seed = document->at("seed");
    // The string "42" gives 42, the JSON number 42 gives the fallback.
    if (!seed.is_string()) {
        return fallback;
    }
    try {
        // stoll() throws when it finds no digits or the value does not fit: "9223372036854775808"
        // is one above the maximum and yields the fallback.
        return std::stoll(seed.get<std::string>(), nullptr, 10);
    } catch (const std::exception&) {
        return fallback;
    }
}

namespace {

// The path relative to `base` (an absolute, normal folder); empty when it
// has no absolute form.
std::string relative_to(const std::string& path, const std::filesystem::path& base) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return std::string();
    }
    // Works on the path text alone, so the file need not exist and links are not followed. With
    // base "/loras", "/loras/a/x.bin" gives "a/x.bin" and "/other/y.bin" gives "../other/y.bin".
    // Paths without a common root, as on two Windows drives, give an empty result, and callers
    // then keep the old path.
    return absolute.lexically_normal().lexically_relative(base).string();
}

// A LoRA warning of the library quotes the file: its path made relative.
void relativize_lora_warning(json& warning, const std::filesystem::path& base) {
    static const std::string head = "LoRA '";
    static const std::string tail = "' could not be loaded and was not applied";
    if (!warning.is_string()) {
        return;
    }
    const std::string& text = warning.get_ref<const std::string&>();
    const size_t start = text.find(head);
    // The length test comes before the comparison: it keeps the subtraction from wrapping and
    // ensures that head and tail do not overlap.
    if (start == std::string::npos || text.size() < start + head.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return;
    }
    const size_t from = start + head.size();
    const std::string relative = relative_to(text.substr(from, text.size() - tail.size() - from), base);
    if (!relative.empty()) {
        // `text` refers into `warning`, so the new string is built in full before the assignment
        // replaces the old one. Anything ahead of the quoted path is kept.
        warning = text.substr(0, from) + relative + tail;
    }
}

// Rewrites the file paths of one document (and of its "inpaint_params" and
// "postprocess" documents): LoRA paths and the files LoRA warnings quote
// relative to `lora_base`, the hires upscaler's relative to `upscaler_base`
// (either null: left as they are).
void relativize_paths(json& value, const std::filesystem::path* lora_base, const std::filesystem::path* upscaler_base) {
    if (!value.is_object()) {
        return;
    }
    if (lora_base != nullptr && value.contains("loras")) {
        for (json& lora : value.at("loras")) {
            const std::string path = lora.value("path", std::string());
            const std::string relative = path.empty() ? path : relative_to(path, *lora_base);
            if (!relative.empty()) {
                lora["path"] = relative;
            }
        }
    }
    if (lora_base != nullptr && value.contains("warnings") && value.at("warnings").is_array()) {
        for (json& warning : value.at("warnings")) {
            relativize_lora_warning(warning, *lora_base);
        }
    }
    if (upscaler_base != nullptr && value.contains("hires") && value.at("hires").is_object()) {
        json& hires = value.at("hires");
        const auto path = hires.find("model_path");
        if (path != hires.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
            const std::string relative = relative_to(path->get<std::string>(), *upscaler_base);
            if (!relative.empty()) {
                *path = relative;
            }
        }
    }
    // Nested documents go through this same function, so their own passes are reached at any
    // depth.
    if (value.contains("inpaint_params")) {
        relativize_paths(value.at("inpaint_params"), lora_base, upscaler_base);
    }
    if (value.contains("postprocess")) {
        for (json& pass : value.at("postprocess")) {
            relativize_paths(pass, lora_base, upscaler_base);
        }
    }
}

// The absolute, normal form of a folder in *base; false when it has none.
bool folder_base(const std::string& folder, std::filesystem::path* base) {
    if (folder.empty()) {
        return false;
    }
    std::error_code error;
    *base = std::filesystem::absolute(folder, error);
    if (error) {
        return false;
    }
    *base = base->lexically_normal();
    // "/loras/" names the same folder as "/loras"; the empty last element of
    // the former would add a ".." to every relative path.
    if (!base->has_filename() && base->has_relative_path()) {
        *base = base->parent_path();
    }
    return true;
}

} // namespace

void relativize_lora_paths(json& value, const std::filesystem::path& base) {
    // `base` must not end in a separator, or the results gain an extra ".."; folder_base() yields
    // the right form.
    relativize_paths(value, &base, nullptr);
}

std::string generation_info_with_relative_lora_paths(const std::string& json_text, const std::string& lora_dir) {
    std::filesystem::path base;
    // These cases hand back the input byte for byte; past them the text is dumped anew, which can
    // change spacing and key order.
    if (json_text.empty() || !folder_base(lora_dir, &base)) {
        return json_text;
    }
    json root = json::parse(json_text);
    relativize_lora_paths(root, base);
    return compact(root);
}

void make_lora_paths_relative(json& document, const std::string& lora_dir) {
    make_server_paths_relative(document, lora_dir, "");
}

void make_server_paths_relative(json& document, const std::string& lora_dir, const std::string& upscalers_dir) {
    if (document.is_null()) {
        return;
    }
    std::filesystem::path lora_base, upscaler_base;
    const bool loras     = folder_base(lora_dir, &lora_base);
    const bool upscalers = folder_base(upscalers_dir, &upscaler_base);
    // A folder without a base is passed as null, which switches off its own group of rewrites and
    // leaves the other working.
    relativize_paths(document, loras ? &lora_base : nullptr, upscalers ? &upscaler_base : nullptr);
}
