#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "loading_fixtures.h"
#include "model_io/model_loader.h"
#include "support/capture.h"

using namespace loading_test;

namespace {

TensorStorage record(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    return TensorStorage(name, type, ne.data(), (int)ne.size(), 0);
}

void fill(ModelLoader& loader) {
    for (const TensorStorage& r : {record("model.blocks.0.attn.to_q.weight", GGML_TYPE_F16, {256, 4}),
                                   record("model.blocks.0.attn.to_q.bias", GGML_TYPE_F16, {256}),
                                   record("model.blocks.0.ff.weight", GGML_TYPE_F16, {64, 4}),
                                   record("model.blocks.0.odd.weight", GGML_TYPE_F16, {48, 4}),
                                   record("model.pos_embed", GGML_TYPE_F16, {64, 4}),
                                   record("te.attn.weight", GGML_TYPE_F32, {64, 4})}) {
        loader.tensor_storage_map.insert({r.name, r});
    }
}

} // namespace

// Each case: default type, rules, the resulting target types (45: none) in
// catalogue order, and how many items were warned about.
TEST(TensorTypeRules, TargetTypes) {
    constexpr ggml_type NONE = GGML_TYPE_COUNT;
    struct Case {
        const char* what;
        ggml_type wtype;
        const char* rules;
        std::vector<ggml_type> targets; // to_q.weight, to_q.bias, ff, odd, pos_embed, te.attn
        size_t warnings;
    };
    const std::vector<Case> cases = {
        {"default type only", GGML_TYPE_Q8_0, "",
         {GGML_TYPE_Q8_0, NONE, GGML_TYPE_Q8_0, NONE, NONE, GGML_TYPE_Q8_0}, 0},
        {"first matching rule wins", NONE, "attn=q4_K,attn.to_q=f16",
         {GGML_TYPE_Q4_K, NONE, NONE, NONE, NONE, NONE}, 0},
        {"rules over the default", GGML_TYPE_Q8_0, "ff=f16", {GGML_TYPE_Q8_0, NONE, GGML_TYPE_F16, NONE, NONE, GGML_TYPE_Q8_0}, 0},
        {"empty pattern matches all", NONE, "=q8_0", {GGML_TYPE_Q8_0, NONE, GGML_TYPE_Q8_0, NONE, NONE, GGML_TYPE_Q8_0}, 0},
        {"searched anywhere, anchors honoured", NONE, "^te\\.=f16,to_.=bf16",
         {GGML_TYPE_BF16, NONE, NONE, NONE, NONE, GGML_TYPE_F16}, 0},
        {"f32 widens", NONE, "ff=f32,odd=f32", {NONE, NONE, GGML_TYPE_F32, GGML_TYPE_F32, NONE, NONE}, 0},
        {"invalid items ignored", NONE, "attn=Q8_0,attn,,attn=q8_0=x,ff=f8_e5m2",
         {NONE, NONE, GGML_TYPE_F8_E5M2, NONE, NONE, NONE}, 3},
        {"invalid pattern ignored", NONE, "attn[=q8_0,(ff=f16,odd=f16", {NONE, NONE, NONE, GGML_TYPE_F16, NONE, NONE}, 2},
        {"types without a converter ignored", NONE, "ff=i32,ff=q8_1,ff=f64,odd=q4_0",
         {NONE, NONE, NONE, NONE, NONE, NONE}, 3},
        {"a removed default type converts nothing", (ggml_type)4, "", {NONE, NONE, NONE, NONE, NONE, NONE}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelLoader loader;
        fill(loader);
        const uint64_t version = loader.catalog_version;
        vx_test::LogCapture log;
        loader.set_wtype_override(c.wtype, c.rules);
        std::vector<ggml_type> targets;
        for (const auto& item : loader.tensor_storage_map) {
            targets.push_back(item.second.target_type);
        }
        EXPECT_EQ(targets, c.targets);
        EXPECT_EQ(log.count("ignoring invalid quant override"), c.warnings);
        EXPECT_EQ(loader.catalog_version, version + 1);
        EXPECT_EQ(loader.tensor_type_rules, c.rules);
    }
    EXPECT_FALSE(ModelLoader::tensor_should_be_converted(record("w.weight", GGML_TYPE_F32, {64}), GGML_TYPE_COUNT));
}

// A pattern that does not compile is dropped when the rules are parsed, so
// the rules stay stored and every later rebuild of the catalogue works.
TEST(TensorTypeRules, InvalidPatternLeavesLoaderUsable) {
    const std::string dir = vx_test::temp_dir();
    const std::string a   = write_safetensors(dir + "/a.safetensors", {{"ff.weight", "F16", {4, 64}, std::string(512, '\0')}});
    const std::string b   = write_safetensors(dir + "/b.safetensors", {{"gg.weight", "F16", {4, 64}, std::string(512, '\0')}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(a));
    vx_test::LogCapture log;
    loader.set_wtype_override(GGML_TYPE_COUNT, "ff[=q8_0,weight=f16");
    EXPECT_EQ(log.count("ignoring invalid quant override \"ff[=q8_0\""), 1u);
    EXPECT_EQ(loader.tensor_storage_map["ff.weight"].target_type, GGML_TYPE_F16);

    ASSERT_TRUE(loader.init_from_file(b)); // re-applies the stored rules
    EXPECT_EQ(loader.tensor_storage_map["ff.weight"].target_type, GGML_TYPE_F16);
    EXPECT_EQ(loader.tensor_storage_map["gg.weight"].target_type, GGML_TYPE_F16);
}

// Names come from model files and rules from options: a long name, a rule that
// backtracks without bound and one nested too deeply end nothing. The runaway
// rule is warned about and does not match, so the next rule decides.
TEST(TensorTypeRules, RunawayRulesAreBounded) {
    struct Case {
        const char* what;
        std::string name;
        std::string rules;
        ggml_type target;
        size_t invalid;  // "ignoring invalid quant override" lines
        size_t unmatched; // "cannot be matched" lines
    };
    const std::string nested = std::string(20000, '(') + "x" + std::string(20000, ')');
    const Case cases[] = {
        {"long name", "x." + std::string(40000, 'a') + ".weight", "a.*t=f16", GGML_TYPE_F16, 0, 0},
        {"runaway backtracking", "x." + std::string(1000, 'a') + ".weight", "(?:a+)+(?:a+)+b=q8_0,weight=f16",
         GGML_TYPE_F16, 0, 1},
        {"deeply nested groups", "x.weight", nested + "=q8_0,weight=f16", GGML_TYPE_F16, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelLoader loader;
        const TensorStorage r = record(c.name, GGML_TYPE_F32, {64, 4});
        loader.tensor_storage_map.insert({r.name, r});
        vx_test::LogCapture log;
        loader.set_wtype_override(GGML_TYPE_COUNT, c.rules);
        EXPECT_EQ(loader.tensor_storage_map[c.name].target_type, c.target);
        EXPECT_EQ(log.count("ignoring invalid quant override"), c.invalid);
        EXPECT_EQ(log.count("cannot be matched against tensor"), c.unmatched);
    }
}

// A rule that scans the rest of a name from every start ("a.*b" on a name of
// a's) costs each long name its length squared: long names share one search
// budget and, once it is spent, take the default type, said once. Names of
// real lengths are always searched. (Each searched in full, these 1,000
// names take about 40 s.)
TEST(TensorTypeRules, LongNamesShareOneSearchBudget) {
    ModelLoader loader;
    std::vector<std::string> unmatched;
    for (int i = 0; i < 1000; ++i) {
        unmatched.push_back("blk" + std::to_string(1000 + i) + "." + std::string(4088, 'a'));
    }
    const std::string early  = "0a." + std::string(4000, 'x') + ".b"; // searched first: a match at its start
    const std::string late   = "z.a" + std::string(4000, 'x') + ".b";  // after the budget is spent
    const std::string near   = "z.a.x.b.weight";                       // short: always searched
    const std::string absent = "z.x.weight";
    // The catalogue keeps this order.
    std::vector<std::string> names{early};
    names.insert(names.end(), unmatched.begin(), unmatched.end());
    names.insert(names.end(), {late, near, absent});
    for (const std::string& name : names) {
        loader.tensor_storage_map.insert({name, record(name, GGML_TYPE_F32, {64, 4})});
    }
    vx_test::LogCapture log;
    loader.set_wtype_override(GGML_TYPE_Q8_0, "a.*b=f16");
    EXPECT_EQ(loader.tensor_storage_map[early].target_type, GGML_TYPE_F16);
    EXPECT_EQ(loader.tensor_storage_map[near].target_type, GGML_TYPE_F16);
    EXPECT_EQ(loader.tensor_storage_map[absent].target_type, GGML_TYPE_Q8_0);
    EXPECT_EQ(loader.tensor_storage_map[late].target_type, GGML_TYPE_Q8_0);
    for (const std::string& name : unmatched) {
        ASSERT_EQ(loader.tensor_storage_map[name].target_type, GGML_TYPE_Q8_0) << name.substr(0, 8);
    }
    EXPECT_EQ(log.count("were skipped (their search budget was spent)"), 1u);
}
