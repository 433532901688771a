// A tiny external tokenizer description of the CLIP form (BPE, "x" 320,
// "y" 321, and a template wrapping a prompt in <s> 49406 and </s> 49407),
// written for the tests of the "tokenizer" option.
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace cond_test {

// Writes the description to `path` and returns the path.
inline std::string write_clip_tokenizer_json(const std::string& path) {
    using json = nlohmann::json;
    json d;
    d["model"]["type"]   = "BPE";
    d["model"]["vocab"]  = {{"x", 320}, {"y", 321}, {"<s>", 49406}, {"</s>", 49407}};
    d["model"]["merges"] = json::array();
    d["post_processor"]  = {{"type", "TemplateProcessing"},
                            {"single",
                             {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                              {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
                            {"special_tokens",
                             {{"<s>", {{"id", "<s>"}, {"ids", {49406}}, {"tokens", {"<s>"}}}},
                              {"</s>", {{"id", "</s>"}, {"ids", {49407}}, {"tokens", {"</s>"}}}}}}};
    std::ofstream(path, std::ios::binary) << d.dump();
    return path;
}

} // namespace cond_test
