// The values of the 61 registry records: equal to the model version table and
// consistent with the facts stated about the versions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "model/model_registry.h"

namespace {

// Field order is part of the contract: each table entry expands to a plain braced initialiser, so
// its values land in these fields by position. Moving a field here without moving the matching
// column gives wrong values or a compile error.
struct TableRow {
    int id;
    const char* name;
    bool is_dit, is_video, is_inpaint, is_unet_edit, is_control;
    int vae_kind;
    bool video_tiny_autoencoder, pixel_space, vae_format_override;
    prediction_t prediction;
    float flow_shift;
    sample_method_t sample_method;
    scheduler_t scheduler;
    bool detect_sd2_v_prediction;
    int down_factor, latent_channels, image_channels;
    const char* preset;
};

// The macro turns each table entry into one brace-enclosed row with a trailing comma, so including
// the table fills the vector. It must be defined before the include and undefined after it. The
// rows are built once, on the first call.
const std::vector<TableRow>& table_rows() {
    static const std::vector<TableRow> rows = {
#define VX_MODEL_VERSION(...) {__VA_ARGS__},
#include "model/model_version_table.inc"
#undef VX_MODEL_VERSION
    };
    return rows;
}

// Dereferences the lookup result unchecked, so the id must belong to a registered version; callers
// here stay within 0 to VERSION_COUNT - 1.
const ModelDefinition& record(int id) { return *find_model_definition((VXVersion)id); }

// Ids whose record satisfies the predicate.
template <typename Predicate>
std::set<int> ids_where(Predicate predicate) {
    std::set<int> ids;
    for (int id = 0; id < VERSION_COUNT; id++) {
        if (predicate(record(id))) {
            ids.insert(id);
        }
    }
    return ids;
}

// Both ends are included: id_range(21, 25) gives five ids. A first above last gives an empty set.
std::set<int> id_range(int first, int last) {
    std::set<int> ids;
    for (int id = first; id <= last; id++) {
        ids.insert(id);
    }
    return ids;
}

// The first set is taken by value, so the caller's set stays as it was and duplicates collapse.
std::set<int> joined(std::set<int> a, const std::set<int>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

} // namespace

TEST(ModelVersionTable, RecordsEqualTheTable) {
    // The loop below visits table rows only, so a table shorter than the enumeration would
    // otherwise pass with versions unchecked.
    ASSERT_EQ(table_rows().size(), (size_t)VERSION_COUNT);
    for (const TableRow& row : table_rows()) {
        const ModelDefinition* d = find_model_definition((VXVersion)row.id);
        ASSERT_NE(d, nullptr) << row.id;
        // Adds the row's name to each failure below, as those checks print no id themselves.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(d->version, row.id);
        EXPECT_STREQ(d->name, row.name);
        EXPECT_EQ(d->traits.is_dit, row.is_dit);
        EXPECT_EQ(d->traits.is_video, row.is_video);
        EXPECT_EQ(d->traits.is_inpaint, row.is_inpaint);
        EXPECT_EQ(d->traits.is_unet_edit, row.is_unet_edit);
        EXPECT_EQ(d->traits.is_control, row.is_control);
        EXPECT_EQ(d->traits.vae_kind, row.vae_kind);
        EXPECT_EQ(d->traits.video_tiny_autoencoder, row.video_tiny_autoencoder);
        EXPECT_EQ(d->traits.pixel_space, row.pixel_space);
        EXPECT_EQ(d->traits.vae_format_override, row.vae_format_override);
        EXPECT_EQ(d->default_prediction, row.prediction);
        // Exact comparison also covers versions with an infinite shift, since infinity equals
        // infinity; a NaN on either side would fail.
        EXPECT_EQ(d->default_flow_shift, row.flow_shift);
        EXPECT_EQ(d->default_sample_method, row.sample_method);
        EXPECT_EQ(d->default_scheduler, row.scheduler);
        EXPECT_EQ(d->detect_sd2_v_prediction, row.detect_sd2_v_prediction);
        EXPECT_EQ(d->diffusion_model_down_factor, row.down_factor);
        EXPECT_EQ(d->latent_channels, row.latent_channels);
        EXPECT_EQ(d->image_channels, row.image_channels);
        // Compares text rather than addresses. Two null pointers count as equal, but null and an
        // empty string do not.
        EXPECT_STREQ(d->default_ref_image_preset, row.preset);
    }
}

TEST(ModelVersionTable, StatedFactsAboutTheVersions) {
    // Comparing whole sets fails both when an expected id lacks the property and when an
    // unexpected id has it.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return !d.traits.is_dit; }),
              joined(id_range(0, 14), {50}));
    // 59 and 60 are the image variants of the ZoduRuv-U3 family.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.is_video; }),
              joined(id_range(21, 25), {14, 29, 33, 34}));
    const std::set<int> pixel_space = {20, 35, 41, 48, 53, 54};
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.traits.pixel_space; }), pixel_space);
    // Id 43 has three latent channels without being a pixel-space version; it carries the format
    // override checked next.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.latent_channels == 3; }),
              joined(pixel_space, {43}));
    EXPECT_TRUE(record(43).traits.vae_format_override);
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.image_channels == 4; }),
              (std::set<int>{27, 28, 52}));
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.image_channels != 3 && d.image_channels != 4; }),
              std::set<int>{});
    // Of ids 21 to 24, 23 alone has 48 latent channels and the others have 16.
    for (int wan = 21; wan <= 24; wan++) {
        EXPECT_EQ(record(wan).latent_channels, wan == 23 ? 48 : 16) << wan;
    }
    EXPECT_EQ(record(45).latent_channels, 144);

    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return std::isinf(d.default_flow_shift); }),
              joined(id_range(0, 14), {41, 45, 50, 51, 52}));
    for (int id = 0; id < VERSION_COUNT; id++) {
        const float shift = record(id).default_flow_shift;
        // Accepts positive infinity or a finite value above zero. Zero, negative values, negative
        // infinity and NaN all fail, NaN because it compares false with everything.
        EXPECT_TRUE(std::isinf(shift) ? shift > 0 : shift > 0 && std::isfinite(shift)) << id;
    }
    // The f suffix matters: a float holding 2.37 does not equal the double 2.37.
    EXPECT_EQ(record(33).default_flow_shift, 2.37f);
    EXPECT_EQ(record(37).default_flow_shift, 3.16f);
    EXPECT_EQ(record(40).default_flow_shift, 1.83f);
    EXPECT_EQ(record(46).default_flow_shift, 1.15f);
    EXPECT_EQ(record(55).default_flow_shift, 6.93f);

    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.default_sample_method == LCM_SAMPLE_METHOD; }),
              std::set<int>{43});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.default_sample_method == EULER_A_SAMPLE_METHOD; }),
              joined(id_range(0, 14), {50}));
    // With the two checks above, this leaves EULER_SAMPLE_METHOD for every id outside 0 to 14, 43
    // and 50.
    EXPECT_EQ(ids_where([](const ModelDefinition& d) {
                  return d.default_sample_method != EULER_SAMPLE_METHOD &&
                         d.default_sample_method != EULER_A_SAMPLE_METHOD &&
                         d.default_sample_method != LCM_SAMPLE_METHOD;
              }),
              std::set<int>{});
    EXPECT_EQ(ids_where([](const ModelDefinition& d) { return d.detect_sd2_v_prediction; }),
              (std::set<int>{4, 5, 6, 8}));

    // Every enumeration value and trait lies in its range.
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition& d = record(id);
        // The unsigned cast tests both ends at once: -1 becomes a huge number and fails the upper
        // bound.
        EXPECT_LT((unsigned)d.default_prediction, (unsigned)PREDICTION_COUNT) << id;
        EXPECT_LT((unsigned)d.default_scheduler, (unsigned)SCHEDULER_COUNT) << id;
        EXPECT_LE((unsigned)d.traits.vae_kind, 7u) << id;
        EXPECT_GE(d.diffusion_model_down_factor, 1) << id;
    }
}
