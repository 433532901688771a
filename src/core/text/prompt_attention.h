// Prompt emphasis: "(text)" raises the weight of text by 1.1, "[text]" lowers
// it by 1/1.1, "(text:1.5)" sets an explicit factor, a backslash escapes a
// bracket, and the word BREAK becomes the marker piece ("BREAK", -1).
#pragma once

#include <string>
#include <utility>
#include <vector>

using PromptPieces = std::vector<std::pair<std::string, float>>;

// Pieces of text with their weights, adjacent pieces of equal weight joined.
// Never empty: a prompt without pieces gives ("", 1). Runs in time linear in
// the prompt, except that every bracket pair costs one multiplication per
// differently weighted piece it encloses.
PromptPieces parse_prompt_attention(const std::string& text);

// Whether a piece is the BREAK marker: the text "BREAK" with a negative
// weight (-1, times the factors of the brackets it stands in).
bool is_break_marker(const std::string& text, float weight);

// The weight the tokens of a piece take. The sign of the BREAK marker only
// marks it: a conditioner that encodes the marker's text gives its tokens the
// weight of the brackets around it, never a negated one.
float piece_token_weight(const std::string& text, float weight);

// Cuts every piece at quotation marks (straight and typographic, single and
// double): unquoted text stays one piece, quoted text (marks included) is
// handed on one UTF-8 character per piece; all keep their piece's weight.
PromptPieces split_quotation_attention(const PromptPieces& pieces);
