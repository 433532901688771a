// Reference-image presets: the table's keys and values, and the presets the
// model versions select by default.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "registry/model_registry.h"
#include "registry/ref_image_presets.h"

namespace {

// Collects the keys of the presets that satisfy the predicate. The parameter is a plain function
// pointer, so the lambdas passed by the tests below must capture nothing. The result is an ordered
// set, so the comparisons do not depend on how the table stores its rows.
std::set<std::string> keys_where(bool (*predicate)(const RefImageParams&)) {
    std::set<std::string> keys;
    for (const auto& [key, params] : REF_IMAGE_PRESETS) {
        if (predicate(params)) {
            keys.insert(key);
        }
    }
    return keys;
}

// Compares two records field by field with EXPECT, so one run reports each field that differs
// instead of stopping at the first. The fields are listed by hand: one added to RefImageParams
// stays unchecked here until it gets its own line.
void expect_same(const RefImageParams& a, const RefImageParams& b) {
    EXPECT_EQ(a.pass_to_vlm, b.pass_to_vlm);
    EXPECT_EQ(a.pass_to_dit, b.pass_to_dit);
    EXPECT_EQ(a.ref_index_mode, b.ref_index_mode);
    EXPECT_EQ(a.force_ref_timestep_zero, b.force_ref_timestep_zero);
    EXPECT_EQ(a.resize_before_vae, b.resize_before_vae);
    EXPECT_EQ(a.vae_input_max_pixels, b.vae_input_max_pixels);
    EXPECT_EQ(a.vlm_resize_mode, b.vlm_resize_mode);
    EXPECT_EQ(a.vlm_min_size, b.vlm_min_size);
    EXPECT_EQ(a.vlm_max_size, b.vlm_max_size);
    EXPECT_EQ(a.resize_vae_to_target, b.resize_vae_to_target);
    EXPECT_EQ(a.resize_single_ref_to_target, b.resize_single_ref_to_target);
    EXPECT_EQ(a.vae_size_buckets, b.vae_size_buckets);
    EXPECT_EQ(a.vae_center_crop, b.vae_center_crop);
    EXPECT_EQ(a.vlm_use_vae_input, b.vlm_use_vae_input);
    EXPECT_EQ(a.ref_image_size, b.ref_image_size);
}

} // namespace

// Pins the values of a record nobody has touched. The expected rows in the next test start from
// such a record and assign only what differs, so a changed default changes what those rows expect
// too.
TEST(RefImagePresets, DefaultsOfTheRecord) {
    const RefImageParams params;
    EXPECT_FALSE(params.pass_to_vlm);
    EXPECT_TRUE(params.pass_to_dit);
    EXPECT_EQ(params.ref_index_mode, Rope::RefIndexMode::FIXED);
    EXPECT_FALSE(params.force_ref_timestep_zero);
    EXPECT_TRUE(params.resize_before_vae);
    EXPECT_EQ(params.vae_input_max_pixels, -1);
    EXPECT_EQ(params.vlm_resize_mode, RefImageResizeMode::AREA);
    EXPECT_EQ(params.vlm_min_size, -1);
    EXPECT_EQ(params.vlm_max_size, -1);
    EXPECT_FALSE(params.resize_vae_to_target);
    EXPECT_FALSE(params.resize_single_ref_to_target);
    EXPECT_FALSE(params.vae_size_buckets);
    EXPECT_FALSE(params.vae_center_crop);
    EXPECT_FALSE(params.vlm_use_vae_input);
    EXPECT_EQ(params.ref_image_size, RefImageSizeMode::MATCH);
}

TEST(RefImagePresets, TableKeysAndDistinctiveValues) {
    std::set<std::string> keys;
    for (const auto& entry : REF_IMAGE_PRESETS) {
        keys.insert(entry.first);
    }
    // The whole set is compared, so both a missing and an additional preset fail here; a new
    // preset must be added to this list.
    EXPECT_EQ(keys, (std::set<std::string>{"fibo2", "flux_kontext", "longcat", "flux2", "qwen", "qwen_layered",
                                           "mage_flow", "z_image_omni", "krea2_pelmar_edit", "krea2_edit",
                                           "llada_image", "cosmos_reference"}));

    // Keys are exact: no "default", no other letter case.
    for (const char* absent : {"default", "Flux2", "FLUX2", "flux2 ", ""}) {
        // The lookup neither folds case nor trims: "FLUX2" and "flux2 " with its trailing space
        // both miss, although "flux2" is a key.
        EXPECT_EQ(REF_IMAGE_PRESETS.count(absent), 0u) << absent;
        // at() throws on a missing key, so a misspelt preset name surfaces as std::out_of_range
        // instead of yielding a default record.
        EXPECT_THROW(REF_IMAGE_PRESETS.at(absent), std::out_of_range) << absent;
    }

    // The empty expected set means that no preset moves either field away from the record default.
    EXPECT_EQ(keys_where([](const RefImageParams& p) {
                  return p.vae_input_max_pixels != -1 || p.ref_image_size != RefImageSizeMode::MATCH;
              }),
              std::set<std::string>{});
    EXPECT_EQ(keys_where([](const RefImageParams& p) { return !p.resize_before_vae; }),
              std::set<std::string>{"cosmos_reference"});
    // The three flags are joined with "or", so this shows only that no other preset sets one of
    // them. That fibo2 sets all three is shown by its whole row further down.
    EXPECT_EQ(keys_where([](const RefImageParams& p) {
                  return p.vae_size_buckets || p.vae_center_crop || p.vlm_use_vae_input;
              }),
              std::set<std::string>{"fibo2"});
    EXPECT_EQ(keys_where([](const RefImageParams& p) { return p.force_ref_timestep_zero; }),
              (std::set<std::string>{"krea2_pelmar_edit", "llada_image"}));
    EXPECT_EQ(keys_where([](const RefImageParams& p) { return p.ref_index_mode == Rope::RefIndexMode::DECREASE; }),
              std::set<std::string>{"qwen_layered"});
    // False is the record default, so these three presets are the ones that leave the field alone;
    // the other nine turn it on.
    EXPECT_EQ(keys_where([](const RefImageParams& p) { return !p.pass_to_vlm; }),
              (std::set<std::string>{"flux_kontext", "flux2", "cosmos_reference"}));

    // Whole rows of the presets that change the most fields.
    RefImageParams fibo2;
    // Fields that are not assigned are checked as well, through their defaults: fibo2 must still
    // have pass_to_dit true and vlm_min_size -1.
    fibo2.pass_to_vlm                 = true;
    fibo2.ref_index_mode              = Rope::RefIndexMode::INCREASE;
    fibo2.vlm_resize_mode             = RefImageResizeMode::LONGEST_SIDE;
    fibo2.vlm_max_size                = 768;
    fibo2.resize_single_ref_to_target = true;
    fibo2.vae_size_buckets            = true;
    fibo2.vae_center_crop             = true;
    fibo2.vlm_use_vae_input           = true;
    expect_same(REF_IMAGE_PRESETS.at("fibo2"), fibo2);

    RefImageParams krea2_edit;
    krea2_edit.pass_to_vlm     = true;
    krea2_edit.ref_index_mode  = Rope::RefIndexMode::INCREASE;
    krea2_edit.vlm_resize_mode = RefImageResizeMode::LONGEST_SIDE;
    // Both bounds are 768 here, while fibo2 sets only the upper one and keeps -1 as its lower.
    krea2_edit.vlm_min_size    = 768;
    krea2_edit.vlm_max_size    = 768;
    expect_same(REF_IMAGE_PRESETS.at("krea2_edit"), krea2_edit);

    RefImageParams mage_flow;
    mage_flow.pass_to_vlm          = true;
    mage_flow.ref_index_mode       = Rope::RefIndexMode::INCREASE;
    mage_flow.vlm_resize_mode      = RefImageResizeMode::LONGEST_SIDE;
    mage_flow.vlm_max_size         = 384;
    // This is a different flag from fibo2's resize_single_ref_to_target; each of the two rows sets
    // one and leaves the other false.
    mage_flow.resize_vae_to_target = true;
    expect_same(REF_IMAGE_PRESETS.at("mage_flow"), mage_flow);

    RefImageParams llada_image;
    llada_image.pass_to_vlm             = true;
    // ref_index_mode is not assigned in this row, so it must still be FIXED, unlike in the other
    // rows spelled out here.
    llada_image.force_ref_timestep_zero = true;
    llada_image.vlm_resize_mode         = RefImageResizeMode::NONE;
    llada_image.resize_vae_to_target    = true;
    expect_same(REF_IMAGE_PRESETS.at("llada_image"), llada_image);

    RefImageParams cosmos_reference;
    // pass_to_vlm stays at its default of false, which agrees with the set of presets checked
    // above.
    cosmos_reference.ref_index_mode    = Rope::RefIndexMode::INCREASE;
    cosmos_reference.resize_before_vae = false;
    cosmos_reference.vlm_resize_mode   = RefImageResizeMode::NONE;
    expect_same(REF_IMAGE_PRESETS.at("cosmos_reference"), cosmos_reference);
}

TEST(RefImagePresets, EveryVersionSelectsATableEntryOrNone) {
    // Maps each preset to the names, as stored in the records, of the versions that start from it.
    // Versions that keep the record defaults do not appear, so moving a version to or from a
    // preset means editing this map.
    const std::map<std::string, std::set<std::string>> versions_by_preset = {
        {"fibo2", {"Fibo-2.0"}},
        {"flux_kontext", {"Flux", "Flux Fill", "Flux Control", "Flex.2", "Chroma Radiance", "Ovis Image", "Chroma"}},
        {"longcat", {"Longcat-Image"}},
        {"flux2", {"Flux.2", "Flux.2 klein", "SeFi-Image", "Flux.3 Image Klein"}},
        {"qwen", {"Qwen Image", "Qwen Image 2.1", "R-E3-Ravav", "RoroRuv-A3-Vedid"}},
        {"qwen_layered", {"Qwen Image Layered"}},
        {"mage_flow", {"Mage Flow"}},
        {"z_image_omni", {"Boogu Image"}},
        {"krea2_pelmar_edit", {"Krea2"}},
        {"llada_image", {"LLaDA-Image"}},
        {"cosmos_reference", {"Anima"}},
    };
    std::map<std::string, std::set<std::string>> selected;
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition* d = find_model_definition((VXVersion)id);
        const std::string preset = d->default_ref_image_preset;
        // "default" is a marker and not a table key, as the previous test states, so it has to be
        // skipped before the count check, which would fail on it.
        if (preset == "default") {
            continue; // the record defaults apply
        }
        // EXPECT lets the loop go on, so one run names each version whose preset is missing from
        // the table.
        EXPECT_EQ(REF_IMAGE_PRESETS.count(preset), 1u) << d->name << " names '" << preset << "'";
        // The first version of a preset creates its set. Names are collected in a set, so two
        // versions sharing one name would count once.
        selected[preset].insert(d->name);
    }
    // Equality works in both directions: a version that changes its preset fails, and so does a
    // listed preset that no version selects any more.
    EXPECT_EQ(selected, versions_by_preset);
    EXPECT_EQ(selected.count("krea2_edit"), 0u) << "reached only by naming it in a request";

    // A Flux model starts from the "flux_kontext" values.
    const RefImageParams& flux = REF_IMAGE_PRESETS.at(find_model_definition(VERSION_FLUX)->default_ref_image_preset);
    // Follows the same path by hand, from version to preset name to table row. Of the four fields,
    // only vlm_resize_mode differs from the record default, NONE instead of AREA.
    EXPECT_FALSE(flux.pass_to_vlm);
    EXPECT_TRUE(flux.pass_to_dit);
    EXPECT_EQ(flux.ref_index_mode, Rope::RefIndexMode::FIXED);
    EXPECT_EQ(flux.vlm_resize_mode, RefImageResizeMode::NONE);
}
