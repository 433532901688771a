// Simulated devices: GPU-type (or any other type) tensor-library devices that
// compute on the CPU. Each has its own registry, buffer type and back-ends, so
// the scheduler treats it as a separate device and copies tensors to and from
// it; its name, type, memory figures, alignment and asynchronous capability
// are chosen by the test. Devices live until the process ends (the tensor
// library cannot unregister a device); registering one makes the library's
// device lookups (by name, by type, enumeration) find it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace vx_test {

struct SimulatedDeviceConfig {
    std::string name        = "Vulkan0";
    std::string description = "simulated GPU";
    // Name of the device's registry; empty: the device name without its trailing digits ("Vulkan").
    std::string registry_name;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    size_t memory_free         = size_t(8) << 30;
    size_t memory_total        = size_t(8) << 30;
    size_t alignment           = 64;
    // Asynchronous tensor copies, synchronisation and events. Without a copy
    // rate they complete at once.
    bool async = false;
    // Bytes per second of copies between the host and the device; 0: no
    // limit. With a rate a copy takes size / rate seconds: synchronous ones on
    // the calling thread, asynchronous ones in order on a copy thread of
    // their back-end (events and synchronisation wait for that thread).
    double copy_bytes_per_second = 0.0;
    // Largest buffer the device's buffer type allocates; 0: no limit.
    size_t max_size = 0;
    // Procedures answered by the registry's lookup, by name.
    std::map<std::string, void*> procs;
    // Operations the device reports as unsupported (the rest: as the CPU does).
    std::vector<enum ggml_op> unsupported_ops;
};

// A new device with the configuration; not registered.
ggml_backend_dev_t make_simulated_device(const SimulatedDeviceConfig& config);

// Makes the device visible to ggml_backend_dev_by_name, _by_type, _count and _get.
void register_simulated_device(ggml_backend_dev_t device);

// Loads the back-ends, then makes and registers a simulated GPU of this name
// and registry, once per process for each name; returns it.
ggml_backend_dev_t register_simulated_device_once(const std::string& name, const std::string& registry_name);

// Loads the back-ends, then makes and registers devices of the
// configurations that share one registry: the first device's (its name and
// procedures), listing the devices in the given order. Each call makes new
// devices.
std::vector<ggml_backend_dev_t> register_simulated_registry(const std::vector<SimulatedDeviceConfig>& configs);

// A row-split procedure to list in a registry's `procs` under
// "ggml_backend_split_buffer_type": it records each call in
// simulated_split_call() (the main device's index and the first 64
// fractions) and answers simulated_split_buffer_type(), a buffer type that
// only stands for the answer (nothing can be allocated from it).
struct SimulatedSplitCall {
    int main_device = -1;
    std::vector<float> fractions;
};
SimulatedSplitCall& simulated_split_call();
ggml_backend_buffer_type_t simulated_split_buffer_type();
void* simulated_split_procedure();

// True for a device made by make_simulated_device.
bool is_simulated_device(ggml_backend_dev_t device);

// Changes the memory figures the device reports.
void set_simulated_memory(ggml_backend_dev_t device, size_t free_bytes, size_t total_bytes);

// Bytes held by the device's live buffers.
size_t simulated_allocated_bytes(ggml_backend_dev_t device);

// Number of graph computations the device's back-ends ran (native ranges included).
uint64_t simulated_graph_computes(ggml_backend_dev_t device);

// Sets the thread count of the CPU work behind a back-end of a simulated device.
void set_simulated_threads(ggml_backend_t backend, int n_threads);

// Fault injection. While set to a status other than success, graph
// computations on the device's back-ends return it without computing.
void set_simulated_compute_status(ggml_backend_dev_t device, enum ggml_status status);
// While set, synchronising a back-end of an asynchronous device throws
// std::runtime_error("simulated synchronize failure").
void set_simulated_synchronize_failure(ggml_backend_dev_t device, bool fail);
// While set, a buffer allocation on the device fails (the buffer type returns
// null) when the predicate, asked with the requested size, answers true. An
// empty predicate ends the injection.
void set_simulated_allocation_failure(ggml_backend_dev_t device, std::function<bool(size_t bytes)> fail);
// The next `allowed` buffer allocations of the device succeed and later ones
// fail (the buffer type answers null); a negative count lifts the limit.
void set_simulated_allocations_left(ggml_backend_dev_t device, int allowed);

} // namespace vx_test
