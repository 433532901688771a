/*
 * Turns a prompt into the conditioning tensors of one CLIP encoder or of a pair.
 * get_learned_condition sends the text through tokenize, which parses the weights, encodes the
 * pieces and pads them, then get_learned_condition_common runs the encoders 77 tokens at a time
 * and joins the results. While a piece is encoded, the tokenizer calls back into
 * append_embedding_tokens, which may read an embedding file and add rows to the custom token
 * tables. Those rows stay in the object and go to each encoder run, so a prompt has to be
 * tokenized before its ids are encoded.
 */
#include "conditioning/sd/clip_conditioner.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/tensor/timestep_embedding.h"
#include "core/text/prompt_attention.h"
#include "core/util.h"
#include "ggml.h"
#include "model_io/model_loader.h"
#include "tokenizers/tokenizer_config.h"

namespace {

// A full chunk is a start token, 75 prompt tokens and an end token. BREAK padding counts in 75s
// because it happens before the tokenizer adds the start and end tokens.
constexpr int kTokenCount     = 77;
constexpr int kChunkBody      = 75;
constexpr size_t kScratchSize = 104857600; // embedding files are read through 100 MiB

const char* kPrefix1 = "cond_stage_model.transformer.text_model";
const char* kPrefix2 = "cond_stage_model.1.transformer.text_model";

// [a, 77, 1] and [b, 77, 1] -> [a + b, 77, 1], token by token.
vx::Tensor<float> concat_features(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    // Both inputs must hold the same number of tokens: n comes from a alone, and b is read for
    // that many. With widths 768 and 1280, token 2 starts at 2 * 2048 = 4096 in the output and its
    // second part at 4864.
    const int64_t wa = a.shape()[0];
    const int64_t wb = b.shape()[0];
    const int64_t n  = a.numel() / wa;
    vx::Tensor<float> out({wa + wb, n, 1});
    float* dst = out.values().data();
    for (int64_t t = 0; t < n; ++t) {
        std::copy_n(a.values().data() + t * wa, wa, dst + t * (wa + wb));
        std::copy_n(b.values().data() + t * wb, wb, dst + t * (wa + wb) + wa);
    }
    return out;
}

} // namespace

FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(
    ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
    const std::map<std::string, std::string>& embeddings, ClipTextEncoders encoders_,
    std::shared_ptr<DeviceResidencyManager> residency_manager, const TokenizerConfig& tokenizers, int32_t n_layers)
    : encoders(encoders_) {
    // The embedding names are special tokens of this conditioner's tokenizer
    // (asked for with it: the tokenizer may be shared).
    std::vector<std::string> names;
    // Keys are stored in lower case because append_embedding_tokens lower-cases the word before
    // its lookup. Two names that differ only in case share one entry, and the later one in map
    // order gives the path: of "Foo" and "foo", "foo" wins.
    for (const auto& [name, path] : embeddings) {
        const std::string lower = to_lower(name);
        embedding_map[lower]    = path;
        names.push_back(lower);
    }
    const int pad_id = encoders == ClipTextEncoders::vit_h ? 0 : kClipEndOfText;
    tokenizer        = make_clip_tokenizer(tokenizers, TokenizerConfig::main, pad_id, names);
    // One named embedding is enough to set this for all encoders built here, whether or not a
    // prompt ever uses it. The custom rows are stored in the type of the encoder's token table.
    const bool force_f32 = !embedding_map.empty();
    // With ClipTextEncoders::none no branch matches and both runners stay null. The encoding and
    // embedding methods test text_model first and give up when it is null.
    if (encoders == ClipTextEncoders::vit_l) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix1, CLIP_VIT_L_14, true,
                                                           force_f32, residency_manager, n_layers);
    } else if (encoders == ClipTextEncoders::vit_h) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix1, CLIP_VIT_H_14, true,
                                                           force_f32, residency_manager, n_layers);
    } else if (encoders == ClipTextEncoders::vit_l_and_bigg) {
        text_model  = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix1, CLIP_VIT_L_14,
                                                            false, force_f32, residency_manager, n_layers);
        text_model2 = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix2, CLIP_VIT_BIGG_14,
                                                            false, force_f32, residency_manager, n_layers);
    }
}

// Zero and negative values ask for the default. The encoding methods below pass on the clip skip
// they receive without calling this.
int FrozenCLIPEmbedderWithCustomWords::resolve_clip_skip(int clip_skip) const {
    if (clip_skip > 0) {
        return clip_skip;
    }
    return encoders == ClipTextEncoders::vit_h || encoders == ClipTextEncoders::vit_l_and_bigg ? 2 : 1;
}

// Called by the tokenizer for a word that may be an embedding name. It returns true only when ids
// for the word were appended; false means the name is unknown or its file gave nothing usable.
bool FrozenCLIPEmbedderWithCustomWords::append_embedding_tokens(std::string& word, std::vector<int>& ids) {
    const std::string lower = to_lower(word);
    const auto found        = embedding_map.find(lower);
    if (found == embedding_map.end()) {
        return false;
    }
    return load_embedding(lower, found->second, ids);
}

// Reads an embedding file once, appends its rows to the custom tables and pushes one id per row.
// Ids are kClipVocabSize plus the row's index, so they continue after the regular vocabulary.
// Nothing is added to ids or to the tables before the file has loaded with at least one fitting
// tensor, so a failure leaves both unchanged.
bool FrozenCLIPEmbedderWithCustomWords::load_embedding(const std::string& name, const std::string& path,
                                                       std::vector<int>& ids) {
    if (!text_model) {
        return false;
    }
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path)) {
        LOG_ERROR("embedding '%s' failed", name.c_str());
        return false;
    }
    // A second use of a name replays the ids of its first reading, so the tables don't grow with
    // each prompt. A stored range {4, 7} gives the ids 49412, 49413 and 49414.
    const auto known = embedding_ranges.find(name);
    if (known != embedding_ranges.end()) {
        LOG_VERBOSE("embedding already read in: %s", name.c_str());
        for (int k = known->second.first; k < known->second.second; ++k) {
            ids.push_back(kClipVocabSize + k);
        }
        return true;
    }
    // The last field is no_alloc = false, so the tensors created in this context have their data
    // inside it and the loader can write there directly.
    ggml_init_params params = {kScratchSize, nullptr, false};
    ggml_context* scratch   = ggml_init(params);
    if (scratch == nullptr) {
        LOG_ERROR("ggml_init failed when loading embeddings file");
        return false;
    }
    // Frees the context on every later return. The rows have to be copied out before the function
    // ends, which append_rows does.
    struct ScratchGuard {
        ggml_context* ctx;
        ~ScratchGuard() { ggml_free(ctx); }
    } guard{scratch};

    // The width of each token table decides which encoder a file's tensor belongs to. Without a
    // second encoder width2 is 0 and only width1 can match.
    const ggml_tensor* table1 = text_model->model.get_token_embed_weight();
    const ggml_tensor* table2 = text_model2 ? text_model2->model.get_token_embed_weight() : nullptr;
    const int64_t width1      = table1->ne[0];
    const int64_t width2      = table2 ? table2->ne[0] : 0;
    ggml_tensor* embed1       = nullptr;
    ggml_tensor* embed2       = nullptr;
    // The callback below creates tensors in one shared context and sets captured pointers without
    // a lock.
    loader.set_n_threads(1);
    const bool loaded = loader.load_tensors(
        [&](const TensorStorage& storage, ggml_tensor** dst) {
            // A one-dimensional tensor counts as a single row, that is, an embedding of one token.
            const int64_t w    = storage.ne[0];
            const int64_t rows = storage.n_dims > 1 ? storage.ne[1] : 1;
            if (w == width1) {
                embed1 = ggml_new_tensor_2d(scratch, table1->type, w, rows);
                *dst   = embed1;
            } else if (table2 == nullptr) {
                // A tensor of another width is skipped by leaving *dst alone and still returning
                // true, so the rest of the file is read.
                LOG_VERBOSE("embedding skipped, wrong hidden size, got %i, expected %i", (int)w, (int)width1);
            } else if (w != width2) {
                LOG_VERBOSE("embedding skipped, wrong hidden size, got %i, expected %i or %i", (int)w, (int)width1,
                            (int)width2);
            } else {
                embed2 = ggml_new_tensor_2d(scratch, table2->type, w, rows);
                *dst   = embed2;
            }
            return true;
        },
        false, nullptr, false);
    if (!loaded) {
        LOG_ERROR("embedding '%s' failed", name.c_str());
        return false;
    }
    if (embed1 == nullptr && embed2 == nullptr) {
        LOG_WARN("embedding '%s' has no usable tensor", name.c_str());
        return false;
    }
    const int64_t rows1 = embed1 ? embed1->ne[1] : 0;
    const int64_t rows2 = embed2 ? embed2->ne[1] : 0;
    // The longer tensor sets the number of ids. With 2 rows for the first encoder and 3 for the
    // second, the word takes 3 ids and the first table gets one zero row.
    const int64_t n     = std::max(rows1, rows2);
    if (rows1 < rows2) {
        LOG_WARN("embedding '%s' has fewer rows for text model 1, zero-padding", name.c_str());
    } else if (table2 != nullptr && rows2 < rows1) {
        LOG_WARN("embedding '%s' has fewer rows for text model 2, zero-padding", name.c_str());
    }
    // Adds n zeroed rows to a table and copies the file's rows over the front of them. Both tables
    // must grow by the same n, even when the file has no tensor for one of them, because one id
    // and one custom_row_count serve both encoders. For an F32 table 768 wide a row is 3072 bytes,
    // so n = 3 adds 9216.
    const auto append_rows = [n](std::vector<uint8_t>& rows, const ggml_tensor* table, const ggml_tensor* embed) {
        const size_t row_bytes = ggml_row_size(table->type, table->ne[0]);
        const size_t start     = rows.size();
        rows.resize(start + row_bytes * static_cast<size_t>(n), 0);
        if (embed != nullptr) {
            std::memcpy(rows.data() + start, embed->data, ggml_nbytes(embed));
        }
    };
    append_rows(custom_token_rows, table1, embed1);
    if (table2 != nullptr) {
        append_rows(custom_token_rows2, table2, embed2);
    }
    for (int64_t k = 0; k < n; ++k) {
        ids.push_back(kClipVocabSize + custom_row_count + static_cast<int>(k));
    }
    // The range is half-open and counts rows, not ids. It must be stored before custom_row_count
    // moves on, since the old count is the first row of this embedding.
    embedding_ranges[name] = {custom_row_count, custom_row_count + static_cast<int>(n)};
    custom_row_count += static_cast<int>(n);
    LOG_VERBOSE("embedding '%s' applied: %i token(s), custom embeddings: %i", name.c_str(), (int)n, custom_row_count);
    return true;
}

// Gives one weight per id, with both lists padded to the same length. An empty pair means that a
// piece could not be encoded.
std::pair<std::vector<int>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(const std::string& text,
                                                                                            size_t target_length,
                                                                                            size_t max_length,
                                                                                            bool allow_chunks) {
    const PromptPieces pieces = parse_prompt_logged(text);
    const SpecialTokenCallback on_special = [this](std::string& word, std::vector<int>& ids) {
        return append_embedding_tokens(word, ids);
    };
    std::vector<int> tokens;
    std::vector<float> weights;
    for (const auto& [piece, weight] : pieces) {
        if (is_break_marker(piece, weight)) {
            // BREAK fills the current chunk so that the next piece starts a new one. After 80
            // tokens r is 5 and 70 end tokens of weight 1 are added, making 150. At a multiple of
            // 75, including the very start, nothing is added, so repeated BREAKs make no empty
            // chunks.
            const size_t r = tokens.size() % kChunkBody;
            if (r != 0) {
                LOG_VERBOSE("BREAK token encountered, padding current chunk by %zu tokens.", kChunkBody - r);
                tokens.insert(tokens.end(), kChunkBody - r, tokenizer->eos_token_id());
                weights.insert(weights.end(), kChunkBody - r, 1.0f);
            }
            continue;
        }
        std::vector<int> ids;
        if (!tokenizer->encode(piece, ids, on_special)) {
            return {};
        }
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        // Each id of a piece takes the piece's weight, including all the rows of an embedding that
        // was expanded inside it.
        weights.insert(weights.end(), ids.size(), weight);
    }
    tokenizer->pad_tokens(tokens, &weights, nullptr, target_length, max_length, allow_chunks);
    return {std::move(tokens), std::move(weights)};
}

// Encodes text without weights, chunks or padding. As in tokenize, an embedding name met here is
// loaded and stays in the tables.
bool FrozenCLIPEmbedderWithCustomWords::convert_token_to_id(const std::string& text, std::vector<int>& ids) {
    return tokenizer->encode(text, ids, [this](std::string& word, std::vector<int>& out) {
        return append_embedding_tokens(word, out);
    });
}

VXCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition(int n_threads, const ConditionerParams& params) {
    if (!text_model) {
        return {};
    }
    const auto [tokens, weights] = tokenize(params.text, kTokenCount, kTokenCount, true);
    if (tokens.empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, tokens, weights, params.clip_skip, params.width, params.height,
                                        params.force_zero_embeddings);
}

VXCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition_common(int n_threads,
                                                                            const std::vector<int>& tokens,
                                                                            const std::vector<float>& weights,
                                                                            int clip_skip, int width, int height,
                                                                            bool force_zero_embeddings) {
    // The ids must already be wrapped and padded to whole chunks: 154 ids make two chunks, while
    // 100 ids are refused with an empty result.
    if (!text_model || tokens.empty() || tokens.size() % kTokenCount != 0 || weights.size() != tokens.size()) {
        return {};
    }
    const int64_t t0      = ggml_time_ms();
    const bool sdxl       = text_model2 != nullptr;
    const size_t n_chunks = tokens.size() / kTokenCount;
    const int eos_id      = tokenizer->eos_token_id();
    vx::Tensor<float> context;
    vx::Tensor<float> pooled;
    for (size_t i = 0; i < n_chunks; ++i) {
        std::vector<int> chunk_ids(tokens.begin() + i * kTokenCount, tokens.begin() + (i + 1) * kTokenCount);
        const std::vector<float> chunk_weights(weights.begin() + i * kTokenCount,
                                               weights.begin() + (i + 1) * kTokenCount);
        const vx::Tensor<int> ids({kTokenCount}, chunk_ids);
        size_t pooled_token_index = 0;
        vx::Tensor<int> ids2;
        if (sdxl) {
            // The second encoder wants 0 as padding after its end token, while the tokenizer
            // padded with end-of-text. If the pooled token is at index 5, positions 6 to 76 become
            // 0 in ids2. The first encoder keeps the end-of-text padding, because ids was built
            // before this change.
            pooled_token_index = clip_pooled_token_index(chunk_ids, 0, eos_id);
            for (size_t k = pooled_token_index + 1; k < chunk_ids.size(); ++k) {
                chunk_ids[k] = 0;
            }
            ids2 = vx::Tensor<int>({kTokenCount}, chunk_ids);
        }
        vx::Tensor<float> hidden =
            text_model->compute(n_threads, ids, custom_row_count, custom_token_rows.data(), pooled_token_index, false,
                                clip_skip, false); // [768 or 1024, 77, 1]
        if (hidden.empty()) {
            return {};
        }
        if (sdxl) {
            const vx::Tensor<float> hidden2 =
                text_model2->compute(n_threads, ids2, custom_row_count, custom_token_rows2.data(), pooled_token_index,
                                     false, clip_skip, false); // [1280, 77, 1]
            if (hidden2.empty()) {
                return {};
            }
            hidden = concat_features(hidden, hidden2); // [2048, 77, 1]
            // The pooled vector comes from the first chunk alone, in a second run of the same
            // encoder with the pooled flag set. Later chunks add only to the context.
            if (i == 0) {
                pooled = text_model2->compute(n_threads, ids2, custom_row_count, custom_token_rows2.data(),
                                              pooled_token_index, true, clip_skip, false); // [1280]
                if (pooled.empty()) {
                    return {};
                }
            }
        }
        LOG_VERBOSE("computing condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
        hidden = apply_token_weights(std::move(hidden), chunk_weights);
        // Only the context is zeroed. The pooled vector and the size values keep what was
        // computed.
        if (force_zero_embeddings) {
            std::fill(hidden.values().begin(), hidden.values().end(), 0.0f);
        }
        if (context.empty()) {
            context = std::move(hidden);
        } else {
            // The feature width is the innermost axis, so appending the flat values lengthens the
            // token axis: two chunks 768 wide give [768, 154, 1]. Both sizes are read before the
            // values are moved out of context.
            const int64_t w = context.shape()[0];
            const int64_t n = context.shape()[1] + hidden.shape()[1];
            std::vector<float> values = std::move(context.values());
            values.insert(values.end(), hidden.values().begin(), hidden.values().end());
            context = vx::Tensor<float>({w, n, 1}, std::move(values)); // [w, 77 * chunks, 1]
        }
    }
    VXCondition result;
    result.c_context = std::move(context);
    if (sdxl) {
        // 2816 is the pooled 1280 plus three pairs of size values, each number embedded in 256:
        // 1280 + 3 * 512. The order is fixed: height and width, a pair of zeros, then height and
        // width again. The assertion below checks that the parts fill the vector exactly.
        vx::Tensor<float> vec({2816});
        std::vector<float>& values = vec.values();
        size_t offset              = 0;
        const auto put             = [&](const std::vector<float>& part) {
            std::copy(part.begin(), part.end(), values.begin() + offset);
            offset += part.size();
        };
        put(pooled.values());
        const auto sizes = [](float a, float b) {
            vx::Tensor<float> e;
            set_timestep_embedding({a, b}, &e, 256);
            return e.values();
        };
        put(sizes(static_cast<float>(height), static_cast<float>(width)));
        put(sizes(0.0f, 0.0f));
        put(sizes(static_cast<float>(height), static_cast<float>(width)));
        GGML_ASSERT(offset == vec.values().size());
        result.c_global = std::move(vec);
    }
    return result;
}

// Collects the tensors of whichever encoders exist; the second is null except for the pair.
void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    for (auto* runner : {text_model.get(), text_model2.get()}) {
        if (runner != nullptr) {
            runner->get_param_tensors(tensors);
        }
    }
}
