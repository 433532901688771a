// Parameter naming, reports and walks of block trees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "model/common/ggml_block/block_fixture.h"

namespace {

using vx_test::BlockParams;

// A block with a named parameter of its own and children given by the test.
class Node : public GGMLBlock {
public:
    // An empty name makes a node without a parameter of its own, used for pure containers.
    explicit Node(std::string param = "") : param_(std::move(param)) {}
    void init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) override {
        seen_prefix = prefix;
        if (!param_.empty()) {
            // Three floats, so a named node adds 12 bytes to the sizes checked below.
            params[param_] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
        }
    }
    // The starting text differs from the empty string, which is a valid prefix for a root, so a
    // node that init never reached can be told apart.
    std::string seen_prefix = "<not initialised>";

private:
    std::string param_;
};

// The shape of a double-stream transformer: blocks -> "double_blocks.0" -> "img_mlp" -> "gate_proj".
std::shared_ptr<GGMLBlock> make_tree() {
    // The keys "double_blocks.0" and "in_layers.0" contain a dot but are single levels of the
    // tree. The tree has four parameters: pos_embed, weight and bias of gate_proj, and the weight
    // of in_layers.0, which is built without a bias.
    auto root  = std::make_shared<Node>("pos_embed");
    auto block = std::make_shared<Node>();
    auto mlp   = std::make_shared<Node>();
    mlp->blocks["gate_proj"]       = std::make_shared<Linear>(32, 8);
    block->blocks["img_mlp"]       = mlp;
    block->blocks["in_layers.0"]   = std::make_shared<Linear>(8, 4, false);
    root->blocks["double_blocks.0"] = block;
    return root;
}

std::vector<std::string> keys(const std::map<std::string, ggml_tensor*>& m) {
    std::vector<std::string> out;
    for (const auto& [name, t] : m) {
        out.push_back(name);
    }
    return out;
}

TEST(BlockTree, ParametersAreNamedByTheirPathUnderThePrefix) {
    // An empty root prefix must not leave a leading dot on the names, hence the separate lead.
    for (const std::string root_prefix : {"", "model.diffusion_model"}) {
        const std::string lead = root_prefix.empty() ? "" : root_prefix + ".";
        BlockParams       p;
        // init looks weights up under the same names it reports them by: the
        // catalogue's conversion target reaches the nested layer.
        const std::string gate = lead + "double_blocks.0.img_mlp.gate_proj.weight";
        // add returns a reference to the catalogue entry, so the target type is set in place. The
        // tensor is stored as F16 but must be created as Q8_0, which happens only if the nested
        // layer looks it up under exactly this name. Its rows of 32 values fill one Q8_0 block.
        p.add(gate, GGML_TYPE_F16, {32, 8}).target_type = GGML_TYPE_Q8_0;
        auto root = make_tree();
        p.init(*root, root_prefix);

        // keys follows the order of the map, so the expected names are in alphabetical order.
        EXPECT_THAT(keys(p.tensors),
                    testing::ElementsAre(lead + "double_blocks.0.img_mlp.gate_proj.bias", gate,
                                         lead + "double_blocks.0.in_layers.0.weight", lead + "pos_embed"))
            << "prefix '" << root_prefix << "'";
        for (const auto& [name, t] : p.tensors) {
            EXPECT_EQ(name, ggml_get_name(t));
        }
        EXPECT_EQ(p.at(gate)->type, GGML_TYPE_Q8_0);
        // This weight has no catalogue entry and falls back to F32.
        EXPECT_EQ(p.at(lead + "double_blocks.0.in_layers.0.weight")->type, GGML_TYPE_F32);

        // Each block received its own full name followed by ".".
        auto* block = static_cast<Node*>(root->blocks["double_blocks.0"].get());
        EXPECT_EQ(static_cast<Node*>(root.get())->seen_prefix, lead);
        EXPECT_EQ(block->seen_prefix, lead + "double_blocks.0.");
        EXPECT_EQ(static_cast<Linear*>(block->blocks["img_mlp"]->blocks["gate_proj"].get())->prefix,
                  lead + "double_blocks.0.img_mlp.gate_proj.");

        // A subtree reported with its own full prefix names its parameters as the whole tree does.
        std::map<std::string, ggml_tensor*> sub;
        block->get_param_tensors(sub, lead + "double_blocks.0");
        for (const auto& [name, t] : sub) {
            EXPECT_EQ(p.at(name), t) << name;
        }
        // The two gate_proj parameters and the weight of in_layers.0; pos_embed belongs to the
        // root and is not part of the subtree.
        EXPECT_EQ(sub.size(), 3u);
    }
}

// The full name has 22 + 150 + 7 = 179 characters, of which the tensor keeps 159. The cut falls
// inside the run of k, so weight and bias end up with the same tensor name and only the map key
// distinguishes them.
TEST(BlockTree, LongNamesKeepTheWholeKeyAndCutTheTensorName) {
    const std::string key(150, 'k');
    BlockParams       p;
    auto              root = std::make_shared<Node>();
    root->blocks[key]      = std::make_shared<Linear>(4, 4);
    p.init(*root, "model.diffusion_model");
    const std::string full = "model.diffusion_model." + key + ".weight";
    ASSERT_GT(full.size(), 159u);
    ggml_tensor* w = p.at(full);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(ggml_get_name(w)), full.substr(0, 159));
}

TEST(BlockTree, WalksAreDepthFirstPreOrderAndSizesAddUp) {
    auto root  = std::make_shared<Node>("scale");
    auto left  = std::make_shared<Node>();
    auto leaf  = std::make_shared<Linear>(32, 16); // f32 weight and bias
    auto right = std::make_shared<Node>();         // neither children nor parameters
    left->blocks["proj"] = leaf;
    root->blocks["left"]  = left;
    root->blocks["right"] = right;
    BlockParams p;
    p.init(*root);

    std::vector<GGMLBlock*> all;
    root->get_all_blocks(all);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], root.get());
    // Gives the position of a block in the walk, or 4, the size of the list, when it is missing.
    const auto pos = [&](GGMLBlock* b) { return std::find(all.begin(), all.end(), b) - all.begin(); };
    // Pre-order puts the only child of left directly after it. The order of the siblings left and
    // right is not fixed here; for right the test asks only that it was visited.
    EXPECT_EQ(pos(leaf.get()), pos(left.get()) + 1);
    EXPECT_LT(pos(right.get()), 4);

    EXPECT_EQ(right->get_params_mem_size(), 0u);
    std::map<std::string, ggml_tensor*> none;
    right->get_param_tensors(none, "right");
    EXPECT_TRUE(none.empty());
    // 32 * 16 weights and 16 biases of 4 bytes each make 2112 bytes. The root adds its own three
    // floats and reaches 2124, so sizes include all descendants.
    EXPECT_EQ(left->get_params_mem_size(), (32u * 16 + 16) * 4);
    EXPECT_EQ(root->get_params_mem_size(), (32u * 16 + 16 + 3) * 4);
}

// A table whose weight a gather consumes, like the token embedding.
class GatherTable : public GGMLBlock {
public:
    void init_params(ggml_context* ctx, const TensorStorageMap&, std::string) override {
        params["weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 10);
        params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    }
    // GGML_OP_NONE means that no operation is named, which keeps the bias out of the operation
    // map.
    ggml_op param_usage_op(const std::string& name) const override {
        return name == "weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
    }
};

TEST(BlockTree, OperationMapHoldsOnlyParametersThatNameAnOperation) {
    BlockParams p;
    auto        root = make_tree();
    p.init(*root);
    std::map<ggml_tensor*, ggml_op> ops;
    root->get_param_tensor_ops(ops);
    // Neither Linear nor Node names an operation for its parameters, so the map stays empty and
    // can be reused for the second half.
    EXPECT_TRUE(ops.empty());

    auto table                = std::make_shared<GatherTable>();
    root->blocks["embedding"] = table;
    BlockParams p2;
    // The enlarged tree is initialised a second time, now in the context of p2. Its parameters are
    // new tensors, so the expected one is looked up in p2 and not in p.
    p2.init(*root);
    root->get_param_tensor_ops(ops);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops.begin()->first, p2.at("embedding.weight"));
    EXPECT_EQ(ops.begin()->second, GGML_OP_GET_ROWS);
}

// Chooses its projection in init_params, as blocks that look at the stored rank do.
class Chooser : public GGMLBlock {
public:
    // The placeholder has no parameter, so if it stayed in place the tree would report none.
    Chooser() { blocks["proj"] = std::make_shared<Node>(); }
    void init_params(ggml_context*, const TensorStorageMap& catalogue, std::string prefix) override {
        // The prefix already ends in a dot: "net." and "proj.weight" give the catalogue name
        // "net.proj.weight".
        if (catalogue.find(prefix + "proj.weight") != catalogue.end()) {
            blocks["proj"] = std::make_shared<Linear>(16, 16);
        }
    }
};

// A parent's init_params has to run before its children are initialised. In the reverse order the
// placeholder would be initialised and the Linear that replaces it would be left without
// parameters.
TEST(BlockTree, ChildrenReplacedByInitParamsAreInitialisedInTheirFinalForm) {
    BlockParams p;
    p.add("net.proj.weight", GGML_TYPE_F16, {16, 16});
    Chooser root;
    p.init(root, "net");
    EXPECT_EQ(p.at("net.proj.weight")->type, GGML_TYPE_F16);
    // The weight from the catalogue and the bias that Linear adds without an entry.
    EXPECT_EQ(p.tensors.size(), 2u);
}

} // namespace
