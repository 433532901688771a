// The structured caption of a Fibo-2.0 prompt: a JSON prompt is split into
// caption and edit instruction and cleaned of empty and scoring fields, a
// plain prompt passes through, and an edit request becomes an object with
// one vision marker per reference image, the caption and the instruction.
#include <string>
#include <utility>

#include "conditioning/fibo2/fibo2_conditioner.h"

namespace {

using Json = Fibo2Conditioner::Json;

// Captions nest a few levels; anything deeper is not parsed at all, so that
// neither the parser's result nor the recursive cleaning and serialisation
// can run out of stack on an adversarial prompt.
constexpr int kMaxNesting = 64;

// Whether the brackets of `text` outside JSON strings nest deeper than kMaxNesting.
bool nests_too_deep(const std::string& text) {
    int depth      = 0;
    bool in_string = false;
    bool escaped   = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool is_empty_value(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           ((v.is_array() || v.is_object()) && v.empty());
}

void remove_key_twice_deep(Json& j, const char* key) {
    j.erase(key);
    for (auto& item : j.items()) {
        if (item.value().is_object()) {
            item.value().erase(key);
        }
    }
}

} // namespace

Json Fibo2Conditioner::clean_caption(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& e : value) {
            Json c = clean_caption(e);
            if (!is_empty_value(c)) {
                out.push_back(std::move(c));
            }
        }
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& item : value.items()) {
            Json c = clean_caption(item.value());
            if (!is_empty_value(c)) {
                out[item.key()] = std::move(c);
            }
        }
        return out;
    }
    return value;
}

std::pair<Json, Json> Fibo2Conditioner::parse_prompt(const std::string& prompt) {
    Json j = nests_too_deep(prompt) ? Json(Json::value_t::discarded)
                                    : Json::parse(prompt, nullptr, /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
    if (!j.is_object()) {
        return {Json(prompt), Json()};
    }

    Json edit;
    if (j.contains("edit_instruction")) {
        edit = j["edit_instruction"];
        j.erase("edit_instruction");
    }
    if (j.contains("structured_caption")) {
        Json caption = std::move(j["structured_caption"]);
        j            = std::move(caption);
        if (!j.is_object()) {
            return {std::move(j), std::move(edit)};
        }
    }

    const bool text_render_form = j.size() == 2 && j.contains("short_description") && j.contains("text_render");
    j = clean_caption(j);
    remove_key_twice_deep(j, "aesthetic_score");
    remove_key_twice_deep(j, "preference_score");
    j = clean_caption(j);

    if (text_render_form) {
        Json rebuilt                 = Json::object();
        rebuilt["short_description"] = j.contains("short_description") ? j["short_description"] : Json("");
        rebuilt["text_render"]       = j.contains("text_render") ? j["text_render"] : Json::array();
        j                            = std::move(rebuilt);
    }
    return {std::move(j), std::move(edit)};
}

std::string Fibo2Conditioner::format_prompt(const std::string& prompt, int image_count) {
    auto [caption, edit] = parse_prompt(prompt);

    if (image_count <= 0) {
        if (prompt.empty()) {
            return FIBO2_EMPTY_CAPTION;
        }
        if (caption.is_null()) {
            return "{}";
        }
        if (caption.is_string()) {
            return caption.get<std::string>();
        }
        if ((caption.is_object() || caption.is_array()) && caption.empty()) {
            return "{}";
        }
        return caption.dump();
    }

    if (edit.is_null()) {
        caption = Json();
        edit    = Json(prompt);
    }
    Json o = Json::object();
    if (image_count == 1) {
        o["image"] = FIBO2_VISION_MARKER;
    } else {
        for (int i = 1; i <= image_count; ++i) {
            o["image_" + std::to_string(i)] = FIBO2_VISION_MARKER;
        }
    }
    if (!is_empty_value(caption)) {
        o["structured_caption"] = std::move(caption);
    }
    o["edit_instruction"] = std::move(edit);
    return o.dump();
}
