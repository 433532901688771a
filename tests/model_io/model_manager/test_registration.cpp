// Registration side of the model manager: finding and checking a parameter's
// stored records (parameters stored in parts included), refusing duplicate
// handles, ignored and optional parameters, unregistering (also by a runner
// that ends), resolving graph tensors and the size queries.

#include <gtest/gtest.h>

#include <memory>

#include "core/execution/ggml_runner.h"
#include "manager_fixtures.h"
#include "support/capture.h"

using namespace manager_test;
using Mode = ModelManager::ResidencyMode;

namespace {

// Registers a single weight computed and stored on the CPU. A source_id of 0 reads it from the
// manager's main loader; another value selects a loader in model_sources by its key.
bool register_one(ModelManager& m, const std::string& name, ggml_tensor* t,
                  ModelComponent component = ModelComponent::DiffusionModel, uint64_t source_id = 0) {
    return m.register_param_tensors(component, {{name, t}}, Mode::Resident, cpu_backend(), cpu_backend(), nullptr,
                                    false, false, nullptr, source_id);
}

// A runner with two weights of its own, "a" [4] and "b" [8].
class TwoWeightRunner : public GGMLRunner {
public:
    // The tensors are made in the constructor body because params_ctx belongs to the base class
    // and the nullptr initialisers of a and b run before the body. Both handles live in the
    // runner's own context, so they dangle once the runner is gone.
    explicit TwoWeightRunner(std::shared_ptr<ModelManager> manager) : GGMLRunner(cpu_backend(), std::move(manager)) {
        a = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, 4);
        b = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, 8);
    }
    std::string get_desc() override { return "two_weights"; }
    ggml_tensor* a = nullptr;
    ggml_tensor* b = nullptr;
};

} // namespace

// A parameter x.weight of [64, 128] against the records the file holds.
TEST(ModelManagerRegistration, PartsAndShapesAreCheckedAgainstTheCatalogue) {
    // sources is the number of file records gathered at registration. It is checked for failing
    // cases too, since a record that does not fit is still gathered and is refused later, by
    // validation.
    struct Case {
        const char* label;
        std::vector<Stored> stored;
        std::vector<int64_t> tensor;
        size_t sources;
        const char* error; // nullptr: valid
    };
    // Parts add up along the last dimension, and the other extents must match: 100 + 28 = 128
    // passes, 100 + 40 = 140 overshoots, 100 + 20 = 120 falls short. A base record that already
    // fits leaves x.weight.1 out, hence one source. The part [64, 14, 2] has the same 1792
    // elements as [64, 28], so it is refused for its rank and not for its size.
    const std::vector<Case> cases = {
        {"two parts", {{"x.weight", {64, 100}}, {"x.weight.1", {64, 28}}}, {64, 128}, 2, nullptr},
        {"three parts", {{"x.weight", {64, 100}}, {"x.weight.1", {64, 20}}, {"x.weight.2", {64, 8}}}, {64, 128}, 3,
         nullptr},
        {"base record alone fits", {{"x.weight", {64, 128}}, {"x.weight.1", {64, 28}}}, {64, 128}, 1, nullptr},
        {"other extent differs", {{"x.weight", {64, 100}}, {"x.weight.1", {32, 28}}}, {64, 128}, 2,
         "incompatible tensor part 'x.weight.1' for 'x.weight'"},
        {"sum past the tensor", {{"x.weight", {64, 100}}, {"x.weight.1", {64, 40}}}, {64, 128}, 2,
         "invalid tensor part 'x.weight.1' for 'x.weight'"},
        {"part of another rank", {{"x.weight", {64, 100}}, {"x.weight.1", {64, 14, 2}}}, {64, 128}, 2,
         "invalid tensor part 'x.weight.1' for 'x.weight'"},
        {"parts fall short", {{"x.weight", {64, 100}}, {"x.weight.1", {64, 20}}}, {64, 128}, 2,
         "Diffusion model tensor 'x.weight' has wrong shape in model metadata: got [64, 120, 1, 1], expected [64, "
         "128, 1, 1]"},
        {"single record of another shape", {{"x.weight", {128, 64}}}, {64, 128}, 1,
         "has wrong shape in model metadata: got [128, 64, 1, 1], expected [64, 128, 1, 1]"},
        {"absent", {{"y.weight", {64, 128}}}, {64, 128}, 0, "Diffusion model tensor 'x.weight' not in model metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Params params;
        Model model(vx_test::temp_dir(), c.stored);
        ggml_tensor* t = params.make(c.tensor);
        // Registration succeeds for every case, even where the record is absent: comparing with
        // the file is left to validation.
        ASSERT_TRUE(register_one(model.manager, "x.weight", t));
        const ModelManager::TensorState& state = *model.manager.states.at(0);
        EXPECT_EQ(state.sources.size(), c.sources);
        // The capture starts after registration, so the count below covers validation alone. It
        // matches parts of a message, which lets some cases give just the tail of the text.
        vx_test::LogCapture log;
        const bool valid = model.manager.validate_registered_tensors();
        EXPECT_EQ(valid, c.error == nullptr);
        EXPECT_EQ(state.validated, c.error == nullptr);
        if (c.error != nullptr) {
            EXPECT_EQ(log.count(c.error), 1u);
        }
    }
}

// Validation of all parameters goes on past a failure; validating a list stops at it.
TEST(ModelManagerRegistration, ValidationOfAllContinuesPastAFailure) {
    Params params;
    // The file has no "b", so the middle one of the three parameters fails. Having a valid one on
    // each side shows whether validation went on past it.
    Model model(vx_test::temp_dir(), {{"a", {4}}, {"c", {4}}});
    ggml_tensor* a = params.make({4});
    ggml_tensor* b = params.make({4});
    ggml_tensor* c = params.make({4});
    ASSERT_TRUE(model.manager.register_param_tensors(ModelComponent::Vae, {{"a", a}, {"b", b}, {"c", c}},
                                                     Mode::Resident, cpu_backend(), cpu_backend()));
    EXPECT_FALSE(model.manager.validate_registered_tensors());
    auto& states = model.manager.states;
    EXPECT_TRUE(states[0]->validated);
    EXPECT_FALSE(states[1]->validated);
    EXPECT_TRUE(states[2]->validated);

    // The first pass left a and c marked as validated. Without this reset the second pass could
    // not show that c was not reached.
    for (auto& s : states) {
        s->validated = false;
    }
    // Here the order of the list decides: a is marked, b fails, and c stays unmarked.
    EXPECT_FALSE(model.manager.validate_param_tensors({a, b, c}));
    EXPECT_TRUE(states[0]->validated);
    EXPECT_FALSE(states[2]->validated);
}

// A call to register_param_tensors takes effect as a whole or not at all. One handle that is
// already known, from the same call or an earlier one, must leave no trace of its neighbours in
// states or states_by_tensor.
TEST(ModelManagerRegistration, DuplicateHandlesRegisterNothingOfTheCall) {
    Params params;
    Model model(vx_test::temp_dir(), {{"a", {4}}, {"b", {4}}, {"c", {4}}});
    ModelManager& m = model.manager;
    ggml_tensor* a     = params.make({4});
    ggml_tensor* b     = params.make({4});
    ggml_tensor* fresh = params.make({4});
    uint64_t total     = 0;
    vx_test::LogCapture log;

    // One handle under two names.
    EXPECT_FALSE(m.register_param_tensors(ModelComponent::Vae, {{"a", a}, {"b", a}}, Mode::Resident, cpu_backend(),
                                          cpu_backend(), &total));
    // The map is walked in name order, so "a" claims the handle first and the message names "b".
    EXPECT_EQ(log.count("model manager tensor name 'b' is already registered"), 1u);
    EXPECT_TRUE(m.states.empty());
    EXPECT_TRUE(m.states_by_tensor.empty());
    // Four floats of 4 bytes make 16. The handle sits under two names but is counted once.
    EXPECT_EQ(total, 16u); // the estimate is added whatever the outcome

    // A handle registered by an earlier call.
    ASSERT_TRUE(register_one(m, "a", a));
    // "z" sorts last, so b and fresh come before the clash in the walk. They must still be missing
    // afterwards, or a caller that frees them after the failure would leave the manager with
    // dangling handles.
    EXPECT_FALSE(m.register_param_tensors(ModelComponent::Vae, {{"b", b}, {"c", fresh}, {"z", a}}, Mode::Resident,
                                          cpu_backend(), cpu_backend()));
    EXPECT_EQ(m.states.size(), 1u);
    EXPECT_EQ(m.states_by_tensor.count(b), 0u);
    EXPECT_EQ(m.states_by_tensor.count(fresh), 0u);

    // The invalid component changes nothing, not even the byte total.
    total = 0;
    // Count marks the end of the component list and is no component itself. Unlike a duplicate, it
    // is refused before the size estimate is added to total.
    EXPECT_FALSE(m.register_param_tensors(ModelComponent::Count, {{"b", b}}, Mode::Resident, cpu_backend(),
                                          cpu_backend(), &total));
    EXPECT_EQ(log.count("model manager tensor component is invalid"), 1u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(m.states.size(), 1u);
}

// Registration fills a record from its arguments, names the tensor after its
// key and keeps registration order by name within a call.
TEST(ModelManagerRegistration, RecordTakesItsArguments) {
    Params params;
    Model model(vx_test::temp_dir(), {{"emb", {300, 256}}, {"proj", {300, 300}}});
    ModelManager& m = model.manager;
    ggml_tensor* emb  = params.make({300, 256});
    ggml_tensor* proj = params.make({300, 300});
    // No weights are loaded in this test, so the split type is just compared by pointer and the
    // plain CPU type will do.
    ggml_backend_buffer_type_t split = ggml_backend_cpu_buffer_type();
    m.set_split_buffer_type(cpu_backend(), split, {{cpu_backend(), 100}});
    const std::map<ggml_tensor*, ggml_op> ops = {{emb, GGML_OP_GET_ROWS}};
    // "proj" is written first, but the std::map argument sorts the names, which makes emb state 0
    // and proj state 1. The params back-end is null here, and the record keeps that null together
    // with params_follow_compute.
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::Conditioner, {{"proj", proj}, {"emb", emb}}, Mode::Disk,
                                         cpu_backend(), nullptr, nullptr, true, true, &ops, 0, VERSION_SD1));
    ASSERT_EQ(m.states.size(), 2u);
    const ModelManager::TensorState& first = *m.states[0];
    EXPECT_EQ(first.name, "emb");
    EXPECT_STREQ(emb->name, "emb");
    EXPECT_EQ(first.component, ModelComponent::Conditioner);
    EXPECT_EQ(first.mode, Mode::Disk);
    EXPECT_EQ(first.version, VERSION_SD1);
    EXPECT_EQ(first.params_backend, nullptr);
    EXPECT_TRUE(first.params_follow_compute);
    EXPECT_EQ(first.usage_op, GGML_OP_GET_ROWS);
    EXPECT_EQ(first.split_buffer_type, split);
    // -1 is the value of a fresh record, and release_all goes back to it.
    EXPECT_EQ(first.lora_revision, -1);
    // proj has no entry in ops, so its usage falls back to GGML_OP_NONE.
    EXPECT_EQ(m.states[1]->usage_op, GGML_OP_NONE);
    EXPECT_EQ(m.split_buffer_type_for(first), split);

    // A null type removes the back-end's entry instead of storing a null in it.
    m.set_split_buffer_type(cpu_backend(), nullptr, {});
    EXPECT_EQ(m.split_buffer_types.count(cpu_backend()), 0u);
}

// A tensor qualifies for a split buffer when it owns its data, has exactly two dimensions and at
// least 256 in each.
TEST(ModelManagerRegistration, SplitBufferShapeRule) {
    Params params;
    ggml_tensor* square = params.make({256, 256});
    struct Case {
        const char* label;
        ggml_tensor* tensor;
        bool supported;
    };
    // The refused shapes sit close to the accepted one: 255 is one below the minimum, 65536 floats
    // are as many as 256 x 256 holds, and the view has the same extents and row stride as square.
    // The transposed tensor is [512, 256], large enough both ways, so size is not what rules it
    // out.
    const std::vector<Case> cases = {
        {"256 x 256", square, true},
        {"255 rows", params.make({256, 255}), false},
        {"row of 255", params.make({255, 256}), false},
        {"three dimensions", params.make({256, 256, 2}), false},
        {"one dimension", params.make({65536}), false},
        {"view", ggml_view_2d(params.ctx(), square, 256, 256, square->nb[1], 0), false},
        {"transposed", ggml_transpose(params.ctx(), params.make({256, 512})), false},
        {"null", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelManager::tensor_shape_supports_split_buffer(c.tensor), c.supported) << c.label;
    }
}

// Ignore prefixes apply to the main loader's parameters only; optional names
// are valid wherever they come from.
TEST(ModelManagerRegistration, IgnoredAndOptionalParameters) {
    const std::string dir = vx_test::temp_dir();
    Params params;
    Model model(dir, {{"net.w", {4}}});
    ModelManager& m = model.manager;
    ModelLoader source;
    ASSERT_TRUE(source.init_from_file(write_model(dir + "/source.safetensors", {{"up.w", {4}}})));
    // Sources are keyed by the id of the file record, the same number that is passed as source_id
    // when a parameter is registered.
    const uint64_t key   = source.file_records.at(0).id;
    m.model_sources[key] = source;
    m.set_common_ignore_tensors({"extra."});

    ggml_tensor* ignored  = params.make({4});
    ggml_tensor* optional = params.make({4});
    ggml_tensor* stored   = params.make({4});
    ggml_tensor* foreign  = params.make({4});
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::DiffusionModel,
                                         {{"extra.w", ignored}, {"model.alphas_cumprod", optional}, {"net.w", stored}},
                                         Mode::Resident, cpu_backend(), cpu_backend()));
    // This has the same name as the ignored parameter but comes from the source, whose file holds
    // just up.w. The ignore prefix must not hide that it is absent.
    ASSERT_TRUE(register_one(m, "extra.w", foreign, ModelComponent::Upscaler, key));

    // States 0 to 2 are the first call's parameters in name order: extra.w, model.alphas_cumprod,
    // net.w. State 3 is the one from the source.
    EXPECT_TRUE(m.should_ignore(*m.states[0]));
    EXPECT_FALSE(m.should_ignore(*m.states[3]));
    {
        vx_test::LogCapture log;
        EXPECT_FALSE(m.validate_registered_tensors());
        EXPECT_EQ(log.count("ESRGAN tensor 'extra.w' not in model metadata"), 1u);
        // The wider text also matches once, which proves that the ignored and the optional
        // parameter were not reported, though neither is in the main file.
        EXPECT_EQ(log.count("not in model metadata"), 1u);
    }
    // With the failing parameter gone, what remains is either stored, ignored or optional, so the
    // eager load below is expected to succeed.
    ASSERT_TRUE(m.unregister_param_tensors(ModelComponent::Upscaler));

    // Loading skips the ignored and the optional parameter.
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_EQ(ignored->data, nullptr);
    EXPECT_EQ(optional->data, nullptr);
    EXPECT_EQ(read_f32(stored), counting(4, 0.0f));
    EXPECT_FALSE(m.states[0]->params_loaded);
    EXPECT_TRUE(m.states[2]->params_loaded);
    // The names cover what is registered, whether or not it was loaded.
    EXPECT_EQ(m.tensor_names(), (std::set<std::string>{"extra.w", "model.alphas_cumprod", "net.w"}));
}

// Two parameters share the name up.w and differ in source id. The files start at 50 and at 7, so
// the values read show which file each one came from.
TEST(ModelManagerRegistration, ParametersOfModelSourcesAreRead) {
    const std::string dir = vx_test::temp_dir();
    Params params;
    Model model(dir, {{"up.w", {4}, 50.0f}});
    ModelManager& m = model.manager;
    ModelLoader source;
    ASSERT_TRUE(source.init_from_file(write_model(dir + "/source.safetensors", {{"up.w", {4}, 7.0f}})));
    const uint64_t key   = source.file_records.at(0).id;
    m.model_sources[key] = source;

    ggml_tensor* own   = params.make({4});
    ggml_tensor* other = params.make({4});
    ASSERT_TRUE(register_one(m, "up.w", own, ModelComponent::Upscaler, key));
    ASSERT_TRUE(register_one(m, "up.w", other, ModelComponent::Upscaler));
    // Addresses are compared because source_loader must hand out the stored loader itself and not
    // a copy. An id without an entry, such as key + 1000, falls back to the main loader.
    EXPECT_EQ(&m.source_loader(key), &m.model_sources.at(key));
    EXPECT_EQ(&m.source_loader(0), &m.loader);
    EXPECT_EQ(&m.source_loader(key + 1000), &m.loader);
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_EQ(read_f32(own), counting(4, 7.0f));
    EXPECT_EQ(read_f32(other), counting(4, 50.0f));
    EXPECT_EQ(m.tensor_names(), (std::set<std::string>{"up.w"})); // only the main loader's
}

// Unregistering works on whole storage blocks: it needs each parameter in an affected block to be
// idle, and it takes the data away from those that stay registered.
TEST(ModelManagerRegistration, UnregisterRules) {
    Params params;
    Model model(vx_test::temp_dir(), {{"a", {4}}, {"b", {4}}, {"c", {8}}});
    ModelManager& m = model.manager;
    ggml_tensor* a = params.make({4});
    ggml_tensor* b = params.make({4});
    ggml_tensor* c = params.make({8});
    ggml_tensor* stranger = params.make({4});
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::Vae, {{"a", a}, {"b", b}}, Mode::Resident, cpu_backend(),
                                         cpu_backend()));
    ASSERT_TRUE(register_one(m, "c", c, ModelComponent::Conditioner));
    ASSERT_TRUE(m.load_all_params_eagerly());
    ASSERT_EQ(m.params_blocks.size(), 1u); // a, b and c share one host buffer

    // An active parameter is never unregistered.
    vx_test::LogCapture log;
    // The count is set by hand to imitate a parameter in use, without running a preparation.
    m.states[0]->active_count = 1;
    EXPECT_FALSE(m.unregister_param_tensors(ModelComponent::Vae));
    EXPECT_EQ(log.count("model manager cannot unregister active VAE tensor 'a'"), 1u);
    // Nor one that shares a block with an active parameter.
    m.states[0]->active_count = 0;
    m.states[2]->active_count = 1;
    EXPECT_FALSE(m.unregister_param_tensors(ModelComponent::Vae));
    // The call was for the VAE, but the message names the Conditioner, because c is what keeps the
    // shared block in place.
    EXPECT_EQ(log.count("model manager cannot unregister Conditioner model while tensor 'c' is active"), 1u);
    EXPECT_EQ(m.states.size(), 3u);
    m.states[2]->active_count = 0;

    // The block goes as a whole; c stays registered without data; the byte
    // total does not go below 0.
    std::vector<ModelManager::TensorState*> resolved;
    // This puts an entry in the cache. Cached lists refer to states, so the cache has to be
    // emptied when states are removed, or a later lookup could return freed ones.
    ASSERT_TRUE(m.resolve_required_tensor_states({a, c}, resolved));
    // a and b take 16 bytes each, 32 together. That is more than 20, so an unsigned subtraction
    // without a floor would wrap to a huge number.
    uint64_t total = 20;
    ASSERT_TRUE(m.unregister_param_tensors(ModelComponent::Vae, &total));
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(m.resolved_cache.empty());
    EXPECT_TRUE(m.params_blocks.empty());
    ASSERT_EQ(m.states.size(), 1u);
    EXPECT_EQ(m.states[0]->name, "c");
    EXPECT_FALSE(m.states[0]->params_loaded);
    EXPECT_EQ(c->data, nullptr);
    EXPECT_EQ(c->buffer, nullptr);
    EXPECT_EQ(m.states_by_tensor.count(a), 0u);

    total = 100;
    ASSERT_TRUE(m.unregister_param_tensors(ModelComponent::Conditioner, &total));
    // c has 8 floats, 32 bytes, and 100 - 32 = 68. The amount comes from the tensor's size: c had
    // no data loaded at this point.
    EXPECT_EQ(total, 68u);

    // A list of handles ignores those that are not registered.
    ASSERT_TRUE(register_one(m, "a", a));
    // The stranger does not turn the answer into a failure. The handle a had been unregistered
    // above and could be registered anew.
    EXPECT_TRUE(m.unregister_param_tensors(std::vector<ggml_tensor*>{stranger, a}));
    EXPECT_TRUE(m.states.empty());
}

// Covers how graph tensors are mapped to registered states: through views to the tensor that owns
// the data, without repeats, and with a small cache of recent lists. No file records are needed,
// as nothing is loaded or validated.
TEST(ModelManagerRegistration, ResolutionFollowsViewsAndCachesDirectLists) {
    Params params;
    Model model(vx_test::temp_dir(), {});
    ModelManager& m = model.manager;
    std::vector<ggml_tensor*> t;
    std::map<std::string, ggml_tensor*> map;
    for (int i = 0; i < 6; i++) {
        t.push_back(params.make({8}));
        map["p" + std::to_string(i)] = t.back();
    }
    ASSERT_TRUE(m.register_param_tensors(ModelComponent::DiffusionModel, map, Mode::Resident, cpu_backend(),
                                         cpu_backend()));
    ggml_tensor* view       = ggml_view_1d(params.ctx(), t[0], 4, 0);
    ggml_tensor* view_view  = ggml_view_1d(params.ctx(), view, 2, 0);
    std::vector<ModelManager::TensorState*> out;

    // The view of a view and t[0] itself lead to the same state, and the null entry is skipped
    // without failing the call.
    ASSERT_TRUE(m.resolve_required_tensor_states({view_view, nullptr, t[0]}, out));
    ASSERT_EQ(out.size(), 1u); // one state, listed once
    EXPECT_EQ(out[0]->tensor, t[0]);
    EXPECT_TRUE(m.resolved_cache.empty()); // lists that needed a view are not cached
    EXPECT_EQ(m.resolve_param_tensor(view_view), t[0]);
    EXPECT_EQ(m.resolve_param_tensor(params.make({2})), nullptr);
    EXPECT_EQ(m.resolve_param_tensor(nullptr), nullptr);

    // Five different lists, {t0, t1} to {t4, t5}, go into a cache that holds four. The newest is
    // at the front and the oldest is dropped.
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(m.resolve_required_tensor_states({t[i], t[i + 1]}, out));
    }
    ASSERT_EQ(m.resolved_cache.size(), 4u);
    EXPECT_EQ(m.resolved_cache.front().tensors, (std::vector<ggml_tensor*>{t[4], t[5]}));
    EXPECT_EQ(m.resolved_cache.back().tensors, (std::vector<ggml_tensor*>{t[1], t[2]})); // the first list fell out
    // Using {t1, t2} again moves it from the back to the front, so the lists dropped first are
    // those unused for longest.
    ASSERT_TRUE(m.resolve_required_tensor_states({t[1], t[2]}, out));
    EXPECT_EQ(m.resolved_cache.front().tensors, (std::vector<ggml_tensor*>{t[1], t[2]}));
    ASSERT_EQ(out.size(), 2u);

    // The back-end filter keeps states computed on that back-end (or on none).
    ggml_backend_t other = ggml_backend_cpu_init();
    ASSERT_TRUE(m.resolve_required_tensor_states({t[1], t[2]}, out, other));
    // A filter that leaves nothing is still a success. False is for a tensor that is not
    // registered.
    EXPECT_TRUE(out.empty());
    m.states_by_tensor.at(t[2])->compute_backend = nullptr;
    ASSERT_TRUE(m.resolve_required_tensor_states({t[1], t[2]}, out, other));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->tensor, t[2]);
    ggml_backend_free(other);

    vx_test::LogCapture log;
    ggml_tensor* stranger = params.make({2});
    ggml_set_name(stranger, "stranger");
    // t[1] is registered, yet out ends up empty: a failed call hands back no partial list and
    // nothing left over from the call before.
    EXPECT_FALSE(m.resolve_required_tensor_states({t[1], stranger}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count("model manager tensor 'stranger' is not registered"), 1u);
}

// Sizes are counted per handle, not per name.
TEST(ModelManagerRegistration, SizeQueriesCountEachTensorOnce) {
    Params params;
    Model model(vx_test::temp_dir(), {});
    ModelManager& m = model.manager;
    ggml_tensor* a    = params.make({16});
    ggml_tensor* b    = params.make({4}, GGML_TYPE_F16);
    ggml_tensor* lora = params.make({2});
    // a is listed twice but adds 16 x 4 = 64 bytes once, b adds 4 x 2 = 8 as F16, and the null
    // entry adds nothing.
    EXPECT_EQ(estimate_tensors_size({{"a", a}, {"again", a}, {"b", b}, {"none", nullptr}}), 64u + 8u);
    ASSERT_TRUE(register_one(m, "a", a, ModelComponent::Vae));
    ASSERT_TRUE(register_one(m, "b", b, ModelComponent::DiffusionModel));
    ASSERT_TRUE(register_one(m, "lora.x", lora, ModelComponent::Lora));
    EXPECT_EQ(m.registered_params_size({ModelComponent::Vae}), 64u);
    EXPECT_EQ(m.registered_params_size({ModelComponent::Vae, ModelComponent::DiffusionModel}), 72u);
    EXPECT_EQ(m.registered_params_size({}), 0u);
    // lora.x is registered with the main loader like the others, but the LoRA component is kept
    // out of the names.
    EXPECT_EQ(m.tensor_names(), (std::set<std::string>{"a", "b"}));
}

// Runtime residency is kept per pair of owner and back-end, apart from the parameters. release_all
// clears both but keeps the registrations.
TEST(ModelManagerRegistration, RuntimeOwnersAndReleaseAll) {
    Params params;
    Model model(vx_test::temp_dir(), {{"a", {4}}});
    ModelManager& m = model.manager;
    ggml_tensor* a = params.make({4});
    ASSERT_TRUE(register_one(m, "a", a));
    ASSERT_TRUE(m.load_all_params_eagerly());
    ggml_backend_t b2 = ggml_backend_cpu_init();
    m.register_runtime_owner(7);
    m.register_runtime_owner(8);
    m.update_runtime_residency(7, cpu_backend(), 100);
    m.update_runtime_residency(7, b2, 50);
    m.update_runtime_residency(8, cpu_backend(), 10);
    m.update_runtime_residency(0, cpu_backend(), 10); // owner 0 is ignored
    // The three entries are (7, CPU), (7, b2) and (8, CPU).
    EXPECT_EQ(m.runtime_residency.size(), 3u);
    m.update_runtime_residency(7, b2, 0); // zero bytes remove the entry
    EXPECT_EQ(m.runtime_residency.size(), 2u);
    m.remove_runtime_owner(7);
    ASSERT_EQ(m.runtime_residency.size(), 1u);
    EXPECT_EQ(m.runtime_residency.begin()->first.first, 8u);
    EXPECT_EQ(m.runtime_owners, (std::set<uint64_t>{8}));

    // Both fields are moved off their resting values so that the checks after release_all can tell
    // a reset from a field that was not touched.
    m.states[0]->active_count  = 2;
    m.states[0]->lora_revision = 3;
    m.release_all();
    EXPECT_TRUE(m.runtime_owners.empty());
    EXPECT_TRUE(m.runtime_residency.empty());
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_EQ(m.states[0]->active_count, 0);
    EXPECT_EQ(m.states[0]->lora_revision, -1);
    EXPECT_FALSE(m.states[0]->params_loaded);
    EXPECT_EQ(a->data, nullptr);
    ggml_backend_free(b2);
}

// A runner's weights leave the manager with the runner: their registrations
// and stored data go, other parameters stay registered. A runner that
// outlives its manager ends without it.
TEST(ModelManagerRegistration, AnEndingRunnerUnregistersItsWeights) {
    Params params;
    auto m = std::make_shared<ModelManager>();
    m->loader.init_from_file(write_model(vx_test::temp_dir() + "/model.safetensors",
                                         {{"a", {4}, 1.0f}, {"b", {8}, 10.0f}, {"c", {4}, 100.0f}}));
    ggml_tensor* c = params.make({4});
    ASSERT_TRUE(register_one(*m, "c", c, ModelComponent::Conditioner));
    auto runner = std::make_unique<TwoWeightRunner>(m);
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"a", runner->a}, {"b", runner->b}}, Mode::Resident,
                                          cpu_backend(), cpu_backend()));
    ASSERT_TRUE(m->load_all_params_eagerly());
    // 4 + 8 floats make 12 x 4 = 48 bytes; c belongs to another component and is not counted.
    ASSERT_EQ(m->registered_params_size({ModelComponent::Vae}), 48u);

    // The runner's context goes away with it, so the manager has to forget a and b here. A state
    // left behind would point at freed tensors in the load below.
    runner.reset();
    EXPECT_EQ(m->registered_params_size({ModelComponent::Vae}), 0u);
    ASSERT_EQ(m->states.size(), 1u);
    EXPECT_EQ(m->states[0]->name, "c");
    // As in UnregisterRules, c can lose its data together with a block it shared. Loading again
    // must bring it back from the file.
    ASSERT_TRUE(m->load_all_params_eagerly());
    EXPECT_EQ(read_f32(c), counting(4, 100.0f));

    auto outliving = std::make_unique<TwoWeightRunner>(m);
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"a", outliving->a}}, Mode::Resident, cpu_backend(),
                                          cpu_backend()));
    // The test gives up its own reference to the manager before the runner ends. Nothing is
    // asserted afterwards: the check is that the runner's destructor gets through.
    m.reset();
    outliving.reset();
}
