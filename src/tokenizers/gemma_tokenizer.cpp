#include "tokenizers/gemma_tokenizer.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/util.h"
#include "tokenizers/builtin_vocab.h"

namespace {

const char* kBlankSymbol = "\xE2\x96\x81"; // U+2581

std::vector<std::string> gemma_special_tokens(const std::string& pad, const std::string& eos, const std::string& bos,
                                              const std::string& unk) {
    // Ids 0 to 493 of the vocabulary.
    std::vector<std::string> first = {pad, eos, bos, unk, "<mask>", "[multimodal]"};
    for (int n = 0; n <= 98; ++n) {
        first.push_back("<unused" + std::to_string(n) + ">");
    }
    first.push_back("<start_of_turn>");
    first.push_back("<end_of_turn>");
    for (int n = 1; n <= 31; ++n) {
        first.push_back(std::string(n, '\n'));
    }
    for (int n = 2; n <= 31; ++n) {
        std::string run;
        for (int i = 0; i < n; ++i) {
            run += kBlankSymbol;
        }
        first.push_back(run);
    }
    for (const char* tag : {"<table>", "<caption>", "<thead>", "<tbody>", "<tfoot>", "<tr>", "<th>", "<td>",
                            "</table>", "</caption>", "</thead>", "</tbody>", "</tfoot>", "</tr>", "</th>", "</td>",
                            "<h1>", "<h2>", "<h3>", "<h4>", "<h5>", "<h6>", "<blockquote>", "</h1>", "</h2>",
                            "</h3>", "</h4>", "</h5>", "</h6>", "</blockquote>", "<strong>", "<em>", "<b>", "<i>",
                            "<u>", "<s>", "<sub>", "<sup>", "<code>", "</strong>", "</em>", "</b>", "</i>", "</u>",
                            "</s>", "</sub>", "</sup>", "</code>", "<a>", "<html>", "<body>", "<img>", "<span>",
                            "<bbox>", "<ul>", "<li>", "<div>", "<iframe>", "<footer>", "</a>", "</html>", "</body>",
                            "</img>", "</span>", "</bbox>", "</ul>", "</li>", "</div>", "</iframe>", "</footer>"}) {
        first.push_back(tag);
    }
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", b);
        first.push_back(name);
    }
    // Ids 255968 to 262143, and "<image_soft_token>", which has no id.
    std::vector<std::string> second;
    for (int n = 1; n <= 31; ++n) {
        second.push_back(std::string(n, '\t'));
    }
    second.push_back("<start_of_image>");
    second.push_back("<end_of_image>");
    for (int n = 99; n <= 6241; ++n) {
        second.push_back("<unused" + std::to_string(n) + ">");
    }
    second.push_back("<image_soft_token>");
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A JSON-escaped symbol read back; text that is no valid escape stays as written.
std::string unescape_symbol(const std::string& symbol) {
    const nlohmann::json parsed = nlohmann::json::parse("\"" + symbol + "\"", nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : symbol;
}

} // namespace

GemmaTokenizer::GemmaTokenizer(const std::string& merges_utf8_str, const std::string& vocab_json_str)
    : BPETokenizer("") {
    byte_level_             = false;
    byte_fallback_          = true;
    add_bos_                = true;
    pad_left_               = true;
    add_eos_                = false;
    normalize_before_split_ = false;
    pad_token_              = "<pad>";
    eos_token_              = "<eos>";
    bos_token_              = "<bos>";
    unk_token_              = "<unk>";
    pad_token_id_           = 0;
    eos_token_id_           = 1;
    bos_token_id_           = 2;
    unk_token_id_           = 3;
    special_tokens_         = gemma_special_tokens(pad_token_, eos_token_, bos_token_, unk_token_);
    if (!merges_utf8_str.empty() && !vocab_json_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_json_str);
    } else {
        load_from_merges(load_gemma_merges(), load_gemma_vocab_json());
    }
}

void GemmaTokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_json_str) {
    load_vocab_json(vocab_json_str);
    LOG_DEBUG("vocab size: %d", static_cast<int>(vocab_size()));
    std::vector<std::u32string> merges = split_utf32(merges_utf8_str, U'\n');
    LOG_DEBUG("merges size %zu", merges.size());
    for (std::u32string& line : merges) {
        const size_t blank = line.find(U' ');
        if (line.find(U'\\') == std::u32string::npos || blank == std::u32string::npos) {
            continue;
        }
        const std::string first  = unescape_symbol(utf32_to_utf8(line.substr(0, blank)));
        const std::string second = unescape_symbol(utf32_to_utf8(line.substr(blank + 1)));
        line                     = utf8_to_utf32(first + " " + second);
    }
    load_merges(merges);
}

std::string GemmaTokenizer::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ') {
            out += kBlankSymbol;
        } else {
            out += c;
        }
    }
    return out;
}
