/*
 * Presents host memory and the CPU back-end to ggml as a separate device, so that placement,
 * copies, events and failures can be exercised without hardware. A SimDevice holds the ggml
 * registry, device and buffer type, whose contexts all point back to it; the callbacks recover it
 * from there and read its configuration, counters and failure switches. Buffers are plain host
 * allocations that report themselves as not host, and graphs run on a CPU back-end owned by each
 * simulated back-end. On an asynchronous device with a copy rate, each back-end also has a copy
 * thread that runs transfers and event signals in order. Devices must be registered before ggml
 * can enumerate them, and they are not destroyed before the process ends.
 */
#include "support/simulated_device.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend-impl.h"
#include "ggml-cpu.h"

namespace vx_test {
namespace {

// The ggml structures are members and point at one another and at this object, so a SimDevice must
// stay at one address once it is set up. The atomics can be changed by a test while back-ends are
// in use; the memory figures and the allocation predicate have mutexes because they are more than
// one atomic value.
struct SimDevice {
    SimulatedDeviceConfig config;
    std::string reg_name;
    ggml_backend_device device{};
    ggml_backend_reg reg{};
    ggml_backend_buffer_type buft{};
    std::mutex memory_mutex;
    // Sum of the sizes requested for live buffers, without the rounding that buft_alloc adds.
    std::atomic<size_t> allocated{0};
    std::atomic<uint64_t> computes{0};
    std::atomic<int> compute_status{GGML_STATUS_SUCCESS};
    std::atomic<bool> fail_synchronize{false};
    std::mutex fail_allocation_mutex;
    std::function<bool(size_t)> fail_allocation;
    // Devices of a shared registry, in registry order (set on the registry's owner only).
    std::vector<SimDevice*> registry_members;
};

// Context of one ggml buffer: it owns `base`, while `dev` outlives it. `size` is the requested
// size, so buffer_free subtracts exactly what buft_alloc added.
struct SimBuffer {
    SimDevice* dev;
    void* base;
    size_t size;
};

// Holds the copy to the device's rate: returns once `bytes` would have
// crossed the link since `start`.
void throttle(const SimDevice* dev, size_t bytes, std::chrono::steady_clock::time_point start) {
    // A rate of zero or less means unlimited, which also keeps the division below away from zero.
    if (dev->config.copy_bytes_per_second <= 0.0 || bytes == 0) {
        return;
    }
    // For example, 1,000,000 bytes at 1e9 bytes per second give 1 ms. The deadline counts from
    // `start`, so time spent in the copy itself is part of it, and a copy that took longer than
    // that is not delayed further.
    const auto duration = std::chrono::duration<double>(static_cast<double>(bytes) / dev->config.copy_bytes_per_second);
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

void throttled_copy(const SimDevice* dev, void* dst, const void* src, size_t bytes) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst, src, bytes);
    throttle(dev, bytes, start);
}

// The copy thread of a back-end of a rated asynchronous device: runs the
// queued copies and event signals in order.
class CopyQueue {
public:
    // The thread starts running as soon as it is constructed, which is why worker_ is declared
    // last: the mutex, conditions, queue and counters it uses are initialised by then.
    CopyQueue() : worker_([this] { run(); }) {}
    ~CopyQueue() {
        {
            // Setting stop_ under the mutex keeps the worker from missing it between testing its
            // wait condition and going to sleep. Jobs still queued are run before the join
            // returns.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    void push(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
            // Counted together with the insertion, so that drain can take the total as its target.
            ++queued_;
        }
        wake_.notify_all();
    }

    // Waits until every job queued so far has run.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The target is fixed at entry, so jobs pushed later do not prolong the wait. With 5
        // queued and 3 finished it waits for finished_ to reach 5. Testing for an empty queue
        // would not do, because the job being run has already left it.
        const uint64_t target = queued_;
        done_cv_.wait(lock, [&] { return finished_ >= target; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // Stopping alone does not end the loop: while jobs remain they are taken one by one,
            // and only an empty queue lets the thread return.
            if (jobs_.empty()) {
                return; // stopping with nothing left
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs without the lock, so other threads can push or begin a drain during a
            // slow copy. It is counted as finished only after it returns and the lock is held
            // again.
            lock.unlock();
            job();
            lock.lock();
            ++finished_;
            done_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> jobs_;
    uint64_t queued_   = 0;
    uint64_t finished_ = 0;
    bool stop_         = false;
    std::thread worker_;
};

// An event of a simulated device: signalled when the copy thread reaches it.
struct SimEvent {
    std::mutex mutex;
    std::condition_variable cv;
    // Starts signalled, so waiting for an event that was never recorded returns at once. The same
    // holds for back-ends without a copy thread, where recording leaves the event untouched.
    bool signalled = true;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        signalled = false;
    }
    void signal() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return signalled; });
    }
};

// Context of one back-end. It owns the CPU back-end that computes its graphs and, where present,
// its copy thread; two back-ends of one device therefore have separate copy queues.
struct SimBackend {
    SimDevice* dev;
    ggml_backend_t cpu;
    std::unique_ptr<CopyQueue> copies; // rated asynchronous devices only
};

// Valid for simulated devices only: the context is cast without a check, so a device of unknown
// origin goes through is_simulated_device first.
SimDevice* of(ggml_backend_dev_t device) { return static_cast<SimDevice*>(device->context); }

// One identifier shared by all simulated back-ends; it does not tell their devices apart.
ggml_guid_t sim_guid() {
    static ggml_guid guid = {0x5a, 0x17, 0x3e, 0x01, 0x9c, 0x44, 0x2b, 0x70,
                             0x81, 0x0d, 0xe6, 0x52, 0x3a, 0xc9, 0x14, 0x6f};
    return &guid;
}

// ---- buffers ---------------------------------------------------------------------------

void buffer_free(ggml_backend_buffer_t buffer) {
    auto* ctx = static_cast<SimBuffer*>(buffer->context);
    ctx->dev->allocated -= ctx->size;
    std::free(ctx->base);
    delete ctx;
}

void* buffer_base(ggml_backend_buffer_t buffer) { return static_cast<SimBuffer*>(buffer->context)->base; }

// Unlike set and get, fills are not held to the copy rate, since no data crosses the simulated
// link.
void buffer_memset(ggml_backend_buffer_t, ggml_tensor* tensor, uint8_t value, size_t offset, size_t size) {
    std::memset(static_cast<char*>(tensor->data) + offset, value, size);
}

void buffer_set(ggml_backend_buffer_t buffer, ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
    throttled_copy(static_cast<SimBuffer*>(buffer->context)->dev, static_cast<char*>(tensor->data) + offset, data,
                   size);
}

void buffer_get(ggml_backend_buffer_t buffer, const ggml_tensor* tensor, void* data, size_t offset, size_t size) {
    throttled_copy(static_cast<SimBuffer*>(buffer->context)->dev, data,
                   static_cast<const char*>(tensor->data) + offset, size);
}

bool buffer_cpy(ggml_backend_buffer_t buffer, const ggml_tensor* src, ggml_tensor* dst) {
    // A view is judged by the buffer of the tensor it looks into.
    ggml_backend_buffer_t from = src->view_src != nullptr ? src->view_src->buffer : src->buffer;
    if (from == nullptr || !ggml_backend_buffer_is_host(from)) {
        return false; // another simulated buffer goes through the host copy
    }
    throttled_copy(static_cast<SimBuffer*>(buffer->context)->dev, dst->data, src->data, ggml_nbytes(src));
    return true;
}

void buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    auto* ctx = static_cast<SimBuffer*>(buffer->context);
    std::memset(ctx->base, value, ctx->size);
}

const ggml_backend_buffer_i buffer_iface = {
    /* .free_buffer   = */ buffer_free,
    /* .get_base      = */ buffer_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ buffer_memset,
    /* .set_tensor    = */ buffer_set,
    /* .get_tensor    = */ buffer_get,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ buffer_cpy,
    /* .clear         = */ buffer_clear,
    /* .reset         = */ nullptr,
    /* .set_tensor_n  = */ nullptr,
    /* .get_tensor_n  = */ nullptr,
    /* .cpy_tensor_n  = */ nullptr,
};

const char* buft_name(ggml_backend_buffer_type_t buft) { return of(buft->device)->config.name.c_str(); }

// Returns null when the test's predicate refuses the size or the host has no memory; in both cases
// the allocated count stays unchanged.
ggml_backend_buffer_t buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    SimDevice* dev = of(buft->device);
    {
        // The predicate runs with this mutex held, so it must not itself install another predicate
        // on the same device.
        std::lock_guard<std::mutex> lock(dev->fail_allocation_mutex);
        if (dev->fail_allocation && dev->fail_allocation(size)) {
            return nullptr;
        }
    }
    const size_t align = dev->config.alignment;
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at alignment
    // 64 become 163 / 64 * 64 = 128. An empty request still takes one alignment unit, so its base
    // is a real address. The alignment must not be zero.
    const size_t bytes = (size + align - 1) / align * align;
    void* base = std::aligned_alloc(align, bytes == 0 ? align : bytes);
    if (base == nullptr) {
        return nullptr;
    }
    dev->allocated += size;
    return ggml_backend_buffer_init(buft, buffer_iface, new SimBuffer{dev, base, size}, size);
}

size_t buft_alignment(ggml_backend_buffer_type_t buft) { return of(buft->device)->config.alignment; }

// Answering false makes ggml move data through the set, get and copy functions, where the rate
// applies, although the memory could be read directly. It also makes buffer_cpy decline a source
// in another simulated buffer.
bool buft_is_host(ggml_backend_buffer_type_t) { return false; }

size_t buft_max_size(ggml_backend_buffer_type_t buft) { return of(buft->device)->config.max_size; }

// ---- back-ends -------------------------------------------------------------------------

const char* backend_name(ggml_backend_t backend) { return static_cast<SimBackend*>(backend->context)->dev->config.name.c_str(); }

void backend_free(ggml_backend_t backend) {
    auto* ctx = static_cast<SimBackend*>(backend->context);
    // Must come before the rest: queued jobs may still be copying, and destroying the queue runs
    // them and joins the thread.
    ctx->copies.reset(); // finishes the queued copies
    ggml_backend_free(ctx->cpu);
    delete ctx;
    delete backend;
}

// Runs a copy now, or queues it on the back-end's copy thread.
void async_copy(ggml_backend_t backend, void* dst, const void* src, size_t size) {
    auto* ctx = static_cast<SimBackend*>(backend->context);
    // The interface installs the asynchronous functions for every asynchronous device, but the
    // thread exists only with a positive rate. Without it the copy is complete on return and there
    // is no rate to apply.
    if (!ctx->copies) {
        std::memcpy(dst, src, size);
        return;
    }
    const SimDevice* dev = ctx->dev;
    // Only the pointers are captured, so source and destination must stay valid until a
    // synchronize or an event shows that the copy has run.
    ctx->copies->push([dev, dst, src, size] { throttled_copy(dev, dst, src, size); });
}

void backend_set_async(ggml_backend_t backend, ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
    async_copy(backend, static_cast<char*>(tensor->data) + offset, data, size);
}

void backend_get_async(ggml_backend_t backend, const ggml_tensor* tensor, void* data, size_t offset, size_t size) {
    async_copy(backend, data, static_cast<const char*>(tensor->data) + offset, size);
}

void backend_synchronize(ggml_backend_t backend) {
    auto* ctx = static_cast<SimBackend*>(backend->context);
    // The queue is drained before the failure switch is looked at, so even a simulated failure
    // leaves the earlier copies finished.
    if (ctx->copies) {
        ctx->copies->drain();
    }
    if (ctx->dev->fail_synchronize) {
        throw std::runtime_error("simulated synchronize failure");
    }
}

// Computes with the CPU back-end's own function: kernels of the simulated
// device were already handled by the plan that called this.
ggml_status backend_graph_compute(ggml_backend_t backend, ggml_cgraph* graph) {
    auto* ctx = static_cast<SimBackend*>(backend->context);
    const int status = ctx->dev->compute_status;
    // A forced status returns before the counter and the CPU back-end, so the graph is neither
    // counted nor computed.
    if (status != GGML_STATUS_SUCCESS) {
        return static_cast<ggml_status>(status);
    }
    ++ctx->dev->computes;
    // The CPU kernels can work on these tensors because their data pointers are ordinary host
    // addresses. Calling the interface function directly skips ggml's wrapper.
    return ctx->cpu->iface.graph_compute(ctx->cpu, graph);
}

// An event recorded on a back-end with a copy thread is signalled when the
// thread reaches it; waiting for it (from a back-end or the host) blocks the
// caller until then.
void backend_event_record(ggml_backend_t backend, ggml_backend_event_t event) {
    auto* ctx = static_cast<SimBackend*>(backend->context);
    auto* sim = static_cast<SimEvent*>(event->context);
    if (!ctx->copies) {
        return;
    }
    // The reset happens on the recording thread before the job is queued, so a wait that follows
    // the record cannot pass on an earlier signal. The queued job holds a bare pointer, so the
    // event must outlive it.
    sim->reset();
    ctx->copies->push([sim] { sim->signal(); });
}
void backend_event_wait(ggml_backend_t, ggml_backend_event_t event) { static_cast<SimEvent*>(event->context)->wait(); }

// Functions not set here stay null. On a synchronous device that includes the transfer functions,
// for which ggml then uses the blocking buffer functions.
ggml_backend_i backend_iface(bool async) {
    ggml_backend_i iface{};
    iface.get_name      = backend_name;
    iface.free          = backend_free;
    iface.graph_compute = backend_graph_compute;
    if (async) {
        iface.set_tensor_async = backend_set_async;
        iface.get_tensor_async = backend_get_async;
        iface.synchronize      = backend_synchronize;
        iface.event_record     = backend_event_record;
        iface.event_wait       = backend_event_wait;
    }
    return iface;
}

// ---- devices ---------------------------------------------------------------------------

const char* dev_name(ggml_backend_dev_t device) { return of(device)->config.name.c_str(); }
const char* dev_description(ggml_backend_dev_t device) { return of(device)->config.description.c_str(); }

// Reports the configured figures as they stand; allocations do not lower the free amount. A test
// that wants it to shrink calls set_simulated_memory.
void dev_memory(ggml_backend_dev_t device, size_t* free_bytes, size_t* total_bytes) {
    SimDevice* dev = of(device);
    std::lock_guard<std::mutex> lock(dev->memory_mutex);
    *free_bytes  = dev->config.memory_free;
    *total_bytes = dev->config.memory_total;
}

enum ggml_backend_dev_type dev_type(ggml_backend_dev_t device) { return of(device)->config.type; }

void dev_props(ggml_backend_dev_t device, ggml_backend_dev_props* props) {
    SimDevice* dev     = of(device);
    props->name        = dev->config.name.c_str();
    props->description = dev->config.description.c_str();
    // dev_memory takes memory_mutex itself, so it must not be held here.
    dev_memory(device, &props->memory_free, &props->memory_total);
    props->type      = dev->config.type;
    props->device_id = nullptr;
    // Asynchronous transfer and events are advertised together, matching the functions that
    // backend_iface and device_iface install for the same flag.
    props->caps      = {dev->config.async, false, false, dev->config.async, false};
}

ggml_backend_t dev_init(ggml_backend_dev_t device, const char*) {
    SimDevice* dev     = of(device);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (cpu == nullptr) {
        return nullptr;
    }
    // The context passes to the back-end made below, and backend_free deletes both.
    auto* ctx = new SimBackend{dev, cpu, nullptr};
    if (dev->config.async && dev->config.copy_bytes_per_second > 0.0) {
        ctx->copies = std::make_unique<CopyQueue>();
    }
    return new ggml_backend{sim_guid(), backend_iface(dev->config.async), device, ctx};
}

ggml_backend_buffer_type_t dev_buffer_type(ggml_backend_dev_t device) { return &of(device)->buft; }

// The configured refusals come first; everything else is answered by the CPU device, since its
// kernels do the computing.
bool dev_supports_op(ggml_backend_dev_t device, const ggml_tensor* op) {
    const std::vector<enum ggml_op>& refused = of(device)->config.unsupported_ops;
    if (std::find(refused.begin(), refused.end(), op->op) != refused.end()) {
        return false;
    }
    ggml_backend_dev_t cpu = ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0);
    return cpu->iface.supports_op(cpu, op);
}

// Only the device's own buffer type counts, compared by address, so even two devices with equal
// configurations do not accept each other's buffers.
bool dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft) { return buft == &of(device)->buft; }

ggml_backend_event_t dev_event_new(ggml_backend_dev_t device) { return new ggml_backend_event{device, new SimEvent}; }
void dev_event_free(ggml_backend_dev_t, ggml_backend_event_t event) {
    delete static_cast<SimEvent*>(event->context);
    delete event;
}
void dev_event_synchronize(ggml_backend_dev_t, ggml_backend_event_t event) {
    static_cast<SimEvent*>(event->context)->wait();
}

ggml_backend_device_i device_iface(bool async) {
    ggml_backend_device_i iface{};
    iface.get_name        = dev_name;
    iface.get_description = dev_description;
    iface.get_memory      = dev_memory;
    iface.get_type        = dev_type;
    iface.get_props       = dev_props;
    iface.init_backend    = dev_init;
    iface.get_buffer_type = dev_buffer_type;
    iface.supports_op     = dev_supports_op;
    iface.supports_buft   = dev_supports_buft;
    if (async) {
        iface.event_new         = dev_event_new;
        iface.event_free        = dev_event_free;
        iface.event_synchronize = dev_event_synchronize;
    }
    return iface;
}

// ---- registries ------------------------------------------------------------------------

const char* reg_name(ggml_backend_reg_t reg) { return static_cast<SimDevice*>(reg->context)->reg_name.c_str(); }
// An empty member list means a registry of its own with a single device. In a shared registry only
// the first device's SimDevice carries the list.
size_t reg_device_count(ggml_backend_reg_t reg) {
    const auto& members = static_cast<SimDevice*>(reg->context)->registry_members;
    return members.empty() ? 1 : members.size();
}
ggml_backend_dev_t reg_device(ggml_backend_reg_t reg, size_t index) {
    auto* owner = static_cast<SimDevice*>(reg->context);
    // With a shared registry an index out of range throws from at(); with a single device the
    // index is ignored.
    return owner->registry_members.empty() ? &owner->device : &owner->registry_members.at(index)->device;
}

void* reg_proc(ggml_backend_reg_t reg, const char* name) {
    const auto& procs = static_cast<SimDevice*>(reg->context)->config.procs;
    auto it           = procs.find(name);
    return it != procs.end() ? it->second : nullptr;
}

const ggml_backend_reg_i reg_iface = {reg_name, reg_device_count, reg_device, reg_proc};

// Drops trailing digits, so "SIM0" and "SIM1" both give "SIM". A name made only of digits gives an
// empty string.
std::string default_registry_name(const std::string& name) {
    size_t end = name.size();
    // The cast matters because isdigit is undefined for negative char values.
    while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) {
        --end;
    }
    return name.substr(0, end);
}

} // namespace

// Builds the device without registering it. The configuration is copied, so later changes to the
// caller's object have no effect.
ggml_backend_dev_t make_simulated_device(const SimulatedDeviceConfig& config) {
    // Devices live until the process ends; the list keeps them reachable.
    static auto* devices = new std::vector<std::unique_ptr<SimDevice>>();
    static std::mutex devices_mutex;
    SimDevice* dev = nullptr;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        // Held by pointer so that addresses given to ggml survive growth of the vector. The lock
        // covers only the list, as no other caller has this device yet.
        devices->push_back(std::make_unique<SimDevice>());
        dev = devices->back().get();
    }
    dev->config   = config;
    dev->reg_name = config.registry_name.empty() ? default_registry_name(config.name) : config.registry_name;
    dev->reg      = {GGML_BACKEND_API_VERSION, reg_iface, dev};
    dev->device   = {device_iface(config.async), &dev->reg, dev};
    ggml_backend_buffer_type_i buft_iface{};
    buft_iface.get_name      = buft_name;
    buft_iface.alloc_buffer  = buft_alloc;
    buft_iface.get_alignment = buft_alignment;
    buft_iface.is_host       = buft_is_host;
    // Installed only for a configured limit; when the function is null, ggml treats the buffer
    // size as unlimited.
    if (config.max_size != 0) {
        buft_iface.get_max_size = buft_max_size;
    }
    dev->buft                = {buft_iface, &dev->device, dev};
    return &dev->device;
}

void register_simulated_device(ggml_backend_dev_t device) {
    ggml_backend_device_register(device);
}

// Repeated calls with a name return the device made first, so a `registry_name` that differs on a
// later call is ignored. The mutex is held throughout, so concurrent callers cannot register the
// name twice.
ggml_backend_dev_t register_simulated_device_once(const std::string& name, const std::string& registry_name) {
    static std::mutex mutex;
    static std::map<std::string, ggml_backend_dev_t> registered;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = registered.find(name);
    if (found == registered.end()) {
        vx_backend_load_all_once();
        SimulatedDeviceConfig config;
        config.name          = name;
        config.registry_name = registry_name;
        found                = registered.emplace(name, make_simulated_device(config)).first;
        register_simulated_device(found->second);
    }
    return found->second;
}

// The first device's registry serves the whole group, so its name is the one reported for all of
// them. An empty list returns no devices.
std::vector<ggml_backend_dev_t> register_simulated_registry(const std::vector<SimulatedDeviceConfig>& configs) {
    vx_backend_load_all_once();
    std::vector<ggml_backend_dev_t> devices;
    for (const SimulatedDeviceConfig& config : configs) {
        devices.push_back(make_simulated_device(config));
    }
    if (devices.empty()) {
        return devices;
    }
    SimDevice* owner = of(devices.front());
    for (ggml_backend_dev_t device : devices) {
        owner->registry_members.push_back(of(device));
        // Replaces the registry that make_simulated_device gave the device, before the device is
        // registered.
        device->reg = &owner->reg;
        register_simulated_device(device);
    }
    return devices;
}

// One record for the whole process: each call of split_procedure overwrites the previous one.
SimulatedSplitCall& simulated_split_call() {
    static SimulatedSplitCall call;
    return call;
}

// No functions are set on this type, so it serves to be recognised by its address and not to
// allocate from.
ggml_backend_buffer_type_t simulated_split_buffer_type() {
    static ggml_backend_buffer_type buffer_type{};
    return &buffer_type;
}

namespace {
ggml_backend_buffer_type_t split_procedure(int main_device, const float* tensor_split) {
    simulated_split_call().main_device = main_device;
    // Copies 64 fractions, so the caller's array must hold at least that many.
    simulated_split_call().fractions.assign(tensor_split, tensor_split + 64);
    return simulated_split_buffer_type();
}
} // namespace

// Converted to void* so that it can be placed in a configuration's `procs`, from which reg_proc
// hands it out by name.
void* simulated_split_procedure() { return reinterpret_cast<void*>(split_procedure); }

// Simulated devices share dev_name as their name function, so its address identifies them. A null
// device gives false.
bool is_simulated_device(ggml_backend_dev_t device) {
    return device != nullptr && device->iface.get_name == dev_name;
}

void set_simulated_memory(ggml_backend_dev_t device, size_t free_bytes, size_t total_bytes) {
    SimDevice* dev = of(device);
    // Both figures change under one lock, so dev_memory cannot pair a new free amount with an old
    // total.
    std::lock_guard<std::mutex> lock(dev->memory_mutex);
    dev->config.memory_free  = free_bytes;
    dev->config.memory_total = total_bytes;
}

size_t simulated_allocated_bytes(ggml_backend_dev_t device) { return of(device)->allocated; }

uint64_t simulated_graph_computes(ggml_backend_dev_t device) { return of(device)->computes; }

void set_simulated_threads(ggml_backend_t backend, int n_threads) {
    // The CPU call needs a CPU back-end, hence the inner one is passed; `backend` itself must be
    // simulated.
    ggml_backend_cpu_set_n_threads(static_cast<SimBackend*>(backend->context)->cpu, n_threads);
}

void set_simulated_compute_status(ggml_backend_dev_t device, enum ggml_status status) {
    of(device)->compute_status = status;
}

// Takes effect on asynchronous devices only, as the others have no synchronize function. It stays
// on until set to false.
void set_simulated_synchronize_failure(ggml_backend_dev_t device, bool fail) { of(device)->fail_synchronize = fail; }

void set_simulated_allocation_failure(ggml_backend_dev_t device, std::function<bool(size_t bytes)> fail) {
    SimDevice* dev = of(device);
    std::lock_guard<std::mutex> lock(dev->fail_allocation_mutex);
    dev->fail_allocation = std::move(fail);
}

void set_simulated_allocations_left(ggml_backend_dev_t device, int allowed) {
    if (allowed < 0) {
        set_simulated_allocation_failure(device, {});
        return;
    }
    // Shared because std::function must be copyable and an atomic is not; copies of the predicate
    // thus use one counter.
    auto left = std::make_shared<std::atomic<int>>(allowed);
    // fetch_sub returns the value before subtracting. With 2 allowed, the calls see 2 and 1 and
    // pass, then 0, -1 and so on and fail, until the predicate is replaced. With 0 allowed the
    // first request already fails.
    set_simulated_allocation_failure(device, [left](size_t) { return left->fetch_sub(1) <= 0; });
}

} // namespace vx_test
