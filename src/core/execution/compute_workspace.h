// The compute workspace of one execution session: the back-end scheduler, the
// compute buffers behind it and the CPU back-end that takes the operations a
// device cannot hold. A graph is measured on a private copy (nothing is
// allocated), then allocated, computed and ended; the scheduler is kept from
// graph to graph and rebuilt only when a graph needs more than it reached.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vx {

// Compute-buffer size of one back-end.
struct BackendBufferSize {
    ggml_backend_t backend = nullptr;
    uint64_t bytes         = 0;
};

class ComputeWorkspace {
public:
    // Compute-buffer sizes of a graph: the primary back-end first, then the
    // extra back-ends in their order. Empty when measuring failed.
    struct Measurement {
        std::vector<BackendBufferSize> buffers;
    };

    // Back-end a tensor's data will live on during the run when it is a weight
    // being placed; null for every other tensor.
    using WeightBackendFn = std::function<ggml_backend_t(ggml_tensor*)>;
    // Called with the scheduler and the graph before the graph is split, to pin nodes.
    using BeforeAllocationFn = std::function<void(ggml_backend_sched_t, ggml_cgraph*)>;

    explicit ComputeWorkspace(ggml_backend_t backend);
    ~ComputeWorkspace();

    ComputeWorkspace(const ComputeWorkspace&)            = delete;
    ComputeWorkspace& operator=(const ComputeWorkspace&) = delete;

    // Compute memory the graph needs, measured on a copy whose weights sit in
    // zero-byte placeholder buffers on their weight back-ends. With
    // `cacheable` the two most recent distinct graphs are remembered by
    // signature and not measured again.
    Measurement measure(ggml_cgraph* graph, const WeightBackendFn& weight_backend,
                        const BeforeAllocationFn& before_allocation, bool cacheable);
    // Drops the scheduler when the measurement exceeds a recorded peak; false
    // for an empty measurement.
    bool prepare(const Measurement& measurement);
    // Allocates the graph's compute buffers; on failure everything is released.
    bool allocate(ggml_cgraph* graph, const Measurement& measurement, const BeforeAllocationFn& before_allocation);
    // Drops the scheduler and the measurement cache; refused while a graph is allocated.
    bool release();
    // Drops the scheduler and keeps the measurement cache; refused while a graph is allocated.
    bool release_scheduler();
    // Drops the scheduler when it holds more than the measurement needs on
    // one of its back-ends; true when it was dropped.
    bool release_excess(const Measurement& measurement);
    // Ends the allocated graph: inactive again, after synchronising; false
    // when synchronising threw.
    bool segment_end();
    // The scheduler's buffer size on the back-end; 0 without scheduler or for
    // a back-end the scheduler does not hold.
    uint64_t bytes(ggml_backend_t backend) const;
    void synchronize();
    // A different list releases the workspace first.
    void set_extra_backends(const std::vector<ggml_backend_t>& backends);
    // A scheduler over the primary, the extra back-ends and, when the list
    // would not end in a CPU back-end, the workspace's CPU back-end; null
    // when that back-end cannot be made.
    ggml_backend_sched_t make_scheduler(uint64_t graph_size);

    ggml_backend_t backend() const { return backend_; }
    ggml_backend_t cpu_backend() const { return cpu_backend_; }
    ggml_backend_sched_t scheduler() const { return scheduler_; }
    bool active() const { return active_; }

private:
    void drop_scheduler();
    bool scheduler_holds(ggml_backend_t backend) const;

    ggml_backend_t backend_ = nullptr;
    std::vector<ggml_backend_t> extra_backends_;
    ggml_backend_t cpu_backend_          = nullptr;
    ggml_backend_sched_t scheduler_      = nullptr;
    uint64_t scheduler_graph_size_       = 0;
    bool active_                         = false;
    std::vector<uint64_t> peak_scheduler_bytes_;
    std::vector<uint8_t> recent_key_;
    Measurement recent_measurement_;
    std::vector<uint8_t> previous_key_;
    Measurement previous_measurement_;
};

} // namespace vx
