// The model version registry: lookups, family lists, registration failures and
// the once-only construction of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "families/model_families.h"
#include "model_registry_families.h"
#include "registry/model_registry.h"

namespace {

// Copies the definition functions out of model_families() in their own order. The tests below
// insert into, drop from or swap entries of this copy to build a private ModelRegistry, so the
// table behind find_model_definition() stays as it is.
std::vector<ModelFamilyFn> family_functions() {
    std::vector<ModelFamilyFn> functions;
    for (const ModelFamily& family : model_families()) {
        functions.push_back(family.definitions);
    }
    return functions;
}

// Message of the logic_error that a lookup throws, "" when it throws none.
std::string lookup_error(const ModelRegistry& registry, VXVersion version) {
    try {
        registry.find(version);
    } catch (const std::logic_error& error) {
        // The text is copied into the returned string before the exception object goes away. An
        // exception of a type outside logic_error is not caught here and fails the calling test.
        return error.what();
    }
    return "";
}

} // namespace

TEST(ModelRegistry, IdsOutsideTheTableAreUnknown) {
    // 61 is the first id past the table (ids run 0 to 60) and -1 the last one before it. The
    // extremes would expose a bounds check that overflows or looks at one side only.
    for (int id : {61, -1, 1000, INT_MIN, INT_MAX}) {
        const VXVersion version = (VXVersion)id;
        EXPECT_EQ(find_model_definition(version), nullptr) << id;
        EXPECT_EQ(find_model_traits(version), nullptr) << id;
        EXPECT_STREQ(vx_version_name(version), "Unknown") << id;
    }
}

TEST(ModelRegistry, EverySlotHoldsItsOwnRecord) {
    // Holds record addresses, so its final size equals VERSION_COUNT only when no two ids share a
    // record.
    std::set<const ModelDefinition*> records;
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition* definition = find_model_definition((VXVersion)id);
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_NE(definition, nullptr) << id;
        EXPECT_EQ(definition->version, id);
        // Compares addresses: the traits must be the ones inside the record, not an equal copy.
        EXPECT_EQ(find_model_traits((VXVersion)id), &definition->traits);
        EXPECT_EQ(vx_version_name((VXVersion)id), definition->name);
        EXPECT_NE(definition->build, nullptr) << id;
        records.insert(definition);
    }
    EXPECT_EQ(records.size(), (size_t)VERSION_COUNT);
    EXPECT_STREQ(vx_version_name(VERSION_SD1), "SD 1.x");
    EXPECT_STREQ(vx_version_name(VERSION_ESRGAN), "ESRGAN");
    EXPECT_STREQ(vx_version_name(VERSION_RORORUV_A3_VEDID), "RoroRuv-A3-Vedid");
}

TEST(ModelRegistry, FamilyListsHoldTheirVersionsInOrderWithTheirBuilder) {
    int registered = 0;
    for (const ModelFamily& family : model_families()) {
        SCOPED_TRACE(family.function_name);
        const std::vector<ModelDefinition>& list = family.definitions();
        // Calls the function twice and compares addresses. The registry hands out pointers into
        // this list, so a list rebuilt on each call would not match them.
        EXPECT_EQ(&list, &family.definitions()) << "a family builds its list once";
        std::vector<int> ids;
        for (const ModelDefinition& definition : list) {
            ids.push_back(definition.version);
            EXPECT_EQ(definition.build, family.build) << definition.name;
            // The registry points into the family's own list.
            EXPECT_EQ(find_model_definition(definition.version), &definition);
        }
        // Vector equality checks the order as well as the members, so a reordered family list
        // fails even when its ids are complete.
        EXPECT_EQ(ids, family.ids);
        registered += (int)ids.size();
    }
    // The family sizes must add up to the whole table. Together with the pointer check above, this
    // rules out an id that is missing or listed by two families.
    EXPECT_EQ(registered, VERSION_COUNT);
}

// The expectations are spelled out by id instead of being read from the traits, so moving a hook
// to another version needs a matching edit here.
TEST(ModelRegistry, HooksSitOnTheirVersions) {
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition& d = *find_model_definition((VXVersion)id);
        SCOPED_TRACE(d.name);
        const auto among = [id](std::initializer_list<int> ids) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        const bool sdxl = among({9, 10, 11, 12, 13});
        const bool flux = among({16, 17, 18, 19, 20, 58, 38, 31, 32});
        EXPECT_EQ(d.detect_prediction, sdxl ? detect_sdxl_prediction : nullptr);
        EXPECT_EQ(d.detect_flow_shift, flux ? flux_guidance_flow_shift : nullptr);
        const ConfigureVaeFn configure =
            sdxl ? configure_sdxl_vae : (id == VERSION_PIXART ? configure_pixart_vae : nullptr);
        EXPECT_EQ(d.configure_vae, configure);

        // The autoencoders and the KL autoencoder's latent normalisation.
        const bool minimax = among({34, 59, 60});
        // The KL autoencoder is the expectation for ids that no branch below names. Id 23, for
        // example, switches to the Wan builder, while id 16 keeps this default.
        BuildAutoencoderFn ae = build_kl_autoencoder;
        if (among({21, 22, 23, 24, 25, 26, 27, 28, 30, 46, 52})) {
            ae = build_wan_autoencoder;
        } else if (id == VERSION_HUNYUAN_VIDEO) {
            ae = build_hunyuan_video_autoencoder;
        } else if (id == VERSION_LTXAV) {
            ae = build_ltx_video_autoencoder;
        } else if (minimax) {
            ae = build_minimax_h3_autoencoder;
        } else if (id == VERSION_MAGE_FLOW) {
            ae = build_mage_autoencoder;
        }
        EXPECT_EQ(d.build_autoencoder, ae);
        // The audio builder is expected to be set on image versions too: id 0 must carry the LTX
        // one.
        EXPECT_EQ(d.build_audio_autoencoder,
                  minimax ? build_minimax_h3_audio_autoencoder : build_ltx_audio_autoencoder);
        // Scale 1 and shift 0 are what remains for versions outside the branches below. Id 4
        // expects 0.18215 with shift 0, id 16 expects 0.3611 with shift 0.1159.
        float scale = 1.0f, shift = 0.0f;
        if (among({0, 1, 2, 3, 4, 5, 6, 7, 8})) {
            scale = 0.18215f;
        } else if (sdxl || id == VERSION_PIXART) {
            scale = 0.13025f;
        } else if (id == VERSION_SD3) {
            scale = 1.5305f;
            shift = 0.0609f;
        } else if (among({16, 17, 18, 19, 20, 36, 37, 38, 42, 58})) {
            scale = 0.3611f;
            shift = 0.1159f;
        }
        // Exact float comparison works because both sides are stored constants with no arithmetic
        // in between.
        EXPECT_EQ(d.autoencoder_scale_factor, scale);
        EXPECT_EQ(d.autoencoder_shift_factor, shift);
    }
}

TEST(ModelRegistry, HookDecisionsFromTheTensorCatalogue) {
    struct Case {
        std::vector<std::string> names;
        vx_prediction_t sdxl_prediction;
        float flux_shift;
    };
    // Each catalogue goes through both detectors, so a row also shows that a name meant for one
    // leaves the other at its default: "v_pred" gives VX_PRED_V but keeps the flow shift at 1.0.
    const Case cases[] = {
        {{}, VX_PRED_EPS, 1.0f},
        {{"model.diffusion_model.input_blocks.0.0.weight"}, VX_PRED_EPS, 1.0f},
        {{"v_pred"}, VX_PRED_V, 1.0f},
        {{"v_pred", "edm_vpred.sigma_max"}, VX_PRED_EDM_V, 1.0f},
        {{"edm_vpred.sigma_max.extra", "v_pred.x"}, VX_PRED_EPS, 1.0f}, // exact names only
        {{"model.diffusion_model.guidance_in.in_layer.weight"}, VX_PRED_EPS, 1.15f},
        {{"x", "model.diffusion_model.guidance_in.in_layer.weight_scale"}, VX_PRED_EPS, 1.15f}, // a prefix suffices
        {{"model.diffusion_model.guidance_in.in_layer.bias"}, VX_PRED_EPS, 1.0f},
    };
    for (const Case& c : cases) {
        OrderedMap<std::string, TensorStorage> tensors;
        for (const std::string& name : c.names) {
            TensorStorage storage;
            storage.name = name;
            tensors.insert({name, storage});
        }
        EXPECT_EQ(detect_sdxl_prediction(tensors), c.sdxl_prediction) << ::testing::PrintToString(c.names);
        EXPECT_EQ(flux_guidance_flow_shift(tensors), c.flux_shift) << ::testing::PrintToString(c.names);
    }
}

// ---- registration failures -------------------------------------------------------------

namespace {

// A well-formed record for the faulty families below to copy. Each changes at most one field of
// its copy, so a registration failure can be traced to that single cause.
const ModelDefinition& sd1_record() { return sd_definitions().front(); }

const std::vector<ModelDefinition>& family_with_id_61() {
    // The list is static because the function returns a reference, and the registry may keep
    // pointers into it after the call.
    static const std::vector<ModelDefinition> list = [] {
        ModelDefinition record = sd1_record();
        record.version         = (VXVersion)61;
        return std::vector<ModelDefinition>{record};
    }();
    return list;
}

const std::vector<ModelDefinition>& family_with_negative_id() {
    static const std::vector<ModelDefinition> list = [] {
        ModelDefinition record = sd1_record();
        record.version         = (VXVersion)-1;
        return std::vector<ModelDefinition>{record};
    }();
    return list;
}

const std::vector<ModelDefinition>& family_with_incomplete_record() {
    static const std::vector<ModelDefinition> list = [] {
        ModelDefinition record = sd1_record();
        // The version id stays valid, so the record can be rejected for its missing latent
        // channels and not for its id.
        record.latent_channels = 0;
        return std::vector<ModelDefinition>{record};
    }();
    return list;
}

const std::vector<ModelDefinition>& family_repeating_sd1() {
    // An unchanged copy: its one fault is that id 0 is already taken when this family follows the
    // real SD list.
    static const std::vector<ModelDefinition> list = {sd1_record()};
    return list;
}

std::atomic<int> g_late_family_calls{0};

const std::vector<ModelDefinition>& counted_empty_family() {
    static const std::vector<ModelDefinition> list;
    // Counts calls, not constructions: the increment sits outside the static initialiser. The
    // empty list registers nothing, so adding this family does not alter the outcome.
    g_late_family_calls++;
    return list;
}

} // namespace

TEST(ModelRegistry, InconsistentFamilyListsFailEveryLookup) {
    struct Case {
        const char* label;
        std::vector<ModelFamilyFn> families;
        const char* message;
    };
    std::vector<ModelFamilyFn> with_61 = family_functions();
    with_61.insert(with_61.begin() + 3, family_with_id_61);
    std::vector<ModelFamilyFn> with_negative = family_functions();
    with_negative.push_back(family_with_negative_id);
    std::vector<ModelFamilyFn> with_repeat = family_functions();
    with_repeat.push_back(family_repeating_sd1);
    std::vector<ModelFamilyFn> with_incomplete = family_functions();
    // Goes in front of the real SD family. Placed after it, the record would also repeat id 0, and
    // the duplicate message could hide the one under test.
    with_incomplete.insert(with_incomplete.begin(), family_with_incomplete_record);
    std::vector<ModelFamilyFn> without_wan;
    for (ModelFamilyFn fn : family_functions()) {
        if (fn != wan_definitions) {
            without_wan.push_back(fn);
        }
    }
    const Case cases[] = {
        {"a record for id 61", with_61, "duplicate or invalid model registration"},
        {"a record for id -1", with_negative, "duplicate or invalid model registration"},
        {"two records for id 0", with_repeat, "duplicate or invalid model registration"},
        {"no records for the Wan ids", without_wan, "missing model registration"},
        {"a record without latent channels", with_incomplete, "incomplete model registration: SD 1.x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ModelFamilyFn> families = c.families;
        // Added last, so it is called only if every family before it has registered without an
        // error.
        families.push_back(counted_empty_family);
        g_late_family_calls = 0;
        // Constructing a registry from faulty lists does not throw; the error appears at the first
        // lookup of a known id.
        const ModelRegistry registry(families);
        // The Flux record itself is sound, which shows that one bad record fails lookups of
        // unrelated versions too.
        EXPECT_EQ(lookup_error(registry, VERSION_FLUX), c.message);
        EXPECT_EQ(lookup_error(registry, VERSION_SD1), c.message) << "the second lookup tries again";
        EXPECT_EQ(registry.find(VERSION_COUNT), nullptr) << "ids above 60 never build the table";
        const bool fails_while_registering = std::string(c.message) != "missing model registration";
        // A missing id shows up only after all families have run, so each of the two failed
        // lookups reaches the counter, giving 2. The lookup of VERSION_COUNT adds nothing.
        EXPECT_EQ(g_late_family_calls.load(), fails_while_registering ? 0 : 2)
            << "families after a failing registration are not called";
    }
}

namespace {

std::atomic<bool> g_flaky_family_fails{true};

const std::vector<ModelDefinition>& flaky_family() {
    // Repeats id 0 while the flag is set and contributes no records once it is cleared, so the
    // same registry object can first fail and then succeed.
    return g_flaky_family_fails ? family_repeating_sd1() : counted_empty_family();
}

} // namespace

TEST(ModelRegistry, AFailedConstructionIsRetriedByTheNextLookup) {
    std::vector<ModelFamilyFn> families = family_functions();
    families.push_back(flaky_family);
    const ModelRegistry registry(families);
    g_flaky_family_fails = true;
    EXPECT_EQ(lookup_error(registry, VERSION_SDXL), "duplicate or invalid model registration");
    g_flaky_family_fails = false;
    EXPECT_EQ(lookup_error(registry, VERSION_SDXL), "");
    // Both registries return the same address because they point into the same static family list.
    EXPECT_EQ(registry.find(VERSION_SDXL), find_model_definition(VERSION_SDXL));
}

namespace {

std::atomic<int> g_counted_family_calls{0};

const std::vector<ModelDefinition>& counted_sd_family() {
    g_counted_family_calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // keep the other threads waiting
    return sd_definitions();
}

} // namespace

TEST(ModelRegistry, ConcurrentFirstLookupsBuildTheTableOnce) {
    std::vector<ModelFamilyFn> families;
    for (ModelFamilyFn fn : family_functions()) {
        // Swaps in the counting wrapper at the same position. It returns the same SD list, so the
        // records keep their addresses for the final comparison.
        families.push_back(fn == sd_definitions ? counted_sd_family : fn);
    }
    const ModelRegistry registry(families);
    EXPECT_EQ(registry.find((VXVersion)61), nullptr);
    // Has to run before the threads start, since their lookups raise the counter.
    EXPECT_EQ(g_counted_family_calls.load(), 0) << "an unknown id does not build the table";

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // Sized before the threads start, and each thread appends only to its own element, so the
    // results need no lock.
    std::vector<std::vector<const ModelDefinition*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            ready++;
            // Spins until all eight threads have arrived, so their first lookups compete to build
            // the table.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < VERSION_COUNT; i++) {
                // The step of 7 wraps round the table: thread 3 at i = 45 asks for (45 + 21) % 61
                // = 5.
                const int id = (i + t * 7) % VERSION_COUNT; // each thread starts at another id
                seen[t].push_back(registry.find((VXVersion)id));
            }
        });
    }
    // Joining first makes the threads' writes to seen visible and complete before the checks read
    // them.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_counted_family_calls.load(), 1);
    for (int t = 0; t < kThreads; t++) {
        for (int i = 0; i < VERSION_COUNT; i++) {
            // Repeats the formula used in the thread, so position i is compared with the id that
            // was asked for there.
            const int id = (i + t * 7) % VERSION_COUNT;
            ASSERT_EQ(seen[t][i], find_model_definition((VXVersion)id)) << "thread " << t << " id " << id;
        }
    }
}
