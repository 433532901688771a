// UNet names of the SD family's files, the SD 1.x / 2.x and SDXL layouts, and
// of the SDXL ControlNet: diffusers names (down_blocks.i.resnets.j, mid_block,
// up_blocks.i.attentions.j, time_embedding.linear_1, controlnet_down_blocks.k,
// ...) to the canonical names the UNet and ControlNet blocks register
// (input_blocks.N.M, middle_block.N, output_blocks.N.M, time_embed.0,
// zero_convs.N.0, ...). Canonical names match no rule and pass through
// unchanged.
#include "families/sd/tensor_names.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util.h"

namespace SD {

namespace {

// Which diffusers stem a layer-prefix row needs in the name. Rewrites only
// ever write canonical stems, which contain none of these, so a row whose
// stem is missing from the incoming name can never match.
enum StemMask : uint8_t {
    STEM_NONE = 0, // tested against every name
    STEM_DOWN = 1, // "down_blocks."
    STEM_UP   = 2, // "up_blocks."
    STEM_MID  = 4, // "mid_block."
};

// The rename rules of one UNet layout. layers and layer_stems run in parallel: entry r of
// layer_stems is the stem that row r of layers needs, so both must grow together.
struct UnetTables {
    NamePairs whole_names; // (diffusers, canonical)
    NamePairs layers;      // (diffusers prefix, canonical prefix)
    std::vector<uint8_t> layer_stems;
};

// Both ends are inclusive: {0, 2} holds 0, 1 and 2.
struct IndexRange {
    int first, last;
    bool has(int i) const { return i >= first && i <= last; }
};

// Which block numbers of a UNet get rows for residual layers, attentions and samplers. last_block
// and last_up_layer are inclusive loop bounds, not counts.
struct UnetLayout {
    int last_block;
    IndexRange down_res, down_attn, up_res, up_attn, samplers;
    int last_up_layer;
    bool sdxl;
};

// Generates the rows from the layout. Their order matters, because the converter applies them one
// after another to the same name and a later row can act on the result of an earlier one.
UnetTables build_unet_tables(const UnetLayout& layout) {
    UnetTables t;
    const std::pair<const char*, const char*> whole[] = {
        {"time_embedding.linear_1.weight", "time_embed.0.weight"},
        {"time_embedding.linear_1.bias", "time_embed.0.bias"},
        {"time_embedding.linear_2.weight", "time_embed.2.weight"},
        {"time_embedding.linear_2.bias", "time_embed.2.bias"},
        {"conv_in.weight", "input_blocks.0.0.weight"},
        {"conv_in.bias", "input_blocks.0.0.bias"},
        {"conv_norm_out.weight", "out.0.weight"},
        {"conv_norm_out.bias", "out.0.bias"},
        {"conv_out.weight", "out.2.weight"},
        {"conv_out.bias", "out.2.bias"},
        {"add_embedding.linear_1.weight", "label_emb.0.0.weight"},
        {"add_embedding.linear_1.bias", "label_emb.0.0.bias"},
        {"add_embedding.linear_2.weight", "label_emb.0.2.weight"},
        {"add_embedding.linear_2.bias", "label_emb.0.2.bias"},
    };
    // The last four rows, the add_embedding ones, are used for SDXL alone, so they must stay at
    // the end of the list.
    for (size_t r = 0; r < (layout.sdxl ? 14u : 10u); r++) {
        t.whole_names.emplace_back(whole[r].first, whole[r].second);
    }

    // Pushes a row and its stem in one step, which keeps the two vectors aligned.
    auto add = [&t](std::string from, std::string to, uint8_t stem) {
        t.layers.emplace_back(std::move(from), std::move(to));
        t.layer_stems.push_back(stem);
    };
    using std::to_string;
    // Canonical blocks are numbered in one run, three to a diffusers block, with input block 0
    // taken by conv_in. Down block 1, resnet 0 becomes input_blocks.4.0 (3 * 1 + 0 + 1), and up
    // block 1, resnet 0 becomes output_blocks.3.0. An attention shares its resnet's number at
    // position 1.
    for (int i = 0; i <= layout.last_block; i++) {
        for (int j = 0; j < 2; j++) {
            if (layout.down_res.has(i)) {
                add("down_blocks." + to_string(i) + ".resnets." + to_string(j) + ".",
                    "input_blocks." + to_string(3 * i + j + 1) + ".0.", STEM_DOWN);
            }
            if (layout.down_attn.has(i)) {
                add("down_blocks." + to_string(i) + ".attentions." + to_string(j) + ".",
                    "input_blocks." + to_string(3 * i + j + 1) + ".1.", STEM_DOWN);
            }
        }
        for (int j = 0; j <= layout.last_up_layer; j++) {
            if (layout.up_res.has(i)) {
                add("up_blocks." + to_string(i) + ".resnets." + to_string(j) + ".",
                    "output_blocks." + to_string(3 * i + j) + ".0.", STEM_UP);
            }
            if (layout.up_attn.has(i)) {
                add("up_blocks." + to_string(i) + ".attentions." + to_string(j) + ".",
                    "output_blocks." + to_string(3 * i + j) + ".1.", STEM_UP);
            }
        }
        // A downsampler takes the number after its block's two layers: 3 for block 0, 6 for block
        // 1. An upsampler gets no number of its own but joins the block's third layer, at position
        // 1 in up block 0 and at position 2 in the others.
        if (layout.samplers.has(i)) {
            add("down_blocks." + to_string(i) + ".downsamplers.0.conv.",
                "input_blocks." + to_string(3 * i + 3) + ".0.op.", STEM_DOWN);
            add("up_blocks." + to_string(i) + ".upsamplers.0.",
                "output_blocks." + to_string(3 * i + 2) + (i == 0 ? ".1." : ".2."), STEM_UP);
        }
    }
    // Corrects the row added above for up block 0, so it has to come after it:
    // up_blocks.0.upsamplers.0.conv.weight first turns into output_blocks.2.1.conv.weight and then
    // into output_blocks.2.2.conv.weight.
    if (layout.sdxl) {
        // Up block 0 of SDXL has attention at position 1, so its upsampler sits at 2.
        add("output_blocks.2.1.conv.", "output_blocks.2.2.conv.", STEM_NONE);
    }
    add("mid_block.attentions.0.", "middle_block.1.", STEM_MID);
    for (int j = 0; j < 2; j++) {
        // The attention holds position 1, so resnets 0 and 1 go to positions 0 and 2 around it.
        add("mid_block.resnets." + to_string(j) + ".", "middle_block." + to_string(2 * j) + ".", STEM_MID);
    }
    return t;
}

// Both layouts are built on the first call and kept for the life of the program, so the returned
// references stay valid.
const UnetTables& unet_tables(bool sdxl) {
    static const std::array<UnetTables, 2> tables = {
        build_unet_tables({3, {0, 3}, {0, 2}, {0, 3}, {0, 3}, {0, 2}, 2, false}),
        build_unet_tables({2, {0, 2}, {1, 2}, {0, 2}, {0, 1}, {0, 2}, 3, true}),
    };
    return tables[sdxl ? 1 : 0];
}

// Parts inside a residual block. Names such as norm1 are not unique to these blocks, so the table
// is applied only to names that contain "resnets".
const NamePairs& residual_parts() {
    static const NamePairs table = {
        {"norm1", "in_layers.0"},  {"conv1", "in_layers.2"},        {"norm2", "out_layers.0"},
        {"conv2", "out_layers.3"}, {"time_emb_proj", "emb_layers.1"}, {"conv_shortcut", "skip_connection"},
    };
    return table;
}

const NamePairs& attention_outputs() {
    static const NamePairs table = {{"to_out.weight", "to_out.0.weight"}, {"to_out.bias", "to_out.0.bias"}};
    return table;
}

// Hint blocks step by two: blocks.k goes to position 2k + 2, so blocks.3 becomes
// input_hint_block.8.
const NamePairs& controlnet_prefixes() {
    static const NamePairs table = {
        {"controlnet_cond_embedding.conv_in.", "input_hint_block.0."},
        {"controlnet_cond_embedding.blocks.0.", "input_hint_block.2."},
        {"controlnet_cond_embedding.blocks.1.", "input_hint_block.4."},
        {"controlnet_cond_embedding.blocks.2.", "input_hint_block.6."},
        {"controlnet_cond_embedding.blocks.3.", "input_hint_block.8."},
        {"controlnet_cond_embedding.blocks.4.", "input_hint_block.10."},
        {"controlnet_cond_embedding.blocks.5.", "input_hint_block.12."},
        {"controlnet_cond_embedding.conv_out.", "input_hint_block.14."},
        {"controlnet_mid_block.", "middle_block_out.0."},
    };
    return table;
}

std::string convert_with_tables(std::string name, const UnetTables& t) {
    for (const auto& [diffusers, canonical] : t.whole_names) {
        // The entire name has to match. A search for a part would also catch
        // controlnet_cond_embedding.conv_in.weight, which ends in conv_in.weight but belongs to
        // the hint blocks.
        if (name.size() == diffusers.size() && name == diffusers) {
            return canonical;
        }
    }
    // Must run before the layer prefixes, which remove the word "resnets" this test relies on.
    if (name.find("resnets") != std::string::npos) {
        replace_with_name_map(name, residual_parts());
    }
    // Taken once from the incoming name, so that most rows can be skipped without a string search.
    const uint8_t stems = (name.find("down_blocks.") != std::string::npos ? STEM_DOWN : 0) |
                          (name.find("up_blocks.") != std::string::npos ? STEM_UP : 0) |
                          (name.find("mid_block.") != std::string::npos ? STEM_MID : 0);
    for (size_t r = 0; r < t.layers.size(); r++) {
        const uint8_t need = t.layer_stems[r];
        if (need != STEM_NONE && (need & stems) == 0) {
            continue;
        }
        const auto& [diffusers, canonical] = t.layers[r];
        // The prefix may sit anywhere in the name, not just at its start. The loop goes on after a
        // match because the SDXL upsampler needs two rows.
        const size_t pos                   = name.find(diffusers);
        if (pos != std::string::npos) {
            name.replace(pos, diffusers.size(), canonical);
        }
    }
    // A name that already has to_out.0.weight does not contain to_out.weight, so it is not changed
    // twice.
    replace_with_name_map(name, attention_outputs());
    return name;
}

// The top-level prefixes of the diffusers ControlNet's names.
const std::vector<std::string>& controlnet_stored_prefixes() {
    static const std::vector<std::string> prefixes = {
        "controlnet_cond_embedding.", "controlnet_down_blocks.", "controlnet_mid_block.", "down_blocks.",
        "mid_block.",                 "time_embedding.",         "add_embedding.",        "conv_in.",
    };
    return prefixes;
}

// Guards the ControlNet conversion: a name has to start with one of the prefixes, so a new
// top-level diffusers name must be added to that list before any rule can reach it.
bool is_controlnet_stored_name(const std::string& name) {
    for (const std::string& prefix : controlnet_stored_prefixes()) {
        if (starts_with(name, prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace

const NamePairs& unet_layer_prefix_table(bool sdxl) { return unet_tables(sdxl).layers; }

std::string convert_unet_name(std::string name) { return convert_with_tables(std::move(name), unet_tables(false)); }

std::string convert_sdxl_unet_name(std::string name) { return convert_with_tables(std::move(name), unet_tables(true)); }

std::string convert_sdxl_controlnet_name(std::string name) {
    if (!is_controlnet_stored_name(name)) {
        return name;
    }
    // The UNet rules can run first because they leave the ControlNet's own names alone:
    // controlnet_down_blocks.3.weight contains "down_blocks.", but no row matches without a
    // resnets, attentions or downsamplers part.
    name = convert_sdxl_unet_name(std::move(name));
    for (const auto& [diffusers, canonical] : controlnet_prefixes()) {
        if (starts_with(name, diffusers)) {
            return canonical + name.substr(diffusers.size());
        }
    }
    const std::string zero_conv = "controlnet_down_blocks.";
    if (starts_with(name, zero_conv)) {
        // Finds the dot that ends the block index, so indices of several digits work:
        // controlnet_down_blocks.11.weight becomes zero_convs.11.0.weight. With no dot after the
        // index the name is returned as it is.
        const size_t dot = name.find('.', zero_conv.size());
        if (dot == std::string::npos) {
            return name;
        }
        return "zero_convs." + name.substr(zero_conv.size(), dot - zero_conv.size()) + ".0" + name.substr(dot);
    }
    return name;
}

} // namespace SD
