/*
 * Compares the keys of a parsed configuration document with the keys the server knows and turns
 * each mismatch into a line of text. The known names are a short fixed list per level, the long
 * option names gathered from the parameter tables and, for constraint keys, the request key
 * schema. config_key_reports walks the top level, then the "server" object, then the model
 * entries, which go through check_entry as a single entry does in model_entry_key_reports. The
 * functions change nothing in the document and return their findings as strings, so an empty list
 * means that no mismatch was found.
 */
#include "config_keys.h"

#include "api/option_table.h"
#include "request_keys.h"
#include "runtime.h"

using json = nlohmann::json;
using vx::api::closest_name;

namespace {

// The keys of the file's own structure, besides the options.
const std::vector<std::string> k_top_keys   = {"server", "default-model", "models"};
const std::vector<std::string> k_entry_keys = {"name", "tag", "constrains"};

// The long option names of the three tables, without "--".
const std::vector<std::string>& option_names() {
    // Built on the first call and kept for the life of the process, since filling it makes three
    // parameter objects and walks their tables. Just the name strings are copied out, so nothing
    // in the list depends on those objects once the lambda returns.
    static const std::vector<std::string> names = [] {
        VXSvrParams svr;
        VXContextParams ctx;
        VXGenerationParams gen;
        std::vector<std::string> all;
        for (const ArgOptions& table : {svr.get_options(), ctx.get_options(), gen.get_options()}) {
            // The lambda is generic because the five lists of a table hold rows of different
            // types; it needs nothing of a row but long_name.
            auto add = [&](const auto& rows) {
                for (const auto& row : rows) {
                    // A row without a long name, or with a bare "--", is left out, so no listed
                    // name is empty.
                    if (row.long_name.size() > 2) {
                        all.push_back(row.long_name.substr(2));
                    }
                }
            };
            add(table.bool_options);
            add(table.int_options);
            add(table.float_options);
            add(table.string_options);
            add(table.manual_options);
        }
        return all;
    }();
    return names;
}

bool is_option(const std::string& key) {
    // Both spellings count: "--threads" and "threads" are looked up as "threads". The rest must
    // match exactly, and a key of just "--" becomes empty and matches nothing.
    const std::string name = key.size() >= 2 && key.compare(0, 2, "--") == 0 ? key.substr(2) : key;
    for (const std::string& option : option_names()) {
        if (option == name) {
            return true;
        }
    }
    return false;
}

bool is_one_of(const std::string& key, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name == key) {
            return true;
        }
    }
    return false;
}

// "unknown <kind> "<key>"<where> was ignored", and the nearest known key.
std::string report(const char* kind, const std::string& key, const std::string& where, const std::string& nearest) {
    std::string text = std::string("unknown ") + kind + " \"" + key + "\"" + where + " was ignored";
    if (!nearest.empty()) {
        text += "; did you mean \"" + nearest + "\"?";
    }
    return text;
}

std::vector<std::string> with_options(std::vector<std::string> names) {
    names.insert(names.end(), option_names().begin(), option_names().end());
    return names;
}

std::string entry_label(const json& entry, size_t index) {
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) {
        return "model entry \"" + name->get<std::string>() + "\"";
    }
    // The index counts from 0 and the label from 1: an unnamed first entry is "model entry 1".
    return "model entry " + std::to_string(index + 1);
}

// The request keys of one level of the schema (a list of objects: its object).
std::vector<std::string> level_keys(const json& level) {
    std::vector<std::string> keys;
    // The first element stands for the whole list. An empty list or a plain value gives no names,
    // so a path that goes on below such a level is reported as unknown.
    const json& objects = level.is_array() && !level.empty() ? level[0] : level;
    if (objects.is_object()) {
        for (const auto& item : objects.items()) {
            keys.push_back(item.key());
        }
    }
    return keys;
}

// A dotted constraint key against the request key schema: the report of its
// first part that the schema does not know, or nothing.
void check_constraint_key(const std::string& key, const std::string& where, std::vector<std::string>& out) {
    // Each turn takes one dotted part and steps one level down. If the schema holds {"hires":
    // {"scale": ...}}, the key "hires.scal" passes "hires", sets known to "hires.", fails at
    // "scal" and is reported whole, with "hires.scale" as the suggestion when closest_name finds
    // it.
    const json* level = &request_key_schema();
    std::string known;
    size_t start = 0;
    while (true) {
        const size_t dot       = key.find('.', start);
        const std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const std::vector<std::string> names = level_keys(*level);
        if (!is_one_of(part, names)) {
            // The nearest key of the level where the path leaves the schema.
            const std::string nearest = closest_name(part, names);
            out.push_back(report("request key", key, where, nearest.empty() ? "" : known + nearest));
            return;
        }
        if (dot == std::string::npos) {
            return;
        }
        const json& objects = level->is_array() && !level->empty() ? (*level)[0] : *level;
        // The const operator[] of the JSON library must not be given a missing key; the is_one_of
        // test above guarantees that part exists here.
        level               = &objects[part];
        known += part + ".";
        start = dot + 1;
    }
}

void check_entry(const json& entry, size_t index, std::vector<std::string>& out) {
    if (!entry.is_object()) {
        return;
    }
    const std::string label = entry_label(entry, index);
    for (const auto& item : entry.items()) {
        if (!is_one_of(item.key(), k_entry_keys) && !is_option(item.key())) {
            out.push_back(report("configuration key", item.key(), " in " + label,
                                 closest_name(item.key(), with_options(k_entry_keys))));
        }
    }
    auto constrains = entry.find("constrains");
    if (constrains != entry.end() && constrains->is_object()) {
        for (const auto& item : constrains->items()) {
            check_constraint_key(item.key(), " in the \"constrains\" of " + label, out);
        }
    }
}

} // namespace

std::vector<std::string> model_entry_key_reports(const json& entry) {
    std::vector<std::string> out;
    // The entry stands alone, so index 0 makes it "model entry 1" when it has no name.
    check_entry(entry, 0, out);
    return out;
}

std::vector<std::string> config_key_reports(const json& document) {
    std::vector<std::string> out;
    if (!document.is_object()) {
        return out;
    }
    auto server            = document.find("server");
    const bool server_object = server != document.end() && server->is_object();
    for (const auto& item : document.items()) {
        const std::string& key = item.key();
        // Tested before the list of top-level keys, which contains "server" and would accept it
        // whatever its value is.
        if (key == "server" && !server_object) {
            out.push_back("configuration key \"server\" holds no object and was ignored");
        } else if (is_one_of(key, k_top_keys)) {
            continue;
        } else if (!server_object && is_option(key)) {
            continue; // without a "server" object the document's own keys are the options
        } else if (is_option(key)) {
            out.push_back("configuration key \"" + key +
                          "\" was ignored: options belong in the \"server\" object or a model entry");
        } else {
            // Option names are suggested only while the top level may hold options; with a
            // "server" object the suggestion would lead to a key that is ignored there.
            out.push_back(report("configuration key", key, "",
                                 closest_name(key, server_object ? k_top_keys : with_options(k_top_keys))));
        }
    }
    if (server_object) {
        for (const auto& item : server->items()) {
            if (!is_option(item.key())) {
                out.push_back(report("configuration key", item.key(), " in \"server\"",
                                     closest_name(item.key(), option_names())));
            }
        }
    }
    auto models = document.find("models");
    if (models != document.end() && models->is_array()) {
        for (size_t i = 0; i < models->size(); ++i) {
            check_entry((*models)[i], i, out);
        }
    }
    return out;
}
