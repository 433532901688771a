// Process-wide registries of the extension layer: registered operations and
// per-device kernels, node creation for registered operations and the
// questions the back-end layer asks about them.

#include "ggml-ext-impl.h"

#include "ggml-backend-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

// The node layout this layer relies on: the custom operation header of the
// installed tensor library, followed by the attribute block in op_params.
// A different tensor library must fail here rather than misread nodes.
static_assert(sizeof(void *) == 8, "the extension layer expects a 64-bit target");
// custom_header copies this struct out of op_params, and ggml_ext_op_get compares fun and returns
// userdata as the operation handle.
static_assert(offsetof(struct ggml_custom_op_params, fun) == 0, "ggml_custom_op_params layout changed");
static_assert(offsetof(struct ggml_custom_op_params, n_tasks) == 8, "ggml_custom_op_params layout changed");
static_assert(offsetof(struct ggml_custom_op_params, userdata) == 16, "ggml_custom_op_params layout changed");
static_assert(sizeof(struct ggml_custom_op_params) == 24, "ggml_custom_op_params layout changed");
static_assert(GGML_MAX_OP_PARAMS == 64, "op_params size changed");
// With the checked sizes this is 64 - 24 = 40 bytes, so an attribute block of the largest size
// ends exactly at the end of op_params.
static_assert(GGML_EXT_MAX_ATTR_SIZE == GGML_MAX_OP_PARAMS - sizeof(struct ggml_custom_op_params),
              "the attribute block must fill op_params after the custom operation header");
static_assert(GGML_MAX_SRC == 10, "source slot count changed");
static_assert(offsetof(struct ggml_backend_device, iface) == 0, "ggml_backend_device layout changed");
// The size is 4 bytes of type, 4 of padding and four 8-byte extents, 40 in all.
static_assert(sizeof(struct ggml_ext_tensor_desc) == 40, "ggml_ext_tensor_desc layout changed");

namespace {

// One mutex guards both tables. Operations and kernels are held through unique_ptr, so their
// addresses stay the same when a vector grows or is sorted; nodes, plans and replay signatures
// hold those addresses.
struct ggml_ext_registry {
    std::mutex                                                                       mutex;
    std::vector<std::unique_ptr<ggml_ext_op>>                                        ops;
    std::unordered_map<ggml_backend_dev_t, std::vector<std::unique_ptr<ggml_ext_kernel>>> kernels;
};

ggml_ext_registry & registry() {
    // The function-local static is built on first use, so registering from another file's static
    // initialiser works whatever the initialisation order.
    static ggml_ext_registry instance;
    return instance;
}

// op_params is only 4-byte aligned: the header is copied out, not cast.
ggml_custom_op_params custom_header(const ggml_tensor * node) {
    ggml_custom_op_params header;
    std::memcpy(&header, node->op_params, sizeof(header));
    return header;
}

} // namespace

// ---- registered operations ------------------------------------------------------

ggml_ext_op_t ggml_ext_register_op(const struct ggml_ext_op_desc * desc) {
    // An oversized attr_size has to be refused here, because ggml_ext_op_create later copies that
    // many bytes into the node without checking again.
    if (desc == nullptr || desc->abi_version != GGML_EXT_ABI_VERSION || desc->name == nullptr ||
        desc->name[0] == '\0' || desc->infer == nullptr || desc->attr_size > GGML_EXT_MAX_ATTR_SIZE) {
        return nullptr;
    }
    ggml_ext_registry &         reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (const auto & op : reg.ops) {
        if (op->name == desc->name) {
            return nullptr;
        }
    }
    auto op       = std::make_unique<ggml_ext_op>();
    op->name      = desc->name;
    op->desc      = *desc;
    // The descriptor's name is pointed at the entry's own copy, so the caller's string may go away
    // after registration.
    op->desc.name = op->name.c_str();
    reg.ops.push_back(std::move(op));
    return reg.ops.back().get();
}

struct ggml_tensor * ggml_ext_op_create(struct ggml_context * ctx, ggml_ext_op_t op, struct ggml_tensor ** srcs,
                                        int n_srcs, const void * attrs) {
    // The unsigned cast also rejects negative counts: -1 becomes 4294967295, far above the limit
    // of 9. A null srcs is accepted only with a count of 0, and null attrs only for an operation
    // without attributes.
    if (ctx == nullptr || op == nullptr || static_cast<unsigned>(n_srcs) > GGML_EXT_MAX_SRC ||
        (srcs == nullptr && n_srcs != 0) || (attrs == nullptr && op->desc.attr_size != 0)) {
        return nullptr;
    }
    for (int i = 0; i < n_srcs; ++i) {
        if (srcs[i] == nullptr) {
            return nullptr;
        }
    }

    ggml_ext_tensor_desc out;
    // The descriptor is cleared first, so an extent that infer leaves unset reads as 0 and is
    // refused below instead of holding stack garbage.
    std::memset(&out, 0, sizeof(out));
    if (!op->desc.infer(srcs, n_srcs, attrs, &out)) {
        return nullptr;
    }
    // Types inside the enumeration that no longer exist have no block size;
    // a tensor of such a type could not even be sized.
    if (static_cast<uint32_t>(out.type) >= GGML_TYPE_COUNT ||
        ggml_blck_size(static_cast<enum ggml_type>(out.type)) == 0) {
        return nullptr;
    }
    for (int64_t ne : out.ne) {
        if (ne < 1) {
            return nullptr;
        }
    }

    // The pair of ggml_ext_unhandled and the operation pointer is what marks the node as a
    // registered operation's. The const_cast is there only because the user pointer is a plain
    // void pointer; ggml_ext_op_get hands it back as const.
    struct ggml_tensor * node =
        ggml_custom_4d(ctx, static_cast<enum ggml_type>(out.type), out.ne[0], out.ne[1], out.ne[2], out.ne[3], srcs,
                       n_srcs, ggml_ext_unhandled, 1, const_cast<struct ggml_ext_op *>(op));
    if (op->desc.attr_size != 0) {
        // Attributes go in after ggml_custom_4d has written the header, starting at byte 24. A
        // 16-byte block, for example, fills bytes 24 to 39.
        std::memcpy(reinterpret_cast<char *>(node->op_params) + sizeof(ggml_custom_op_params), attrs,
                    op->desc.attr_size);
    }
    return node;
}

bool ggml_ext_is_extension_node(const struct ggml_tensor * node) {
    return ggml_ext_op_get(node) != nullptr;
}

// Recognises a registered operation by its compute function, not by the op code alone, so a custom
// node with any other function yields null and its user pointer is not misread as a handle.
ggml_ext_op_t ggml_ext_op_get(const struct ggml_tensor * node) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) {
        return nullptr;
    }
    const ggml_custom_op_params header = custom_header(node);
    if (header.fun != ggml_ext_unhandled) {
        return nullptr;
    }
    return static_cast<ggml_ext_op_t>(header.userdata);
}

// The pointer leads into the node itself and is valid as long as the node is. It is only 4-byte
// aligned, so 8-byte fields should be copied out. An operation without attributes still gets a
// non-null pointer.
const void * ggml_ext_op_attributes(const struct ggml_tensor * node) {
    if (!ggml_ext_is_extension_node(node)) {
        return nullptr;
    }
    return reinterpret_cast<const char *>(node->op_params) + sizeof(ggml_custom_op_params);
}

void ggml_ext_unhandled(struct ggml_tensor * dst, int ith, int nth, void * userdata) {
    GGML_UNUSED(dst);
    GGML_UNUSED(ith);
    GGML_UNUSED(nth);
    GGML_UNUSED(userdata);
    GGML_ABORT("registered operations require the backend graph execution API");
}

// ---- kernels ------------------------------------------------------------------------

bool ggml_ext_register_kernel(ggml_backend_dev_t dev, const struct ggml_ext_kernel_desc * desc) {
    return ggml_ext_register_kernel_ex(dev, desc, 0);
}

bool ggml_ext_register_kernel_ex(ggml_backend_dev_t dev, const struct ggml_ext_kernel_desc * desc, uint32_t flags) {
    if (dev == nullptr || desc == nullptr || desc->abi_version != GGML_EXT_ABI_VERSION || desc->name == nullptr ||
        desc->name[0] == '\0' || desc->execute == nullptr) {
        return false;
    }
    // A kernel must be reachable in some way: supports claims single nodes, fusion_match claims
    // runs. A kernel with fusion_match alone is valid and is left out when ggml_ext_kernels is
    // asked with require_supports.
    if (desc->supports == nullptr && desc->fusion_match == nullptr) {
        return false;
    }
    // The upper bound also keeps GGML_OP_COUNT free for ggml_ext_kernels, which takes it to mean
    // kernels of any operation.
    if (desc->op < 1 || desc->op >= GGML_OP_COUNT) {
        return false;
    }
    // A GGML_OP_CUSTOM kernel may leave custom_op null; it is then matched with custom nodes that
    // have no registered operation.
    if (desc->custom_op != nullptr && desc->op != GGML_OP_CUSTOM) {
        return false;
    }
    if (desc->prepare != nullptr && desc->release == nullptr) {
        return false;
    }
    const uint32_t all_flags = GGML_EXT_KERNEL_EXECUTOR_SAFE | GGML_EXT_KERNEL_REPLAYABLE;
    // With flag values 1 and 2, the accepted sets are 0, 1 and 3. A lone 2 and anything with
    // higher bits are refused.
    if ((flags & ~all_flags) != 0 || flags == GGML_EXT_KERNEL_REPLAYABLE) {
        return false; // replaying needs a kernel that may run inside an executor
    }

    ggml_ext_registry &         reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto &                      list = reg.kernels[dev];
    // Names need to be unique only within one device's list; another device may use the same name.
    for (const auto & kernel : list) {
        if (kernel->name == desc->name) {
            return false;
        }
    }
    auto kernel       = std::make_unique<ggml_ext_kernel>();
    kernel->name      = desc->name;
    kernel->desc      = *desc;
    kernel->desc.name = kernel->name.c_str();
    kernel->flags     = flags;
    list.push_back(std::move(kernel));
    // Highest priority comes first, and the stable sort leaves kernels of equal priority in
    // registration order, so the earlier one is tried first.
    std::stable_sort(list.begin(), list.end(),
                     [](const std::unique_ptr<ggml_ext_kernel> & a, const std::unique_ptr<ggml_ext_kernel> & b) {
                         return a->desc.priority > b->desc.priority;
                     });
    return true;
}

// Returns a snapshot in priority order. The lock is held only while collecting, so callers can run
// kernel callbacks that use the registry themselves without deadlocking on the non-recursive
// mutex.
std::vector<const ggml_ext_kernel *> ggml_ext_kernels(ggml_backend_dev_t dev, int op, bool require_supports) {
    std::vector<const ggml_ext_kernel *> result;
    ggml_ext_registry &                  reg = registry();
    std::lock_guard<std::mutex>          lock(reg.mutex);
    auto                                 it = reg.kernels.find(dev);
    if (it == reg.kernels.end()) {
        return result;
    }
    for (const auto & kernel : it->second) {
        if (op != GGML_OP_COUNT && kernel->desc.op != op) {
            continue;
        }
        if (require_supports && kernel->desc.supports == nullptr) {
            continue;
        }
        result.push_back(kernel.get());
    }
    return result;
}

// Asks the matching kernels in priority order and stops at the first that accepts. Empty nodes and
// views are refused before any kernel is asked.
bool ggml_ext_dev_supports_op(ggml_backend_dev_t dev, const struct ggml_tensor * node) {
    if (dev == nullptr || node == nullptr || node->op == GGML_OP_NONE || node->view_src != nullptr) {
        return false;
    }
    const ggml_ext_op_t handle = node->op == GGML_OP_CUSTOM ? ggml_ext_op_get(node) : nullptr;
    for (const ggml_ext_kernel * kernel : ggml_ext_kernels(dev, node->op, true)) {
        // An ordinary custom node has a null handle and so matches only kernels whose custom_op is
        // null; a registered operation's node matches only kernels naming that very operation.
        if (node->op == GGML_OP_CUSTOM && kernel->desc.custom_op != handle) {
            continue;
        }
        if (kernel->desc.supports(dev, node, kernel->desc.user)) {
            return true;
        }
    }
    return false;
}

// Calls the device's interface entry directly, so the registered kernels have no say in the
// answer. A device without that entry counts as supporting nothing.
bool ggml_ext_dev_supports_native_op(ggml_backend_dev_t dev, const struct ggml_tensor * node) {
    if (dev == nullptr || node == nullptr || ggml_ext_is_extension_node(node) || dev->iface.supports_op == nullptr) {
        return false;
    }
    return dev->iface.supports_op(dev, node);
}
