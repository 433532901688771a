// Extension layer of the tensor library: graph operations defined by the
// program (registered operations) and per-device kernels that compute single
// nodes or runs of nodes in place of the device's own implementation.
//
// A node of a registered operation is an ordinary GGML_OP_CUSTOM node whose
// compute function is ggml_ext_unhandled and whose user pointer is the
// operation handle; the attribute block of the operation follows the custom
// operation header inside the node's op_params.
#pragma once

#include "ggml.h"
#include "ggml-backend.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_EXT_ABI_VERSION 1

// Largest attribute block of a registered operation: what is left of the
// op_params area after the custom operation header (checked at build time).
#define GGML_EXT_MAX_ATTR_SIZE 40

// Largest number of sources of a registered operation's node.
#define GGML_EXT_MAX_SRC (GGML_MAX_SRC - 1)

// Kernel flags given at registration.
#define GGML_EXT_KERNEL_EXECUTOR_SAFE (1u << 0) // may run inside a back-end graph executor
#define GGML_EXT_KERNEL_REPLAYABLE    (1u << 1) // a recorded execution holding it may be replayed

// Result type and shape of a registered operation's node, filled by `infer`.
struct ggml_ext_tensor_desc {
    int32_t type;                // enum ggml_type
    int64_t ne[GGML_MAX_DIMS];   // every extent at least 1
};

// Computes the result type and shape from the sources and the attribute block;
// false when the sources or attributes are not acceptable.
typedef bool (*ggml_ext_infer_t)(struct ggml_tensor * const * srcs, int n_srcs, const void * attrs,
                                 struct ggml_ext_tensor_desc * out);

struct ggml_ext_op_desc {
    int32_t          abi_version; // GGML_EXT_ABI_VERSION
    const char *     name;        // unique, e.g. "vx.modulate.v1"; copied
    uint64_t         attr_size;   // bytes of the attribute block, at most GGML_EXT_MAX_ATTR_SIZE
    ggml_ext_infer_t infer;       // required
};

// Handle of a registered operation; its address is the operation's identity.
typedef const struct ggml_ext_op * ggml_ext_op_t;

// What a kernel's execute callback receives.
struct ggml_ext_execution_context {
    int32_t               abi_version; // GGML_EXT_ABI_VERSION
    ggml_backend_t        backend;     // the back-end running the graph
    ggml_backend_buffer_t workspace;   // the step's workspace, or NULL when it asked for none
};

struct ggml_ext_kernel_desc {
    int32_t       abi_version; // GGML_EXT_ABI_VERSION
    const char *  name;        // unique per device, e.g. "vx.modulate.cpu.v1"; copied
    int32_t       op;          // enum ggml_op of the node (or of the first node of a fused run)
    ggml_ext_op_t custom_op;   // only with GGML_OP_CUSTOM: the registered operation computed
    int32_t       priority;    // higher is tried first

    // Whether the kernel computes this single node.
    bool (*supports)(ggml_backend_dev_t dev, const struct ggml_tensor * node, void * user);
    // Optional; asked only when the device's own implementation also supports
    // the node: false leaves the node to the device.
    bool (*prefer)(ggml_backend_dev_t dev, const struct ggml_tensor * node, void * user);
    // Optional; number of consecutive nodes from node_index computed as one
    // step (fewer than 2: no match).
    int (*fusion_match)(ggml_backend_dev_t dev, struct ggml_cgraph * graph, int node_index, void * user);
    // Optional; called once per planned graph before the node walk when fusion is enabled.
    void (*graph_pass)(ggml_backend_dev_t dev, struct ggml_cgraph * graph, void * user);
    // Optional; sizes the step's workspace and may create per-step state.
    enum ggml_status (*prepare)(ggml_backend_t backend, struct ggml_tensor * const * nodes, int n_nodes,
                                void ** state, size_t * workspace_size, void * user);
    // Required; computes the step.
    enum ggml_status (*execute)(const struct ggml_ext_execution_context * ctx, struct ggml_tensor * const * nodes,
                                int n_nodes, void * state, void * user);
    // Required when prepare is set; releases what prepare created.
    void (*release)(void * state, void * user);

    void * user; // passed to every callback
};

// ---- registered operations ------------------------------------------------------

// Registers an operation; NULL for an invalid descriptor or a name registered before.
GGML_API ggml_ext_op_t ggml_ext_register_op(const struct ggml_ext_op_desc * desc);

// Creates a node of a registered operation after asking the operation's infer;
// NULL when the arguments or the inferred result are not acceptable.
GGML_API struct ggml_tensor * ggml_ext_op_create(struct ggml_context * ctx, ggml_ext_op_t op,
                                                 struct ggml_tensor ** srcs, int n_srcs, const void * attrs);

// The node's operation, or NULL when the node is not a registered operation's node.
GGML_API ggml_ext_op_t ggml_ext_op_get(const struct ggml_tensor * node);

// The attribute block inside a registered operation's node, or NULL for any other node.
GGML_API const void * ggml_ext_op_attributes(const struct ggml_tensor * node);

// The compute function stored in registered operations' nodes: such nodes are
// computed only by kernels, reaching it aborts.
GGML_API void ggml_ext_unhandled(struct ggml_tensor * dst, int ith, int nth, void * userdata);

// ---- kernels ------------------------------------------------------------------------

// Registers a kernel for a device with flags 0.
GGML_API bool ggml_ext_register_kernel(ggml_backend_dev_t dev, const struct ggml_ext_kernel_desc * desc);

// Registers a kernel for a device; false for an invalid descriptor, invalid
// flags or a name the device already has.
GGML_API bool ggml_ext_register_kernel_ex(ggml_backend_dev_t dev, const struct ggml_ext_kernel_desc * desc,
                                          uint32_t flags);

// True when a kernel registered for the device claims the single node.
GGML_API bool ggml_ext_dev_supports_op(ggml_backend_dev_t dev, const struct ggml_tensor * node);

// The device's own answer, bypassing the registered kernels; false for
// registered operations' nodes.
GGML_API bool ggml_ext_dev_supports_native_op(ggml_backend_dev_t dev, const struct ggml_tensor * node);

// ---- node order ---------------------------------------------------------------------

// Moves the nodes [start, start + count) to come right before index end,
// keeping their order, when no dependency forbids it; false leaves the graph unchanged.
GGML_API bool ggml_ext_graph_delay(struct ggml_cgraph * graph, int start, int count, int end);

#ifdef __cplusplus
}
#endif
