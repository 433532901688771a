/*
 * Checks when a VXCondition counts as empty and how it copies and moves, using records whose
 * tensors carry distinct numbers so that a dropped or swapped member shows up as a wrong value.
 * One table of setters feeds both the test of single members and the filled record that the copy
 * and move tests start from. Two helpers then go through a record member by member, against a
 * second record or against the cleared state. A member added to the record has to join the table
 * and both helpers, or these tests pass without looking at it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"

namespace {

vx::Tensor<float> floats(std::vector<float> values) { return vx::Tensor<float>::from_vector(std::move(values)); }
vx::Tensor<int> ints(std::vector<int> values) { return vx::Tensor<int>::from_vector(std::move(values)); }

// Each entry puts data into exactly one member.
const std::vector<std::pair<const char*, std::function<void(VXCondition&)>>>& member_setters() {
    // Built on the first call and kept for the whole run, so the reference handed out stays valid
    // in the callers' loops.
    static const std::vector<std::pair<const char*, std::function<void(VXCondition&)>>> setters = {
        {"c_context", [](VXCondition& c) { c.c_context = floats({1, 2}); }},
        {"c_global", [](VXCondition& c) { c.c_global = floats({3}); }},
        {"c_concat", [](VXCondition& c) { c.c_concat = floats({4}); }},
        {"aux_token_ids", [](VXCondition& c) { c.aux_token_ids = ints({5}); }},
        {"aux_token_weights", [](VXCondition& c) { c.aux_token_weights = floats({6}); }},
        {"input_ids", [](VXCondition& c) { c.input_ids = ints({7}); }},
        {"input_pos", [](VXCondition& c) { c.input_pos = ints({8}); }},
        {"token_types", [](VXCondition& c) { c.token_types = ints({9}); }},
        {"extra_ids", [](VXCondition& c) { c.extra_ids = ints({10}); }},
        {"image_embeds", [](VXCondition& c) { c.image_embeds = {{3, floats({11})}}; }},
        {"ref_latents", [](VXCondition& c) { c.ref_latents = {floats({}), floats({12})}; }},
        {"extra_contexts", [](VXCondition& c) { c.extra_contexts = {floats({13})}; }},
        {"extra_hidden_states", [](VXCondition& c) { c.extra_hidden_states = {floats({14})}; }},
    };
    return setters;
}

// Each setter writes a member of its own, so running them all on one record fills it without one
// undoing another.
VXCondition full_condition() {
    VXCondition c;
    for (const auto& [name, set] : member_setters()) {
        set(c);
    }
    // Set here and not in the table: blocks alone leave a record empty, and the loop over the
    // table expects each entry to make empty() false.
    c.reference_blocks = {{1, 0, -1}};
    return c;
}

// Every member of the record is empty, reference blocks included.
void expect_cleared(const VXCondition& c) {
    // empty() also holds for lists of empty tensors and for leftover reference blocks, so the
    // checks below ask each container itself.
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(c.c_context.empty() && c.c_global.empty() && c.c_concat.empty() && c.aux_token_ids.empty() &&
                c.aux_token_weights.empty() && c.input_ids.empty() && c.input_pos.empty() &&
                c.token_types.empty() && c.extra_ids.empty());
    EXPECT_TRUE(c.image_embeds.empty() && c.ref_latents.empty() && c.extra_contexts.empty() &&
                c.reference_blocks.empty() && c.extra_hidden_states.empty());
}

// Compares values, not tensor shapes. The ASSERT size checks leave this function before an index
// can run past the shorter list, but the calling test goes on.
void expect_same(const VXCondition& a, const VXCondition& b) {
    EXPECT_EQ(a.c_context.values(), b.c_context.values());
    EXPECT_EQ(a.c_global.values(), b.c_global.values());
    EXPECT_EQ(a.c_concat.values(), b.c_concat.values());
    EXPECT_EQ(a.aux_token_ids.values(), b.aux_token_ids.values());
    EXPECT_EQ(a.aux_token_weights.values(), b.aux_token_weights.values());
    EXPECT_EQ(a.input_ids.values(), b.input_ids.values());
    EXPECT_EQ(a.input_pos.values(), b.input_pos.values());
    EXPECT_EQ(a.token_types.values(), b.token_types.values());
    EXPECT_EQ(a.extra_ids.values(), b.extra_ids.values());
    ASSERT_EQ(a.image_embeds.size(), b.image_embeds.size());
    for (size_t i = 0; i < a.image_embeds.size(); ++i) {
        EXPECT_EQ(a.image_embeds[i].first, b.image_embeds[i].first);
        EXPECT_EQ(a.image_embeds[i].second.values(), b.image_embeds[i].second.values());
    }
    // An ASSERT in here returns from the lambda alone, so a length mismatch in one list still lets
    // the next ones be compared.
    auto same_list = [](const std::vector<vx::Tensor<float>>& x, const std::vector<vx::Tensor<float>>& y) {
        ASSERT_EQ(x.size(), y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].values(), y[i].values());
        }
    };
    same_list(a.ref_latents, b.ref_latents);
    same_list(a.extra_contexts, b.extra_contexts);
    same_list(a.extra_hidden_states, b.extra_hidden_states);
    ASSERT_EQ(a.reference_blocks.size(), b.reference_blocks.size());
    for (size_t i = 0; i < a.reference_blocks.size(); ++i) {
        EXPECT_EQ(a.reference_blocks[i].kind, b.reference_blocks[i].kind);
        EXPECT_EQ(a.reference_blocks[i].latent_index, b.reference_blocks[i].latent_index);
        EXPECT_EQ(a.reference_blocks[i].audio_index, b.reference_blocks[i].audio_index);
    }
}

} // namespace

TEST(Condition, EmptyNeedsNoDataInAnyTensor) {
    EXPECT_TRUE(VXCondition().empty());
    for (const auto& [name, set] : member_setters()) {
        // A fresh record per entry, so a single member decides the result and a failure names it.
        VXCondition c;
        set(c);
        EXPECT_FALSE(c.empty()) << name;
    }
    // Lists that hold only empty tensors, and reference blocks, carry no conditioning.
    VXCondition hollow;
    hollow.image_embeds        = {{0, floats({})}};
    hollow.ref_latents         = {floats({})};
    hollow.extra_contexts      = {floats({}), floats({})};
    hollow.extra_hidden_states = {floats({})};
    hollow.reference_blocks    = {{0, 0, -1}};
    EXPECT_TRUE(hollow.empty());
}

TEST(Condition, CopiesAreDeep) {
    const VXCondition original = full_condition();
    VXCondition copy(original);
    expect_same(copy, original);
    // Starts from an existing record, so this runs copy assignment and not the copy constructor
    // used above.
    VXCondition assigned;
    assigned = original;
    expect_same(assigned, original);

    // These writes reach a plain tensor, a tensor in a list and one in a pair. With shared storage
    // the original would read 99 below instead of 1, 12 and 11.
    copy.c_context.values()[0]            = 99;
    copy.ref_latents[1].values()[0]       = 99;
    copy.image_embeds[0].second.values()[0] = 99;
    assigned.extra_hidden_states.clear();
    EXPECT_EQ(original.c_context.values()[0], 1);
    EXPECT_EQ(original.ref_latents[1].values()[0], 12);
    EXPECT_EQ(original.image_embeds[0].second.values()[0], 11);
    EXPECT_EQ(original.extra_hidden_states.size(), 1u);
}

TEST(Condition, MovesEmptyTheSource) {
    const VXCondition reference = full_condition();

    VXCondition source = full_condition();
    VXCondition moved(std::move(source));
    expect_same(moved, reference);
    // Reading the source after the move is intended: the record promises to be cleared, not just
    // left in some valid state.
    expect_cleared(source);

    VXCondition target = full_condition();
    // Three values against the two of the reference, so old data that survives the move assignment
    // fails the comparison.
    target.c_context   = floats({7, 7, 7});
    target             = std::move(moved);
    expect_same(target, reference);
    expect_cleared(moved);

    // Assigning a record to itself keeps it.
    VXCondition& alias = target;
    // The reference makes this a self-move without the same name on both sides, which compilers
    // may warn about. A move that clears its source last would lose the data here.
    target             = std::move(alias);
    expect_same(target, reference);
}
