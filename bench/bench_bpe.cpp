// Byte-level BPE figures: microseconds to encode a 1,000-word prompt with a
// synthetic vocabulary of 20,000 merges (goal: under 2 ms), with the
// pre-split alone beside it. The merges are made so that every word of a
// generated word list ends as one token; the prompt mixes listed words
// (85 %) with unlisted ones that end in several tokens. Median of runs after
// a warm-up; the first encode (which builds the merge index) is shown apart.
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/util.h"
#include "tokenizers/bpe_tokenizer.h"

namespace {

// Alternatives are tried from left to right, and letters, digits and punctuation each take one
// leading space with them. The \s+(?!\S) branch gives back the last blank before a word, so "a  b"
// splits into "a", " " and " b".
const char* kPattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

using Ranks = std::map<SymbolPair, int>;

// Plain reference merging: each round joins the adjacent pair of lowest rank at all its places,
// until no neighbours have a rank. With empty ranks the result is the single characters.
std::vector<std::u32string> merge_word(const std::u32string& word, const Ranks& ranks) {
    std::vector<std::u32string> symbols;
    for (char32_t c : word) {
        symbols.emplace_back(1, c);
    }
    while (symbols.size() > 1) {
        // Ranks start at 0, so -1 can stand for no ranked pair.
        int best = -1;
        size_t at = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = ranks.find({symbols[i], symbols[i + 1]});
            if (found != ranks.end() && (best < 0 || found->second < best)) {
                best = found->second;
                at   = i;
            }
        }
        if (best < 0) {
            break;
        }
        const SymbolPair pair(symbols[at], symbols[at + 1]);
        std::vector<std::u32string> merged;
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == pair.first && symbols[i + 1] == pair.second) {
                merged.push_back(pair.first + pair.second);
                // Skips the right half just consumed, so overlapping matches join from the left: a
                // a a with the pair (a, a) gives aa a.
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols.swap(merged);
    }
    return symbols;
}

// One to four syllables of two or three ASCII letters, hence 2 to 12 letters.
std::string random_word(std::mt19937& rng) {
    static const std::string consonants = "bcdfghjklmnprstvwz";
    static const std::string vowels     = "aeiouy";
    const int syllables                  = 1 + static_cast<int>(rng() % 4);
    std::string word;
    for (int s = 0; s < syllables; ++s) {
        word += consonants[rng() % consonants.size()];
        word += vowels[rng() % vowels.size()];
        if (rng() % 3 == 0) {
            word += consonants[rng() % consonants.size()];
        }
    }
    return word;
}

class SyntheticBPE : public BPETokenizer {
public:
    // The vocabulary holds the byte symbols first, then one joined string per merge in rank order.
    // Splitting at the first blank is enough because the symbols spell a space as U+0120, never as
    // U+0020.
    SyntheticBPE(const std::vector<std::u32string>& merges) : BPETokenizer(kPattern) {
        load_byte_table();
        std::vector<std::u32string> vocab;
        for (const auto& entry : bytes_to_unicode()) {
            vocab.push_back(entry.second);
        }
        for (const auto& line : merges) {
            const size_t blank = line.find(U' ');
            vocab.push_back(line.substr(0, blank) + line.substr(blank + 1));
        }
        load_merges(merges);
        load_vocab(vocab);
    }
};

} // namespace

int main() {
    const size_t kMerges = 20000;
    // The fixed seed keeps the word list and merges the same from run to run.
    std::mt19937 rng(1234);

    // Words and merges: each new word gets merges until it is one symbol.
    Ranks ranks;
    std::vector<std::u32string> merges;
    std::vector<std::string> words;
    std::set<std::string> seen;
    // U+0120 is how byte-level BPE writes the space byte, so words are learned in the form they
    // take after a space in the prompt.
    const std::u32string blank = U"\u0120";
    while (merges.size() < kMerges) {
        const std::string word = random_word(rng);
        if (!seen.insert(word).second) {
            continue;
        }
        words.push_back(word);
        const std::u32string mapped = blank + utf8_to_utf32(word);
        // merge_word stops only when no neighbours are ranked, so the first two symbols are always
        // a new pair. A new merge ranks after all older ones, so words finished earlier still
        // collapse to one symbol. The size check holds the list at kMerges even in mid-word.
        for (auto symbols = merge_word(mapped, ranks); symbols.size() > 1 && merges.size() < kMerges;
             symbols = merge_word(mapped, ranks)) {
            // The rank is read before the push, so it equals the merge's index in the list.
            ranks[{symbols[0], symbols[1]}] = static_cast<int>(merges.size());
            merges.push_back(symbols[0] + U" " + symbols[1]);
        }
    }
    SyntheticBPE tokenizer(merges);

    std::string prompt;
    for (int i = 0; i < 1000; ++i) {
        // Index 0 is tested first because 0 % 9 is also 0. After ", " the comma forms its own
        // piece and the next word keeps its space.
        prompt += i == 0 ? "" : (i % 9 == 0 ? ", " : " ");
        prompt += rng() % 100 < 85 ? words[rng() % words.size()] : random_word(rng) + random_word(rng);
    }

    std::vector<int> ids;
    const auto t0 = std::chrono::steady_clock::now();
    tokenizer.encode(prompt, ids, {});
    const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    const double encode_ms = vx_bench::median_ms(51, [&] { tokenizer.encode(prompt, ids, {}); });
    std::vector<std::string> pieces;
    const double split_ms = vx_bench::median_ms(51, [&] { tokenizer.token_split(prompt, pieces); });

    std::printf("synthetic byte-level vocabulary: %zu merges, %zu words, %zu symbols\n", merges.size(), words.size(),
                256 + merges.size());
    std::printf("prompt: 1000 words, %zu bytes, %zu pieces, %zu tokens\n", prompt.size(), pieces.size(), ids.size());
    std::printf("first encode (builds the merge index)  %9.1f us\n", first_ms * 1000.0);
    std::printf("encode, median of 51                   %9.1f us per 1,000-word prompt (goal < 2000 us)\n",
                encode_ms * 1000.0);
    std::printf("  of which the pre-split               %9.1f us\n", split_ms * 1000.0);
    return 0;
}
