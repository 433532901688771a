// The entry of tensor name conversion: LoRA key forms, connector and
// component prefixes, and routing of each name to its component's converter.
#include "name_conversion/name_conversion.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/util.h"
#include "registry/model_registry.h"

namespace {

// The trailing dot belongs to the prefix. convert_tensor_name cuts the name by this length and
// puts the prefix back, so the converters see a rest without a leading dot.
const std::string kDiffusionPrefix = "model.diffusion_model.";

// Versions outside 0 to 61 are treated as unknown.
VXVersion normalized(VXVersion version) {
    // VERSION_COUNT itself is let through as the value for an unknown version, which is why the
    // table built per version has one slot more.
    return (version < 0 || version > VERSION_COUNT) ? VERSION_COUNT : version;
}

bool lora_te1_is_clip_l(VXVersion version) { return version_traits(version).lora_te1_is_clip_l; }

// The first entry of `prefixes` that starts the name, or null.
const std::string* matching_prefix(const std::string& name, const std::vector<std::string>& prefixes) {
    // The order of the list decides when several prefixes fit, so a longer prefix has to stand
    // before a shorter one that it begins with. The returned pointer refers to the list, not to
    // `name`.
    for (const std::string& prefix : prefixes) {
        if (starts_with(name, prefix)) {
            return &prefix;
        }
    }
    return nullptr;
}

bool starts_with_any(const std::string& name, const std::vector<std::string>& prefixes) {
    return matching_prefix(name, prefixes) != nullptr;
}

// ---- constant tables ------------------------------------------------------------------------

const std::vector<std::string>& lora_key_prefixes() {
    // "lora." comes last because all the others begin with it; placed earlier it would win and
    // leave pieces such as "lora_" in the name.
    static const std::vector<std::string> prefixes = {"lora.lora.", "lora.lora_", "lora.lycoris_", "lora.lycoris.",
                                                      "lora."};
    return prefixes;
}

const std::vector<std::string>& underscore_component_markers() {
    // The underscore after the component tells a flattened key such as "unet_conv_in" from a
    // dotted one such as "unet.conv_in".
    static const std::vector<std::string> markers = {"unet_", "te_", "te1_", "te2_", "te3_", "vae_"};
    return markers;
}

// Stored LoRA suffix -> normalised suffix. No key ends another key, so at most
// one row matches a name.
const NamePairs& lora_suffix_table() {
    static const NamePairs table = [] {
        NamePairs rows;
        for (const char* key : {".lora_down.weight", ".lora.down.weight", "_lora.down.weight", ".lora_A.weight",
                                ".lora_A.default.weight", ".lora_A"}) {
            // The weight name moves to the front and the kind to the end: "proj.lora_down.weight"
            // and "proj.lora_A.weight" both become "proj.weight.lora_down".
            rows.emplace_back(key, ".weight.lora_down");
        }
        for (const char* key : {".lora_up.weight", ".lora.up.weight", "_lora.up.weight", ".lora_B.weight",
                                ".lora_B.default.weight", ".lora_B"}) {
            rows.emplace_back(key, ".weight.lora_up");
        }
        for (const char* key : {".lora_mid.weight", ".lora.mid.weight", "_lora.mid.weight"}) {
            rows.emplace_back(key, ".weight.lora_mid");
        }
        rows.emplace_back(".alpha", ".weight.alpha");
        rows.emplace_back(".lora_linear", ".weight.alpha");
        rows.emplace_back(".scale", ".weight.scale");
        rows.emplace_back(".diff", ".weight.diff");
        // The one row that points at the bias; the other rows refer to the weight of the same
        // layer.
        rows.emplace_back(".diff_b", ".bias.diff");
        for (const char* key : {".hada_w1_a", ".hada_w1_b", ".hada_w2_a", ".hada_w2_b", ".hada_t1", ".hada_t2",
                                ".lokr_w1", ".lokr_w1_a", ".lokr_w1_b", ".lokr_w2", ".lokr_w2_a", ".lokr_w2_b"}) {
            // key + 1 skips the leading dot, which the inserted text already ends with:
            // ".hada_w1_a" becomes ".weight.hada_w1_a".
            rows.emplace_back(key, std::string(".weight.") + (key + 1));
        }
        return rows;
    }();
    return table;
}

const std::vector<std::string>& flux_style_block_names() {
    // Names that start with one of these carry no component prefix, and normalize_lora_name puts
    // "transformer." in front of them.
    static const std::vector<std::string> names = {"transformer_blocks", "single_transformer_blocks",
                                                   "token_refiner"};
    return names;
}

// Connector names: those of the text encoders' connectors join the text
// encoders; the others go to the version's image connector, or lose the prefix.
void convert_connector_name(std::string& name, const TensorNameRules& rules) {
    static const std::string connectors              = "embeddings_connectors.";
    static const std::string text_encoder_connectors = "embeddings_connectors.text_encoders.";
    if (!starts_with(name, connectors)) {
        return;
    }
    // Tested before the general case, because this prefix begins with the general one and would be
    // caught by it.
    if (starts_with(name, text_encoder_connectors)) {
        name.replace(0, text_encoder_connectors.size(), "text_encoders.");
    } else {
        name.replace(0, connectors.size(), rules.connector_prefix != nullptr ? rules.connector_prefix : "");
    }
}

// A version whose network is the image UNet keeps its CLIP encoders in the
// first two conditioner slots.
PrefixTable build_component_prefix_table(VXVersion version) {
    // Rows may overlap and their order does not matter, since the PrefixTable overload of
    // replace_with_prefix_map takes the longest matching key.
    const bool sd_unet = has_image_unet(version);
    return {
        {"diffusion_model.", "model.diffusion_model."},
        {"unet.", "model.diffusion_model."},
        {"transformer.", "model.diffusion_model."},
        {"vae.", "first_stage_model."},
        {"text_encoders.llm.text_embedding_projection.", "text_embedding_projection."},
        {"text_encoders.llm.text_connector.", "text_encoders.ph3_image_connector."},
        {"text_encoder.", "cond_stage_model.transformer."},
        {"text_encoder.2.", "cond_stage_model.1.transformer."},
        {"te.", "cond_stage_model.transformer."},
        // The second text encoder of a diffusers folder is read under "te.1.".
        {"te.1.", "cond_stage_model.1.transformer."},
        {"te1.", lora_te1_is_clip_l(version) ? "text_encoders.clip_l.transformer." : "cond_stage_model.transformer."},
        {"te2.", "cond_stage_model.1.transformer."},
        {"te3.", "text_encoders.t5xxl.transformer."},
        {"conditioner.embedders.0.open_clip.", "cond_stage_model."},
        {"conditioner.embedders.0.", "cond_stage_model."},
        {"conditioner.embedders.1.", "cond_stage_model.1."},
        {"clip_vision.", "cond_stage_model.transformer."},
        {"clip_l.", sd_unet ? "cond_stage_model.transformer." : "text_encoders.clip_l.transformer."},
        {"clip_g.", sd_unet ? "cond_stage_model.1.transformer." : "text_encoders.clip_g.transformer."},
    };
}

// One resolved table per version 0 to 61.
const PrefixTable& component_prefix_table(VXVersion version) {
    // Filled once, on first use, for all versions, so converting the names of a large file only
    // costs a lookup per tensor. The returned reference stays valid until the program ends.
    static const std::array<PrefixTable, VERSION_COUNT + 1> tables = [] {
        std::array<PrefixTable, VERSION_COUNT + 1> built;
        // The upper bound is included, so that the slot for an unknown version is filled as well.
        for (int v = 0; v <= VERSION_COUNT; v++) {
            built[(size_t)v] = build_component_prefix_table((VXVersion)v);
        }
        return built;
    }();
    // normalized keeps the index inside the array whatever value was passed in.
    return tables[(size_t)normalized(version)];
}

using BlockTable = std::unordered_map<uint64_t, std::string>;

// IP-Adapter attention index -> UNet transformer block, SD 1.x layout.
const BlockTable& sd1_ip_adapter_blocks() {
    static const BlockTable table = [] {
        BlockTable rows;
        // Only odd indices are used, and the position in the list sets the number: the first block
        // gets 1, the seventh 13 and the last of the 16 gets 31. Moving a block would shift the
        // keys of all that follow.
        uint64_t key = 1;
        for (const char* block : {"input_blocks.1.1", "input_blocks.2.1", "input_blocks.4.1", "input_blocks.5.1",
                                  "input_blocks.7.1", "input_blocks.8.1", "output_blocks.3.1", "output_blocks.4.1",
                                  "output_blocks.5.1", "output_blocks.6.1", "output_blocks.7.1", "output_blocks.8.1",
                                  "output_blocks.9.1", "output_blocks.10.1", "output_blocks.11.1",
                                  "middle_block.1"}) {
            rows[key] = std::string(block) + ".transformer_blocks.0";
            key += 2;
        }
        return rows;
    }();
    return table;
}

// The same for the SDXL layout, whose blocks hold several transformer blocks.
const BlockTable& sdxl_ip_adapter_blocks() {
    static const BlockTable table = [] {
        const std::pair<const char*, int> blocks[] = {
            {"input_blocks.4.1", 2},   {"input_blocks.5.1", 2},   {"input_blocks.7.1", 10},
            {"input_blocks.8.1", 10},  {"output_blocks.0.1", 10}, {"output_blocks.1.1", 10},
            {"output_blocks.2.1", 10}, {"output_blocks.3.1", 2},  {"output_blocks.4.1", 2},
            {"output_blocks.5.1", 2},  {"middle_block.1", 10},
        };
        BlockTable rows;
        uint64_t key = 1;
        for (const auto& [block, count] : blocks) {
            // Each transformer block takes its own odd index, so a block with 10 of them uses up
            // 10 keys. Keys 1 and 3 go to "input_blocks.4.1", 5 and 7 to "input_blocks.5.1", and
            // the 70 entries end at key 139.
            for (int i = 0; i < count; i++) {
                rows[key] = std::string(block) + ".transformer_blocks." + std::to_string(i);
                key += 2;
            }
        }
        return rows;
    }();
    return table;
}

const std::vector<std::string>& diffusers_unet_prefixes() {
    // Start of UNet names in the diffusers layout. convert_tensor_name uses it to recognise LoRA
    // keys that name no component.
    static const std::vector<std::string> prefixes = {"down_blocks.", "up_blocks.",       "mid_block.",
                                                      "conv_in.",     "conv_out.",        "time_embedding.",
                                                      "conv_norm_out."};
    return prefixes;
}

// Words whose underscores stay in the LoRA keys of every version.
const std::vector<std::string>& kept_words() {
    // Words are searched anywhere in the name, so "up_block" also covers "up_blocks". A word
    // missing from this list has its underscores turned into dots and then no longer matches the
    // stored tensor name.
    static const std::vector<std::string> words = {
        "self_attn", "out_proj", "q_proj", "k_proj", "v_proj", "to_k", "to_q", "to_v", "to_out", "text_model",
        "down_blocks", "mid_block", "up_block", "proj_in", "proj_out", "transformer_blocks",
        "single_transformer_blocks", "single_blocks", "diffusion_model", "cond_stage_model",
        "first_stage_model", "conv_in", "conv_out", "lora_down", "lora_mid", "lora_up", "diff_b", "hada_w1_a",
        "hada_w1_b", "hada_w2_a", "hada_w2_b", "hada_t1", "hada_t2", ".lokr_w1", ".lokr_w1_a", ".lokr_w1_b",
        ".lokr_w2", ".lokr_w2_a", ".lokr_w2_b", "time_emb_proj", "conv_shortcut", "time_embedding",
        "conv_norm_out", "double_blocks", "txt_attn", "img_attn", "input_blocks", "output_blocks",
        "middle_block", "skip_connection", "emb_layers", "in_layers", "out_layers", "add_q_proj", "add_k_proj",
        "add_v_proj", "add_out_proj", "ff_context", "norm_added_q", "norm_added_v", "to_add_out", "txt_mod",
        "img_mod", "txt_mlp", "img_mlp", "proj_mlp", "wi_0", "wi_1", "norm1_context", "x_embedder",
        "cross_attn", "output_proj", "token_refiner",
    };
    return words;
}

// The decimal number formed by the leading digits of `text` (0 without any),
// saturating instead of overflowing.
uint64_t leading_number(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        // Above this limit, value * 10 plus a digit could overflow, so the result sticks at
        // UINT64_MAX, which is no key in the block tables. "12abc" gives 12, and text without a
        // leading digit gives 0, also not a key.
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + (uint64_t)(c - '0');
    }
    return value;
}

// "image_proj." and "ip_adapter." names; false for any other name.
bool convert_ip_adapter_name(std::string& name, VXVersion version) {
    if (starts_with(name, "image_proj.")) {
        name = "ip_adapter." + name;
        return true;
    }
    if (!starts_with(name, "ip_adapter.")) {
        return false;
    }
    const std::vector<std::string> parts = split_string(name, '.');
    // A name needs at least the four parts prefix, index, layer and suffix. A shorter one is left
    // unchanged but still counts as handled.
    if (parts.size() < 4) {
        return true;
    }
    const BlockTable& blocks = has_sdxl_unet(version) ? sdxl_ip_adapter_blocks() : sd1_ip_adapter_blocks();
    auto found = blocks.find(leading_number(parts[1]));
    if (found != blocks.end()) {
        // With the SD 1.x table "ip_adapter.1.to_k_ip.weight" becomes
        // "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight". With
        // an index that is not in the table, or "image_proj" in its place, the name stays as it
        // was.
        name = kDiffusionPrefix + found->second + ".attn2." + parts[2] + "." + parts[3];
    }
    return true;
}

// Normalises a LoRA key to the internal weight name plus kind suffix (without
// the leading "lora."); false when the name is not a LoRA key.
bool normalize_lora_name(std::string& name, VXVersion version) {
    // The pointer leads into the static list, so it can still be read after the prefix has been
    // cut from the name. Without a match the name is not touched.
    const std::string* prefix = matching_prefix(name, lora_key_prefixes());
    if (prefix == nullptr) {
        return false;
    }
    name.erase(0, prefix->size());
    // Only the underscore form counts; a key that came in with "lora.lycoris." is judged by the
    // rules for other keys.
    const bool lycoris    = contains(*prefix, "lycoris_");
    const bool underscore = !lycoris && starts_with_any(name, underscore_component_markers());

    // A key whose weight name (the part before the LoRA suffix) holds a dot
    // is already dotted: its underscores belong to the names.
    size_t stem_end = name.size();
    for (const auto& [key, value] : lora_suffix_table()) {
        if (ends_with(name, key)) {
            // Measured before the replacement. The text in front of the suffix does not change, so
            // this length also holds for the rewritten name used below.
            stem_end = name.size() - key.size();
            name.replace(stem_end, key.size(), value);
            break;
        }
    }
    // In "unet_down_blocks_0.lora_down.weight" the first dot is at 18, which is also the end of
    // the stem, so the key is not dotted. In "unet.conv_in.lora_A.weight" it is at 4, inside the
    // stem. A name without any dot gives npos and counts as not dotted.
    const bool dotted = name.find('.') < stem_end;
    const size_t processor = name.find(".processor");
    // Comes after `dotted` is settled, as cutting text would make stem_end wrong.
    // "attn.processor.to_q" becomes "attn.to_q".
    if (processor != std::string::npos) {
        name.erase(processor, std::string(".processor").size());
    }
    // The added prefix lets the component table turn the name into a "model.diffusion_model." one.
    if (starts_with_any(name, flux_style_block_names())) {
        name = "transformer." + name;
    }
    // Keys with a component marker and those from "lora.lycoris_" are split for every version;
    // other undotted keys only for a version with the image UNet.
    // "unet_down_blocks_0_attentions_1" becomes "unet.down_blocks.0.attentions.1", with the
    // underscore of the kept word "down_blocks" left in place.
    if ((has_image_unet(version) && !dotted) || underscore || lycoris) {
        name = convert_sep_to_dot(std::move(name), version);
    }
    return true;
}

// The vision tower of the version's LLM text encoder.
void convert_vision_tower_name(std::string& name, const TensorNameRules& rules) {
    // A version without a vision tower converter keeps both spellings of these names as stored.
    if (rules.llm_vision_tower == nullptr) {
        return;
    }
    const std::string model_visual = "text_encoders.llm.model.visual.";
    // Brings both spellings to one prefix first, so the version's converter has to deal with
    // "text_encoders.llm.visual." only.
    if (starts_with(name, model_visual)) {
        name.replace(0, model_visual.size(), "text_encoders.llm.visual.");
    }
    if (starts_with(name, "text_encoders.llm.visual.")) {
        name = rules.llm_vision_tower(std::move(name));
    }
}

} // namespace

// Returns a reference to static data or to the registry's definition, never null, so callers can
// hold it. Versions without a definition share one default set of rules.
const TensorNameRules& tensor_name_rules(VXVersion version) {
    static const TensorNameRules shared_rules;
    const ModelDefinition* definition = find_model_definition(version);
    return definition != nullptr ? definition->tensor_names : shared_rules;
}

// ---- rewrite helpers ------------------------------------------------------------------------

void replace_with_prefix_map(std::string& name, const NamePairs& table) {
    // The first matching row wins and ends the search, so order matters in these lists, unlike in
    // the PrefixTable overload below.
    for (const auto& [key, value] : table) {
        if (starts_with(name, key)) {
            name.replace(0, key.size(), value);
            return;
        }
    }
}

void replace_with_prefix_map(std::string& name, const PrefixTable& table) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& row : table) {
        // Keeps the longest matching key, whatever the order of the rows. "te.1.x" fits both "te."
        // and "te.1."; the longer one wins and gives "cond_stage_model.1.transformer.x".
        if (starts_with(name, row.first) && (best == nullptr || row.first.size() > best->first.size())) {
            best = &row;
        }
    }
    if (best != nullptr) {
        name.replace(0, best->first.size(), best->second);
    }
}

void replace_with_name_map(std::string& name, const NamePairs& pairs) {
    // Every row is applied, each to its first occurrence and to the result of the rows before it,
    // so an earlier replacement can create or remove a match for a later one.
    for (const auto& [key, value] : pairs) {
        const size_t pos = name.find(key); // an empty key is found at 0
        if (pos != std::string::npos) {
            name.replace(pos, key.size(), value);
        }
    }
}

// ---- component prefixes ---------------------------------------------------------------------

const std::vector<std::string>& cond_stage_model_prefix_vec() {
    // The numbered prefix stands before the plain one, which would match it too and leave "1." at
    // the start of the rest.
    static const std::vector<std::string> prefixes = {"cond_stage_model.1.", "cond_stage_model.",
                                                      "conditioner.embedders.", "text_encoders."};
    return prefixes;
}

const std::vector<std::string>& diffuison_model_prefix_vec() {
    static const std::vector<std::string> prefixes = {kDiffusionPrefix};
    return prefixes;
}

const std::vector<std::string>& first_stage_model_prefix_vec() {
    static const std::vector<std::string> prefixes = {"first_stage_model.", "vae."};
    return prefixes;
}

namespace {

bool is_component_name(const std::string& name, const std::vector<std::string>& prefixes) {
    const bool lora = starts_with(name, "lora.");
    for (const std::string& prefix : prefixes) {
        // 5 is the length of "lora.", so a LoRA name is tested again behind that prefix:
        // "lora.vae.x" counts as a "vae." name. The flag is checked first because compare throws
        // when the start lies beyond the end of the name.
        if (starts_with(name, prefix) || (lora && name.compare(5, prefix.size(), prefix) == 0)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool is_cond_stage_model_name(const std::string& name) {
    return is_component_name(name, cond_stage_model_prefix_vec());
}

bool is_diffusion_model_name(const std::string& name) { return is_component_name(name, diffuison_model_prefix_vec()); }

bool is_first_stage_model_name(const std::string& name) {
    return is_component_name(name, first_stage_model_prefix_vec());
}

// ---- converters -----------------------------------------------------------------------------

std::string convert_sep_to_dot(std::string name, VXVersion version) {
    // All kept positions are marked first and the underscores replaced afterwards, so the searches
    // run on the unchanged name and overlapping words cannot disturb each other.
    std::vector<bool> keep(name.size(), false);
    auto keep_word = [&name, &keep](std::string_view word) {
        // The search moves on by the length of the word, so the kept words, including those in a
        // version's rules, must not be empty.
        for (size_t pos = name.find(word); pos != std::string::npos; pos = name.find(word, pos + word.size())) {
            for (size_t i = pos; i < pos + word.size(); i++) {
                keep[i] = keep[i] || name[i] == '_';
            }
        }
    };
    for (const std::string& word : kept_words()) {
        keep_word(word);
    }
    // Words from the version's rules add to the shared list; they cannot take a word out of it.
    for (const char* word : tensor_name_rules(version).lora_kept_words) {
        keep_word(word);
    }
    // "double_blocks_0_img_attn_proj" becomes "double_blocks.0.img_attn.proj", as long as no word
    // of the version covers the other underscores.
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] == '_' && !keep[i]) {
            name[i] = '.';
        }
    }
    return name;
}

namespace {

// The two conversions below over the rules and traits of a version already
// looked up (convert_tensor_name holds them for every tensor of a file).
std::string diffusion_model_name(std::string name, const TensorNameRules& rules) {
    return rules.diffusion_model != nullptr ? rules.diffusion_model(std::move(name)) : name;
}

std::string first_stage_model_name(std::string name, const ModelTraits& traits, const TensorNameRules& rules) {
    // The trait comes first and wins over a converter in the rules; the shared conversion below is
    // only for versions that have neither.
    if (traits.autoencoder_names_as_stored) {
        return name;
    }
    if (rules.first_stage_model != nullptr) {
        return rules.first_stage_model(std::move(name));
    }
    static const NamePairs quant_conv = {
        {"decoder.post_quant_conv.", "post_quant_conv."},
        {"encoder.quant_conv.", "quant_conv."},
    };
    // The quant layers lose the "decoder." or "encoder." in front of them before the diffusers
    // conversion sees the name, so "decoder.post_quant_conv.weight" goes in as
    // "post_quant_conv.weight".
    replace_with_prefix_map(name, quant_conv);
    return convert_diffusers_vae_to_original_sd1(std::move(name));
}

} // namespace

std::string convert_diffusion_model_name(std::string name, VXVersion version) {
    return diffusion_model_name(std::move(name), tensor_name_rules(version));
}

std::string convert_first_stage_model_name(std::string name, VXVersion version) {
    version = normalized(version);
    return first_stage_model_name(std::move(name), version_traits(version), tensor_name_rules(version));
}

// For a UNet version "lora.lora_unet_input_blocks_1_1_proj_in.lora_down.weight" first becomes
// "unet.input_blocks.1.1.proj_in.weight.lora_down", then gets "model.diffusion_model." for
// "unet.", passes the network's converter and at the end has "lora." put back in front.
std::string convert_tensor_name(std::string name, VXVersion version) {
    version                      = normalized(version);
    const TensorNameRules& rules = tensor_name_rules(version);
    const ModelTraits& traits    = version_traits(version);

    // A version with this converter takes over completely: it receives the untouched name,
    // including any "lora." prefix, and none of the steps below run.
    if (rules.whole_name != nullptr) {
        return rules.whole_name(std::move(name));
    }
    if (convert_ip_adapter_name(name, version)) {
        return name;
    }

    // Must run before the prefix steps, because they compare the start of the name and would find
    // "lora." there.
    const bool is_lora = normalize_lora_name(name, version);

    // Comes before the component table, whose "text_encoders.llm." rows can then match a name that
    // this step has just moved to "text_encoders.".
    convert_connector_name(name, rules);
    replace_with_prefix_map(name, component_prefix_table(version));
    convert_vision_tower_name(name, rules);

    if (starts_with(name, kDiffusionPrefix)) {
        name = kDiffusionPrefix + diffusion_model_name(name.substr(kDiffusionPrefix.size()), rules);
    } else if (is_lora && starts_with_any(name, diffusers_unet_prefixes())) {
        // Applies to LoRA keys only: one that starts with "down_blocks." names no component and is
        // taken as part of the diffusion network, while a stored tensor with such a name is left
        // alone.
        name = kDiffusionPrefix + diffusion_model_name(std::move(name), rules);
    }

    if (const std::string* prefix = matching_prefix(name, cond_stage_model_prefix_vec())) {
        // `prefix` points into the static list, so it stays valid while `name` is assigned. It is
        // also passed on, since the rest alone no longer tells which text encoder the tensor
        // belongs to.
        name = *prefix + convert_cond_stage_model_name(name.substr(prefix->size()), *prefix, version);
    }

    if (const std::string* prefix = matching_prefix(name, first_stage_model_prefix_vec())) {
        std::string rest = first_stage_model_name(name.substr(prefix->size()), traits, rules);
        // A version whose autoencoder is always the tiny one stores that one as its first stage.
        const bool tiny = traits.always_tiny_autoencoder;
        // With the trait set, "first_stage_model." is replaced by "tae."; the rest has already
        // been through the autoencoder's converter.
        name            = (tiny ? std::string("tae.") : *prefix) + rest;
    }

    if (starts_with(name, "pmid.")) {
        name = convert_pmid_name(std::move(name));
    }
    // Tests the result of the step above, so a name that it moved to this prefix gets the second
    // conversion too.
    if (starts_with(name, "pmid.qformer_perceiver")) {
        name = convert_pmid_v2_name(std::move(name));
    }

    if (starts_with(name, "control_model.")) {
        name.erase(0, std::string("control_model.").size());
    }
    // Runs on every name that gets this far, not just on those that had "control_model." in front,
    // so a version's converter has to leave foreign names unchanged.
    if (rules.control_net != nullptr) {
        name = rules.control_net(std::move(name));
    }

    static const NamePairs in_proj     = {{"attn.in_proj_", "attn.in_proj."}};
    static const NamePairs scale_names = {{".scale_weight", ".weight_scale"}};
    if (starts_with(name, "transformer_layes.")) {
        replace_with_name_map(name, in_proj);
    }
    // "a.scale_weight" becomes "a.weight_scale", the ending by which
    // ModelLoader::tensor_should_be_converted recognises such a tensor and keeps its type.
    replace_with_name_map(name, scale_names);

    // Whatever form the prefix had, "lora.lora_" or "lora.lycoris_" for instance, it comes back as
    // plain "lora.", which is the form is_component_name looks for.
    return is_lora ? "lora." + name : name;
}
