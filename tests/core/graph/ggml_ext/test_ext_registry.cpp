// The extension layer's registries: operation and kernel registration rules,
// node creation, recognising extension nodes, and kernel queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext-impl.h"
#include "ggml-ext.h"
#include "graph_context.h"

using testing::HasSubstr;
using vx_test::GraphContext;

namespace {

// The attribute block of the test operation is the result it reports, so
// each creation can ask for any type and shape; type -99 makes infer refuse.
bool echo_infer(ggml_tensor* const*, int, const void* attrs, ggml_ext_tensor_desc* out) {
    // The copy fills the whole result, type and four extents, before the refusal test; a false
    // return then makes node creation yield null.
    std::memcpy(out, attrs, sizeof(*out));
    return out->type != -99;
}

// Reports a one-element F32 result whatever the sources are, and reads no attributes, so it suits
// operations registered with an attribute size of 0.
bool zero_infer(ggml_tensor* const*, int, const void*, ggml_ext_tensor_desc* out) {
    out->type = GGML_TYPE_F32;
    for (int64_t& ne : out->ne) {
        ne = 1;
    }
    return true;
}

ggml_ext_op_t echo_op() {
    static_assert(sizeof(ggml_ext_tensor_desc) == GGML_EXT_MAX_ATTR_SIZE, "the echo attributes fill the block");
    // Registration happens on the first call alone, since a name registers once; later calls
    // return the same handle, which tests compare nodes against.
    static ggml_ext_op_t op = [] {
        ggml_ext_op_desc desc = {GGML_EXT_ABI_VERSION, "test.echo.v1", sizeof(ggml_ext_tensor_desc), echo_infer};
        return ggml_ext_register_op(&desc);
    }();
    return op;
}

// Registers on each call, so a second call with the same name returns null. Tests that need a
// handle must pick a name used nowhere else in the process.
ggml_ext_op_t plain_op(const char* name) {
    ggml_ext_op_desc desc = {GGML_EXT_ABI_VERSION, name, 0, zero_infer};
    return ggml_ext_register_op(&desc);
}

// Takes the type as a plain number so that invalid ones such as -1 can be requested; extents left
// out are 1, as in ggml.
ggml_ext_tensor_desc result_of(int32_t type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_ext_tensor_desc d;
    d.type  = type;
    d.ne[0] = ne0;
    d.ne[1] = ne1;
    d.ne[2] = ne2;
    d.ne[3] = ne3;
    return d;
}

// Each test registers kernels on a device of its own: the registry is process-wide.
ggml_backend_dev_t fake_device() {
    // The heap byte supplies a distinct address and nothing more, so the handle must not be
    // dereferenced. The static vector keeps each byte alive, so an address is not handed out
    // twice; growth moves the pointers, not the bytes, and earlier handles stay valid.
    static std::vector<std::unique_ptr<char>> devices;
    devices.emplace_back(new char);
    return reinterpret_cast<ggml_backend_dev_t>(devices.back().get());
}

bool accept_all(ggml_backend_dev_t, const ggml_tensor*, void*) {
    return true;
}
// Claims two nodes without looking at the graph. That is enough here, since these tests register
// and query kernels but compute nothing with them.
int match_two(ggml_backend_dev_t, ggml_cgraph*, int, void*) {
    return 2;
}
ggml_status execute_nothing(const ggml_ext_execution_context*, ggml_tensor* const*, int, void*, void*) {
    return GGML_STATUS_SUCCESS;
}
ggml_status prepare_nothing(ggml_backend_t, ggml_tensor* const*, int, void**, size_t*, void*) {
    return GGML_STATUS_SUCCESS;
}
void release_nothing(void*, void*) {}

// Builds a description that registers as it is; tests then change what they need. Value
// initialisation leaves fusion_match, prepare, release and custom_op null.
ggml_ext_kernel_desc kernel(const char* name, int op, int priority = 0) {
    ggml_ext_kernel_desc d{};
    d.abi_version = GGML_EXT_ABI_VERSION;
    d.name        = name;
    d.op          = op;
    d.priority    = priority;
    d.supports    = accept_all;
    d.execute     = execute_nothing;
    return d;
}

// Keeps the registry's order, which the priority test relies on. Passing GGML_OP_COUNT as op lists
// the kernels of all operations.
std::vector<std::string> kernel_names(ggml_backend_dev_t dev, int op, bool require_supports) {
    std::vector<std::string> names;
    for (const ggml_ext_kernel* k : ggml_ext_kernels(dev, op, require_supports)) {
        names.push_back(k->desc.name);
    }
    return names;
}

void custom_noop(ggml_tensor*, int, int, void*) {}

} // namespace

TEST(ExtRegistry, OperationRegistrationRules) {
    struct Case {
        const char* what;
        int32_t abi;
        const char* name;
        uint64_t attr_size;
        ggml_ext_infer_t infer;
        bool accepted;
    };
    const Case cases[] = {
        {"valid, largest attribute block", 1, "test.reg.attr40.v1", 40, zero_infer, true},
        {"attribute block too large", 1, "test.reg.attr41.v1", 41, zero_infer, false},
        {"other ABI version", 2, "test.reg.abi2.v1", 0, zero_infer, false},
        {"no name", 1, nullptr, 0, zero_infer, false},
        {"empty name", 1, "", 0, zero_infer, false},
        {"no infer", 1, "test.reg.noinfer.v1", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        ggml_ext_op_desc desc = {c.abi, c.name, c.attr_size, c.infer};
        EXPECT_EQ(ggml_ext_register_op(&desc) != nullptr, c.accepted) << c.what;
    }
    EXPECT_EQ(ggml_ext_register_op(nullptr), nullptr);

    // A name registers once; the registry keeps its own copy of the name.
    std::string name = "test.reg.once.v1";
    ggml_ext_op_desc desc = {1, name.c_str(), 0, zero_infer};
    ggml_ext_op_t first   = ggml_ext_register_op(&desc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ggml_ext_register_op(&desc), nullptr);
    // Changes the caller's buffer to "xest.reg.once.v1". Had the registry kept the pointer,
    // "test.reg.once.v1" would look free and the next registration would succeed.
    name[0] = 'x';
    EXPECT_EQ(plain_op("test.reg.once.v1"), nullptr);
    EXPECT_NE(plain_op("test.reg.once.v2"), nullptr);
}

TEST(ExtRegistry, NodeCreationRules) {
    GraphContext ctx;
    ggml_ext_op_t op     = echo_op();
    ggml_ext_op_t no_attr = plain_op("test.create.noattr.v1");
    ASSERT_NE(op, nullptr);
    ASSERT_NE(no_attr, nullptr);
    // The array is filled to its end, so the case with ten sources passes valid tensors and is
    // refused for the count alone.
    ggml_tensor* srcs[GGML_MAX_SRC];
    for (ggml_tensor*& s : srcs) {
        s = ctx.f32(4);
    }
    const ggml_ext_tensor_desc ok = result_of(GGML_TYPE_F32, 3, 2);

    struct Case {
        const char* what;
        // Creation is deferred to the loop, and the lambdas capture by reference, so the locals
        // below have to live until it ends.
        std::function<ggml_tensor*()> create;
        bool created;
    };
    ggml_tensor* with_null[2] = {srcs[0], nullptr};
    const ggml_ext_tensor_desc refused = result_of(-99, 1);
    const ggml_ext_tensor_desc zero_extent = result_of(GGML_TYPE_F32, 3, 0);
    // GGML_TYPE_COUNT is one past the last type, the nearest invalid number above the range; -1 is
    // the nearest below.
    const ggml_ext_tensor_desc bad_type    = result_of(GGML_TYPE_COUNT, 3);
    const ggml_ext_tensor_desc neg_type    = result_of(-1, 3);
    const ggml_ext_tensor_desc removed_type = result_of(4, 3); // a type number no longer in use
    const Case cases[] = {
        {"nine sources", [&] { return ggml_ext_op_create(ctx, op, srcs, 9, &ok); }, true},
        {"ten sources", [&] { return ggml_ext_op_create(ctx, op, srcs, 10, &ok); }, false},
        {"negative source count", [&] { return ggml_ext_op_create(ctx, op, srcs, -1, &ok); }, false},
        {"no sources, null array", [&] { return ggml_ext_op_create(ctx, op, nullptr, 0, &ok); }, true},
        {"sources announced, null array", [&] { return ggml_ext_op_create(ctx, op, nullptr, 1, &ok); }, false},
        {"a null source", [&] { return ggml_ext_op_create(ctx, op, with_null, 2, &ok); }, false},
        {"attributes missing", [&] { return ggml_ext_op_create(ctx, op, srcs, 1, nullptr); }, false},
        {"no attributes needed", [&] { return ggml_ext_op_create(ctx, no_attr, srcs, 1, nullptr); }, true},
        {"null context", [&] { return ggml_ext_op_create(nullptr, op, srcs, 1, &ok); }, false},
        {"null operation", [&] { return ggml_ext_op_create(ctx, nullptr, srcs, 1, &ok); }, false},
        {"infer refuses", [&] { return ggml_ext_op_create(ctx, op, srcs, 1, &refused); }, false},
        {"inferred extent 0", [&] { return ggml_ext_op_create(ctx, op, srcs, 1, &zero_extent); }, false},
        {"inferred type past the last", [&] { return ggml_ext_op_create(ctx, op, srcs, 1, &bad_type); }, false},
        {"negative type", [&] { return ggml_ext_op_create(ctx, op, srcs, 1, &neg_type); }, false},
        {"removed type", [&] { return ggml_ext_op_create(ctx, op, srcs, 1, &removed_type); }, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.create() != nullptr, c.created) << c.what;
    }
}

TEST(ExtRegistry, ExtensionNodeCarriesHandleAndAttributes) {
    GraphContext ctx;
    ggml_tensor* a               = ctx.f32(4);
    ggml_tensor* b               = ctx.f32(4);
    ggml_tensor* srcs[]          = {a, b};
    // Four different extents and a type unlike the F32 sources make a swapped or copied value show
    // up.
    const ggml_ext_tensor_desc r = result_of(GGML_TYPE_F16, 5, 4, 3, 2);
    ggml_tensor* node            = ggml_ext_op_create(ctx, echo_op(), srcs, 2, &r);
    ASSERT_NE(node, nullptr);

    EXPECT_EQ(node->op, GGML_OP_CUSTOM);
    EXPECT_EQ(node->type, GGML_TYPE_F16);
    EXPECT_EQ(node->ne[0], 5);
    EXPECT_EQ(node->ne[3], 2);
    EXPECT_EQ(node->src[0], a);
    EXPECT_EQ(node->src[1], b);
    // The slot after the last source stays null, so the number of sources can be read from the
    // node.
    EXPECT_EQ(node->src[2], nullptr);
    EXPECT_EQ(ggml_ext_op_get(node), echo_op());
    const void* attrs = ggml_ext_op_attributes(node);
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(std::memcmp(attrs, &r, sizeof(r)), 0); // all 40 bytes kept
    // The attributes lie inside the node's own op_params, from byte 24. A full block of 40 bytes
    // ends at byte 64, exactly the size of that array.
    EXPECT_EQ(static_cast<const char*>(attrs) - reinterpret_cast<const char*>(node->op_params), 24);

    // Plain nodes, and custom nodes of another function or without a handle,
    // are not extension nodes.
    ggml_tensor* plain_custom = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, 1, 1, 1, srcs, 2, custom_noop, 1, nullptr);
    // This node has the extension layer's function but no handle, so the function pointer alone
    // does not make an extension node.
    ggml_tensor* no_handle    = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, 1, 1, 1, srcs, 2, ggml_ext_unhandled, 1, nullptr);
    ggml_tensor* add          = ggml_add(ctx, a, b);
    // Both queries also have to answer null for a leaf and for a null tensor. The cast gives the
    // braced list a single element type.
    for (ggml_tensor* t : {plain_custom, no_handle, add, a, static_cast<ggml_tensor*>(nullptr)}) {
        EXPECT_EQ(ggml_ext_op_get(t), nullptr);
        EXPECT_EQ(ggml_ext_op_attributes(t), nullptr);
    }
}

namespace {

// Builds a graph holding an extension node and computes it with the CPU
// back-end's own graph computation.
void compute_extension_node_on_cpu() {
    // The death test runs this function in its child process. Setting the variable here keeps
    // ggml's backtrace out of the output and leaves the parent's environment unchanged.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    ggml_init_params params      = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx            = ggml_init(params);
    ggml_tensor* x               = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    const ggml_ext_tensor_desc r = result_of(GGML_TYPE_F32, 4);
    ggml_tensor* node            = ggml_ext_op_create(ctx, echo_op(), &x, 1, &r);
    ggml_cgraph* graph           = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, node);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_backend_graph_compute(cpu, graph);
}

} // namespace

TEST(ExtRegistryDeathTest, ComputingAnExtensionNodeDirectlyAborts) {
    // The threadsafe style starts the test binary anew for the child instead of continuing from a
    // fork, which matters when the process already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes if the child dies and its error output contains this text; dying for another reason
    // fails.
    EXPECT_DEATH(compute_extension_node_on_cpu(),
                 HasSubstr("registered operations require the backend graph execution API"));
}

TEST(ExtRegistry, KernelRegistrationRules) {
    ggml_ext_op_t custom = plain_op("test.kernel.rules.v1");
    struct Case {
        const char* what;
        // Each change starts from a description that is valid, so a rejection can be traced to the
        // one field or flag altered.
        std::function<void(ggml_ext_kernel_desc&)> change;
        uint32_t flags;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", [](ggml_ext_kernel_desc&) {}, 0, true},
        {"other ABI version", [](ggml_ext_kernel_desc& d) { d.abi_version = 2; }, 0, false},
        {"no name", [](ggml_ext_kernel_desc& d) { d.name = nullptr; }, 0, false},
        {"empty name", [](ggml_ext_kernel_desc& d) { d.name = ""; }, 0, false},
        {"no execute", [](ggml_ext_kernel_desc& d) { d.execute = nullptr; }, 0, false},
        {"neither supports nor fusion_match", [](ggml_ext_kernel_desc& d) { d.supports = nullptr; }, 0, false},
        {"fusion_match alone",
         [](ggml_ext_kernel_desc& d) {
             // A kernel that can only fuse is valid: one of supports and fusion_match is enough.
             d.supports     = nullptr;
             d.fusion_match = match_two;
         },
         0, true},
        {"op NONE", [](ggml_ext_kernel_desc& d) { d.op = GGML_OP_NONE; }, 0, false},
        {"op count", [](ggml_ext_kernel_desc& d) { d.op = GGML_OP_COUNT; }, 0, false},
        {"last op", [](ggml_ext_kernel_desc& d) { d.op = GGML_OP_COUNT - 1; }, 0, true},
        {"custom_op on a native op", [&](ggml_ext_kernel_desc& d) { d.custom_op = custom; }, 0, false},
        {"custom_op on CUSTOM",
         [&](ggml_ext_kernel_desc& d) {
             // custom_op needs op to be GGML_OP_CUSTOM; the case before sets it while op is still
             // GGML_OP_ADD and is refused.
             d.op        = GGML_OP_CUSTOM;
             d.custom_op = custom;
         },
         0, true},
        {"prepare without release", [](ggml_ext_kernel_desc& d) { d.prepare = prepare_nothing; }, 0, false},
        {"prepare with release",
         [](ggml_ext_kernel_desc& d) {
             // prepare may hand out state that release has to give back, so the two are accepted
             // together while prepare alone is refused.
             d.prepare = prepare_nothing;
             d.release = release_nothing;
         },
         0, true},
        {"executor safe", [](ggml_ext_kernel_desc&) {}, GGML_EXT_KERNEL_EXECUTOR_SAFE, true},
        {"safe and replayable", [](ggml_ext_kernel_desc&) {},
         GGML_EXT_KERNEL_EXECUTOR_SAFE | GGML_EXT_KERNEL_REPLAYABLE, true},
        {"replayable alone", [](ggml_ext_kernel_desc&) {}, GGML_EXT_KERNEL_REPLAYABLE, false},
        {"unknown flag", [](ggml_ext_kernel_desc&) {}, 4, false},
    };
    for (const Case& c : cases) {
        // A new device for each case lets the name "test.kernel" be reused and makes the count
        // exact: 1 after acceptance, 0 after a refusal, which must leave nothing behind.
        ggml_backend_dev_t dev = fake_device();
        ggml_ext_kernel_desc d = kernel("test.kernel", GGML_OP_ADD);
        c.change(d);
        EXPECT_EQ(ggml_ext_register_kernel_ex(dev, &d, c.flags), c.accepted) << c.what;
        EXPECT_EQ(ggml_ext_kernels(dev, GGML_OP_COUNT, false).size(), c.accepted ? 1u : 0u) << c.what;
    }

    ggml_ext_kernel_desc d = kernel("test.kernel", GGML_OP_ADD);
    EXPECT_FALSE(ggml_ext_register_kernel(nullptr, &d));
    EXPECT_FALSE(ggml_ext_register_kernel(fake_device(), nullptr));

    // Names are unique per device only; the registry keeps its own copy.
    ggml_backend_dev_t dev = fake_device();
    std::string name       = "test.kernel.dup";
    d.name                 = name.c_str();
    EXPECT_TRUE(ggml_ext_register_kernel(dev, &d));
    EXPECT_FALSE(ggml_ext_register_kernel(dev, &d));
    EXPECT_TRUE(ggml_ext_register_kernel(fake_device(), &d));
    name[0] = 'x';
    // The buffer now reads "xest.kernel.dup", yet the listing must show the name as registered.
    EXPECT_EQ(kernel_names(dev, GGML_OP_COUNT, false), std::vector<std::string>{"test.kernel.dup"});
    EXPECT_EQ(ggml_ext_kernels(dev, GGML_OP_COUNT, false)[0]->flags, 0u);
}

TEST(ExtRegistry, KernelsInPriorityOrder) {
    ggml_backend_dev_t dev = fake_device();
    // With priority 500 this kernel leads the lists it appears in, so its absence is plain where
    // supports is required.
    ggml_ext_kernel_desc fusion_only = kernel("fusion", GGML_OP_ADD, 500);
    fusion_only.supports             = nullptr;
    fusion_only.fusion_match         = match_two;
    // Registered out of priority order, so a list that merely kept the order of registration would
    // fail; the two kernels of priority 50 test ties.
    for (const ggml_ext_kernel_desc& d :
         {kernel("p100", GGML_OP_ADD, 100), kernel("first50", GGML_OP_ADD, 50), kernel("p200", GGML_OP_ADD, 200),
          kernel("mul", GGML_OP_MUL, 150), kernel("second50", GGML_OP_ADD, 50), fusion_only}) {
        ASSERT_TRUE(ggml_ext_register_kernel(dev, &d)) << d.name;
    }
    using V = std::vector<std::string>;
    // Higher priority comes first, and equal priorities keep the order of registration: first50
    // before second50.
    EXPECT_EQ(kernel_names(dev, GGML_OP_ADD, false), (V{"fusion", "p200", "p100", "first50", "second50"}));
    EXPECT_EQ(kernel_names(dev, GGML_OP_ADD, true), (V{"p200", "p100", "first50", "second50"}));
    // Across operations there is a single order: mul with 150 falls between p200 and p100.
    EXPECT_EQ(kernel_names(dev, GGML_OP_COUNT, false), (V{"fusion", "p200", "mul", "p100", "first50", "second50"}));
    EXPECT_TRUE(kernel_names(dev, GGML_OP_SUB, false).empty());
    EXPECT_TRUE(kernel_names(fake_device(), GGML_OP_COUNT, false).empty());
}

TEST(ExtRegistry, DeviceSupportThroughKernels) {
    GraphContext ctx;
    ggml_ext_op_t claimed   = plain_op("test.supports.claimed.v1");
    ggml_ext_op_t unclaimed = plain_op("test.supports.unclaimed.v1");
    ggml_tensor* x          = ctx.f32(4);
    ggml_tensor* claimed_node   = ggml_ext_op_create(ctx, claimed, &x, 1, nullptr);
    ggml_tensor* unclaimed_node = ggml_ext_op_create(ctx, unclaimed, &x, 1, nullptr);
    ggml_tensor* plain_custom   = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, 1, 1, 1, &x, 1, custom_noop, 1, nullptr);
    ggml_tensor* add            = ggml_add(ctx, x, x);
    ggml_tensor* mul            = ggml_mul(ctx, x, x);
    // Its op is GGML_OP_ADD, the one the adder kernel serves, so refusal has to come from the
    // result being a view of x.
    ggml_tensor* add_inplace    = ggml_add_inplace(ctx, x, x);
    ggml_tensor* view           = ggml_view_1d(ctx, x, 2, 0);

    // A CUSTOM kernel without an operation claims only custom nodes that are
    // not extension nodes; one with an operation only that operation's nodes.
    ggml_backend_dev_t dev        = fake_device();
    ggml_ext_kernel_desc generic  = kernel("custom.generic", GGML_OP_CUSTOM);
    ggml_ext_kernel_desc specific = kernel("custom.claimed", GGML_OP_CUSTOM);
    specific.custom_op            = claimed;
    ggml_ext_kernel_desc adder    = kernel("add", GGML_OP_ADD);
    // Registered so that the view is refused although a kernel for its op exists and accepts
    // everything.
    ggml_ext_kernel_desc viewer   = kernel("view", GGML_OP_VIEW);
    for (const ggml_ext_kernel_desc& d : {generic, specific, adder, viewer}) {
        ASSERT_TRUE(ggml_ext_register_kernel(dev, &d));
    }
    EXPECT_TRUE(ggml_ext_dev_supports_op(dev, plain_custom));
    EXPECT_TRUE(ggml_ext_dev_supports_op(dev, claimed_node));
    // The generic kernel serves CUSTOM and accepts everything, yet this node is refused, because
    // its operation has no kernel of its own.
    EXPECT_FALSE(ggml_ext_dev_supports_op(dev, unclaimed_node));
    EXPECT_TRUE(ggml_ext_dev_supports_op(dev, add));
    EXPECT_FALSE(ggml_ext_dev_supports_op(dev, mul));
    // Views and in-place results are never claimed.
    EXPECT_FALSE(ggml_ext_dev_supports_op(dev, view));
    EXPECT_FALSE(ggml_ext_dev_supports_op(dev, add_inplace));
    EXPECT_FALSE(ggml_ext_dev_supports_op(dev, nullptr));
    EXPECT_FALSE(ggml_ext_dev_supports_op(fake_device(), add));

    // The first kernel whose supports accepts decides; a refusing kernel of
    // higher priority does not hide a lower one.
    ggml_backend_dev_t dev2   = fake_device();
    ggml_ext_kernel_desc no   = kernel("mul.no", GGML_OP_MUL, 10);
    no.supports               = [](ggml_backend_dev_t, const ggml_tensor*, void*) { return false; };
    // Having no supports, this kernel cannot claim a single node, even though its priority of 20
    // is the highest here.
    ggml_ext_kernel_desc fuse = kernel("mul.fuse", GGML_OP_MUL, 20);
    fuse.supports             = nullptr;
    fuse.fusion_match         = match_two;
    ASSERT_TRUE(ggml_ext_register_kernel(dev2, &no));
    ASSERT_TRUE(ggml_ext_register_kernel(dev2, &fuse));
    EXPECT_FALSE(ggml_ext_dev_supports_op(dev2, mul));
    // Lowest priority: the query has to go past mul.fuse (20) and mul.no (10) to reach it.
    ggml_ext_kernel_desc yes = kernel("mul.yes", GGML_OP_MUL, 0);
    ASSERT_TRUE(ggml_ext_register_kernel(dev2, &yes));
    EXPECT_TRUE(ggml_ext_dev_supports_op(dev2, mul));
}

TEST(ExtRegistry, NativeSupportBypassesKernels) {
    GraphContext ctx;
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    ggml_tensor* x    = ctx.f32(4);
    ggml_tensor* add  = ggml_add(ctx, x, x);
    ggml_tensor* node = ggml_ext_op_create(ctx, plain_op("test.native.v1"), &x, 1, nullptr);
    ggml_tensor* custom = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, 1, 1, 1, &x, 1, custom_noop, 1, nullptr);
    // The tests here register kernels on fake devices alone, so support on the CPU device comes
    // from the device itself.
    EXPECT_TRUE(ggml_ext_dev_supports_native_op(cpu, add));
    EXPECT_TRUE(ggml_backend_dev_supports_op(cpu, custom)); // the device takes any custom node ...
    EXPECT_TRUE(ggml_ext_dev_supports_native_op(cpu, custom));
    EXPECT_FALSE(ggml_ext_dev_supports_native_op(cpu, node)); // ... but never an extension node
    EXPECT_FALSE(ggml_ext_dev_supports_native_op(cpu, nullptr));
    EXPECT_FALSE(ggml_ext_dev_supports_native_op(nullptr, add));
}
