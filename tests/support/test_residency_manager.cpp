/*
 * Keeps a bookkeeping-only model of where weights live: eviction, pinning and prefetching change
 * residence marks, pin counts and stamps, and no tensor data is moved. Tests register parameters,
 * group them into blocks and set capacities; the code under test then calls the manager's
 * operations, which are logged and work on that shared state. Capacity checks sum the marks and
 * the bytes reported by owners, and eviction turns marks back to host until a request fits. A
 * prefetch is prepared, submitted and activated per owner, or dropped. Tensors passed in may be
 * views, which most operations first resolve to the registered parameter.
 */
#include "support/test_residency_manager.h"

#include <algorithm>

#include "core/graph/ggml_extend_backend.h"

namespace vx_test {

namespace {

// Also the result of a sum that would overflow, so an oversized request stays huge instead of
// wrapping round to a small number that seems to fit.
constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

uint64_t add_saturating(uint64_t a, uint64_t b) {
    // Compares before adding, since the sum itself could wrap. With b = 1, a = kLargest exceeds
    // kLargest - 1 and is clamped, while a = kLargest - 1 is added normally and gives exactly
    // kLargest.
    return a > kLargest - b ? kLargest : a + b;
}

// The owner's address serves as its number, so a request matches the bytes reported through
// update_runtime_residency only when the reporter used the same value.
uint64_t owner_id(const DeviceMemoryRequest& request) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request.owner));
}

std::string backend_name(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_name(backend) : "null";
}

std::string request_summary(const DeviceMemoryRequest& request) {
    return "backend=" + backend_name(request.backend) + " required=" + std::to_string(request.required_bytes) +
           " resident=" + std::to_string(request.resident_bytes) + " budget=" + std::to_string(request.budget_bytes);
}

} // namespace

// Null and unnamed tensors both appear as "?", so the positions in the list are kept: tensors a,
// null and b give "[a,?,b]".
std::string TestResidencyManager::names(const std::vector<ggml_tensor*>& tensors) {
    std::string text = "[";
    for (size_t i = 0; i < tensors.size(); ++i) {
        // The empty string for a null tensor keeps the name[0] test below valid.
        const char* name = tensors[i] != nullptr ? ggml_get_name(tensors[i]) : "";
        text += (i > 0 ? "," : "") + std::string(name[0] != '\0' ? name : "?");
    }
    return text + "]";
}

// Const because the inspecting operations log as well; calls_ therefore has to be modifiable from
// const methods.
void TestResidencyManager::log(const std::string& op, uint64_t owner, const std::string& args) const {
    calls_.push_back({op, owner, args});
}

std::vector<std::string> TestResidencyManager::call_names() const {
    std::vector<std::string> out;
    for (const Call& call : calls_) {
        out.push_back(call.op);
    }
    return out;
}

size_t TestResidencyManager::call_count(const std::string& op) const {
    return static_cast<size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.op == op; }));
}

std::vector<std::string> TestResidencyManager::call_args(const std::string& op) const {
    std::vector<std::string> out;
    for (const Call& call : calls_) {
        if (call.op == op) {
            out.push_back(call.args);
        }
    }
    return out;
}

// ---- set-up and reading ------------------------------------------------------------------

void TestResidencyManager::register_param(ggml_tensor* tensor, ggml_backend_t compute_backend, bool resident) {
    // A tensor's first registration gives it a block of its own, not deferred. Registering it
    // again changes only backend and residence: its block, pins and last use stay, and it is not
    // listed twice in order_, which would count its bytes twice.
    if (params_.count(tensor) == 0) {
        order_.push_back(tensor);
        blocks_.push_back({{tensor}, false});
        params_[tensor].block = blocks_.size() - 1;
    }
    ParamState& s = params_[tensor];
    s.backend     = compute_backend;
    s.residence   = resident ? Residence::resident : Residence::host;
}

// Moves the tensors out of their present blocks into a new one at the end of the list. Each
// parameter thus stays in exactly one block, and unregistered tensors are skipped, so every block
// member has an entry in params_.
void TestResidencyManager::set_block(const std::vector<ggml_tensor*>& tensors, bool deferred) {
    blocks_.push_back({{}, deferred});
    const size_t index = blocks_.size() - 1;
    for (ggml_tensor* t : tensors) {
        ParamState* s = state(t);
        if (s == nullptr) {
            continue;
        }
        // The old block may become empty but is not erased, because the other parameters hold
        // indices into blocks_ that would shift. Eviction listing passes over empty blocks.
        auto& old = blocks_[s->block].tensors;
        old.erase(std::remove(old.begin(), old.end(), t), old.end());
        s->block = index;
        blocks_[index].tensors.push_back(t);
    }
}

void TestResidencyManager::set_device_capacity(ggml_backend_t backend, uint64_t bytes) {
    capacity_[backend] = bytes;
}

// Looks up the exact pointer without following views; null means that the tensor is not
// registered. Callers that accept views pass it the result of resolve_param_tensor.
const TestResidencyManager::ParamState* TestResidencyManager::state(const ggml_tensor* tensor) const {
    auto it = params_.find(tensor);
    return it == params_.end() ? nullptr : &it->second;
}

TestResidencyManager::ParamState* TestResidencyManager::state(const ggml_tensor* tensor) {
    auto it = params_.find(tensor);
    return it == params_.end() ? nullptr : &it->second;
}

TestResidencyManager::Residence TestResidencyManager::residence(const ggml_tensor* tensor) const {
    const ParamState* s = state(tensor);
    return s != nullptr ? s->residence : Residence::host;
}

int TestResidencyManager::pins(const ggml_tensor* tensor) const {
    const ParamState* s = state(tensor);
    return s != nullptr ? s->pins : 0;
}

ggml_backend_t TestResidencyManager::compute_backend(const ggml_tensor* tensor) const {
    const ParamState* s = state(tensor);
    return s != nullptr ? s->backend : nullptr;
}

uint64_t TestResidencyManager::owner_bytes(uint64_t owner, ggml_backend_t backend) const {
    auto it = owner_bytes_.find(owner);
    if (it == owner_bytes_.end()) {
        return 0;
    }
    auto jt = it->second.find(backend);
    return jt == it->second.end() ? 0 : jt->second;
}

// Counts prefetched weights as well as resident ones, since anything not on the host takes up
// device space. A prefetch therefore reduces the room that later capacity checks find.
uint64_t TestResidencyManager::resident_weight_bytes(ggml_backend_t backend) const {
    uint64_t total = 0;
    for (ggml_tensor* t : order_) {
        const ParamState& s = params_.at(t);
        if (s.backend == backend && s.residence != Residence::host) {
            total = add_saturating(total, ggml_nbytes(t));
        }
    }
    return total;
}

// Leaves out the asking owner, whose own bytes arrive in the request as resident_bytes and would
// otherwise be counted twice against the budget.
uint64_t TestResidencyManager::other_owner_bytes(uint64_t owner, ggml_backend_t backend) const {
    uint64_t total = 0;
    for (const auto& [id, per_backend] : owner_bytes_) {
        auto it = per_backend.find(backend);
        if (id != owner && it != per_backend.end()) {
            total = add_saturating(total, it->second);
        }
    }
    return total;
}

std::vector<ggml_tensor*> TestResidencyManager::prefetched(uint64_t owner) const {
    auto it = prefetches_.find(owner);
    return it == prefetches_.end() ? std::vector<ggml_tensor*>{} : it->second.tensors;
}

bool TestResidencyManager::prefetch_submitted(uint64_t owner) const {
    auto it = prefetches_.find(owner);
    return it != prefetches_.end() && it->second.submitted;
}

// ---- owners ------------------------------------------------------------------------------

void TestResidencyManager::register_runtime_owner(uint64_t owner) {
    log("register_runtime_owner", owner, "");
    owners_.insert(owner);
}

// Forgets the owner's bytes on all backends at once. Its prefetch is not touched here;
// clear_prefetched_params ends that.
void TestResidencyManager::remove_runtime_owner(uint64_t owner) {
    log("remove_runtime_owner", owner, "");
    owners_.erase(owner);
    owner_bytes_.erase(owner);
}

void TestResidencyManager::update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) {
    log("update_runtime_residency", owner, "backend=" + backend_name(backend) + " bytes=" + std::to_string(bytes));
    // The new figure replaces the previous one for this owner and backend, it is not added to it.
    // Owner 0 is logged but holds no bytes, so it never weighs on the requests of others.
    if (owner != 0) {
        owner_bytes_[owner][backend] = bytes;
    }
}

// ---- capacity ------------------------------------------------------------------------------

ComputeBackendCapacity TestResidencyManager::inspect_compute_backend_capacity(
    const DeviceMemoryRequest& request, const std::vector<ggml_tensor*>& tensors, bool verbose) const {
    log("inspect_compute_backend_capacity", owner_id(request),
        request_summary(request) + " tensors=" + names(tensors) + (verbose ? " verbose" : ""));
    ComputeBackendCapacity record;
    if (request.backend == nullptr) {
        // The default record is the answer for a request without a backend, and again below for a
        // tensor that resolves to no parameter; valid is set only after both checks have passed.
        return record;
    }
    uint64_t weights = 0;
    std::set<const ggml_tensor*> counted;
    for (ggml_tensor* t : tensors) {
        const ggml_tensor* canonical = resolve_param_tensor(t);
        if (canonical == nullptr) {
            return ComputeBackendCapacity{};
        }
        const ParamState& s = params_.at(canonical);
        // Only weights that still have to be brought to this backend need new room. Those already
        // resident or prefetched are part of the used bytes below, and two views of one parameter
        // count once through the set.
        if (s.backend == request.backend && s.residence == Residence::host && counted.insert(canonical).second) {
            weights = add_saturating(weights, ggml_nbytes(canonical));
        }
    }
    // The device side adds the safety margin, the budget side the bytes the owner already holds.
    // With 100 bytes of weights, 50 required, a margin of 10 and 30 resident, the device needs 160
    // bytes and the budget 180.
    record.valid                 = true;
    record.required_device_bytes =
        add_saturating(add_saturating(weights, request.required_bytes), safety_margin_bytes);
    record.required_budget_bytes =
        add_saturating(add_saturating(weights, request.required_bytes), request.resident_bytes);

    const uint64_t used = add_saturating(resident_weight_bytes(request.backend),
                                         other_owner_bytes(owner_id(request), request.backend));
    // A backend without a set capacity leaves the record's default for available device bytes.
    // With a capacity of 500 and 200 used, 300 are available; the comparison avoids unsigned
    // wrap-round when more is used than the capacity.
    auto cap = capacity_.find(request.backend);
    if (cap != capacity_.end()) {
        record.available_device_bytes = cap->second > used ? cap->second - used : 0;
    }
    // A budget of 0 means that none applies, and the record's defaults stay. Use equal to the
    // budget leaves 0 bytes without setting over_budget; only use beyond it sets the flag.
    if (request.budget_bytes != 0) {
        if (used > request.budget_bytes) {
            record.available_budget_bytes = 0;
            record.over_budget            = true;
        } else {
            record.available_budget_bytes = request.budget_bytes - used;
        }
    }
    return record;
}

bool TestResidencyManager::fits_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                         const std::vector<ggml_tensor*>& tensors) const {
    log("fits_compute_backend_capacity", owner_id(request), request_summary(request) + " tensors=" + names(tensors));
    // The mark is taken after this call's own entry, so cutting the log back removes just the
    // nested inspection and the test sees one entry for one call.
    const size_t mark = calls_.size();
    const bool fits   = inspect_compute_backend_capacity(request, tensors, false).fits();
    calls_.resize(mark);
    return fits;
}

bool TestResidencyManager::ensure_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                           const std::vector<ggml_tensor*>& tensors,
                                                           const std::vector<std::vector<ggml_tensor*>>& segments,
                                                           const std::vector<ggml_tensor*>& protected_tensors) {
    std::string order = "[";
    for (size_t i = 0; i < segments.size(); ++i) {
        order += (i > 0 ? "," : "") + names(segments[i]);
    }
    log("ensure_compute_backend_capacity", owner_id(request),
        request_summary(request) + " tensors=" + names(tensors) + " segments=" + order +
            "] protected=" + names(protected_tensors));
    // The handler replaces the eviction below entirely. Calls it makes on the manager stay in the
    // log, as the log is cut back only on the other path.
    if (ensure_capacity_handler) {
        return ensure_capacity_handler(request, tensors, segments, protected_tensors);
    }

    // Without a handler: evict in listing order until the request fits; the
    // calls made on the way are not logged.
    const size_t mark = calls_.size();
    auto fits         = [&] { return inspect_compute_backend_capacity(request, tensors, false).fits(); };
    bool ok           = fits();
    if (!ok) {
        std::vector<ggml_tensor*> protect = protected_tensors;
        // The request's own tensors are protected too: evicting one would free its bytes but add
        // them to the weights still to be loaded.
        protect.insert(protect.end(), tensors.begin(), tensors.end());
        // The list is made once, before the first eviction, and the fit is measured again after
        // each block that really moved something. If three blocks are listed and the second makes
        // the request fit, the third stays resident.
        for (const WeightResidencyBlock& block : evictable_compute_backend_blocks(request.backend, protect)) {
            if (evict_compute_backend_block(block) && fits()) {
                ok = true;
                break;
            }
        }
    }
    // Only the log is rolled back. Evictions stay in effect, even when all of them together were
    // not enough and the answer is false.
    calls_.resize(mark);
    return ok;
}

// ---- placement and pins --------------------------------------------------------------------

bool TestResidencyManager::assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) {
    log("assign_compute_backend", 0, names(tensors) + " -> " + backend_name(backend));
    if (fail_assign) {
        return false;
    }
    std::vector<ParamState*> states;
    // Every tensor is resolved before any state changes, so one unknown tensor makes the call fail
    // with all placements as they were.
    if (!resolve_all(tensors, &states)) {
        return false;
    }
    for (ParamState* s : states) {
        // A resident copy belongs to the old backend, so after a change the weight counts as being
        // on the host until it is prepared again. Assigning the same backend again keeps it
        // resident.
        if (s->backend != backend && s->residence == Residence::resident) {
            s->residence = Residence::host;
        }
        s->backend = backend;
    }
    return true;
}

// Stops at the first tensor that resolves to no parameter; the output may then hold a partial
// list, which the callers discard. A parameter listed twice appears twice in the output.
bool TestResidencyManager::resolve_all(const std::vector<ggml_tensor*>& tensors, std::vector<ParamState*>* states) {
    for (ggml_tensor* t : tensors) {
        ParamState* s = state(resolve_param_tensor(t));
        if (s == nullptr) {
            return false;
        }
        states->push_back(s);
    }
    return true;
}

// Walks from a view along view_src to the first registered tensor, the starting tensor included. A
// null tensor or a chain without a registered one gives null.
ggml_tensor* TestResidencyManager::resolve_param_tensor(const ggml_tensor* tensor) const {
    for (const ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        if (params_.count(t) != 0) {
            return const_cast<ggml_tensor*>(t);
        }
    }
    return nullptr;
}

bool TestResidencyManager::prepare_params(const std::vector<ggml_tensor*>& tensors) {
    log("prepare_params", 0, names(tensors));
    if (fail_prepare_params) {
        return false;
    }
    std::vector<ParamState*> states;
    if (!resolve_all(tensors, &states)) {
        return false;
    }
    // Each listed tensor adds a pin, so a parameter named twice, or through two views, gets two
    // pins and needs two releases. The growing stamp makes weights prepared later look more
    // recently used.
    for (ParamState* s : states) {
        s->residence = Residence::resident;
        s->pins += 1;
        s->last_use = ++use_stamp_;
    }
    return true;
}

void TestResidencyManager::release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) {
    log("release_compute_backend_params", 0, names(tensors));
    for (ggml_tensor* t : tensors) {
        ParamState* s = state(resolve_param_tensor(t));
        // Releasing only lowers the pin count, never below zero, and leaves the weight resident; a
        // separate eviction sends it to the host. Unknown tensors are ignored.
        if (s != nullptr && s->pins > 0) {
            s->pins -= 1;
        }
    }
}

void TestResidencyManager::evict_compute_backend_params(const std::vector<ggml_tensor*>& tensors) {
    log("evict_compute_backend_params", 0, names(tensors));
    for (ggml_tensor* t : tensors) {
        ParamState* s = state(resolve_param_tensor(t));
        // Pinned weights are passed over silently, and so are prefetched ones, which return to the
        // host when their owner's prefetch is dropped.
        if (s != nullptr && s->pins == 0 && s->residence == Residence::resident) {
            s->residence = Residence::host;
        }
    }
}

// Returns whether the missing weights could be prefetched together, and their size. Two weights of
// 100 bytes, one for a GPU and one for the CPU, give false and 200; if nothing is missing, the
// answer is async_prefetch and 0.
std::pair<bool, uint64_t> TestResidencyManager::inspect_compute_backend_params(
    const std::vector<ggml_tensor*>& tensors) const {
    log("inspect_compute_backend_params", 0, names(tensors));
    uint64_t bytes         = 0;
    ggml_backend_t target  = nullptr;
    bool one_device_target = true;
    std::set<const ggml_tensor*> counted;
    for (ggml_tensor* t : tensors) {
        const ggml_tensor* canonical = resolve_param_tensor(t);
        if (canonical == nullptr || !counted.insert(canonical).second) {
            continue;
        }
        const ParamState& s = params_.at(canonical);
        // Prefetched weights still count as missing here, because only resident ones are left out.
        // Weights without an assigned backend have no target and add nothing.
        if (s.residence == Residence::resident || s.backend == nullptr) {
            continue;
        }
        bytes = add_saturating(bytes, ggml_nbytes(canonical));
        if (target == nullptr) {
            target = s.backend;
        }
        one_device_target = one_device_target && s.backend == target && !vx_backend_is_cpu(s.backend);
    }
    return {async_prefetch && one_device_target, bytes};
}

// ---- eviction ------------------------------------------------------------------------------

bool TestResidencyManager::block_evictable(const Block& block, ggml_backend_t backend,
                                           const std::set<const ggml_tensor*>& protect) const {
    bool resident_here = false;
    for (ggml_tensor* t : block.tensors) {
        const ParamState& s = params_.at(t);
        if (s.pins > 0 || protect.count(t) != 0) {
            return false;
        }
        resident_here = resident_here || (s.backend == backend && s.residence == Residence::resident);
    }
    return resident_here;
}

std::vector<WeightResidencyBlock> TestResidencyManager::evictable_compute_backend_blocks(
    ggml_backend_t backend, const std::vector<ggml_tensor*>& protected_tensors) const {
    log("evictable_compute_backend_blocks", 0, backend_name(backend) + " protected=" + names(protected_tensors));
    std::set<const ggml_tensor*> protect;
    for (ggml_tensor* t : protected_tensors) {
        const ggml_tensor* canonical = resolve_param_tensor(t);
        // Protecting a view protects the parameter behind it, since blocks hold the registered
        // tensors and a comparison with the view's pointer would not match.
        protect.insert(canonical != nullptr ? canonical : t);
    }
    std::vector<WeightResidencyBlock> out;
    // The order is that of the blocks' creation, not of last use; callers that want the oldest
    // first have last_use to sort by.
    for (const Block& block : blocks_) {
        if (block.tensors.empty() || !block_evictable(block, backend, protect)) {
            continue;
        }
        WeightResidencyBlock entry;
        entry.backend  = backend;
        entry.tensors  = block.tensors;
        entry.deferred = block.deferred;
        for (ggml_tensor* t : block.tensors) {
            const ParamState& s = params_.at(t);
            // The entry lists all members, but its bytes and buffer come only from those resident
            // on this backend. The last use is the latest of any member, so one recently used
            // weight makes the whole block recent.
            if (s.backend == backend && s.residence == Residence::resident) {
                if (entry.buffer == nullptr) {
                    entry.buffer = t->buffer;
                }
                entry.bytes = add_saturating(entry.bytes, ggml_nbytes(t));
            }
            entry.last_use = std::max(entry.last_use, s.last_use);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

bool TestResidencyManager::evict_compute_backend_block(const WeightResidencyBlock& block) {
    log("evict_compute_backend_block", 0, names(block.tensors));
    // A full pass of checks comes first, so a refused block is left unchanged rather than half
    // evicted. It also lets the second pass use the state pointers without testing for null. Views
    // are not resolved here: an unregistered one causes refusal.
    for (ggml_tensor* t : block.tensors) {
        const ParamState* s = state(t);
        if (s == nullptr || s->pins > 0) {
            return false;
        }
    }
    bool evicted = false;
    for (ggml_tensor* t : block.tensors) {
        ParamState* s = state(t);
        if (s->backend == block.backend && s->residence == Residence::resident) {
            s->residence = Residence::host;
            evicted      = true;
        }
    }
    // False also when no member was resident on the block's backend, which tells the capacity loop
    // that no room was gained.
    return evicted;
}

// ---- prefetch ------------------------------------------------------------------------------

int TestResidencyManager::prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) {
    // The nested calls are logged as well: a successful prefetch leaves three entries, for this
    // call, the preparation and the submission.
    log("prefetch_params", owner, names(tensors));
    const int status = prepare_prefetch_params(owner, tensors);
    if (status == kPrefetchPrepared) {
        submit_prefetched_params(owner);
    }
    return status;
}

int TestResidencyManager::prepare_prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) {
    log("prepare_prefetch_params", owner, names(tensors));
    // Any other status set by the test is returned at once, before tensors or earlier prefetches
    // are touched.
    if (prefetch_status != kPrefetchPrepared) {
        return prefetch_status;
    }
    std::vector<ggml_tensor*> candidates;
    ggml_backend_t target = nullptr;
    for (ggml_tensor* t : tensors) {
        ggml_tensor* canonical = resolve_param_tensor(t);
        if (canonical == nullptr) {
            return kPrefetchFailed;
        }
        const ParamState& s = params_.at(canonical);
        // Resident weights need no transfer, and a parameter reached twice is taken once. The
        // linear search keeps the candidates in the caller's order, which prefetched() reports.
        if (s.residence == Residence::resident ||
            std::find(candidates.begin(), candidates.end(), canonical) != candidates.end()) {
            continue;
        }
        if (target != nullptr && s.backend != target) {
            // One prefetch serves a single backend. The candidates are not marked yet, so this
            // failure leaves the owner's earlier prefetch as it was.
            return kPrefetchFailed;
        }
        target = s.backend;
        candidates.push_back(canonical);
    }
    if (candidates.empty()) {
        return kPrefetchNothing;
    }
    // The owner's earlier prefetch has to go before the new marks are set: dropping it afterwards
    // would send weights that appear in both back to the host.
    drop_prefetch(owner);
    for (ggml_tensor* t : candidates) {
        params_.at(t).residence = Residence::prefetched;
    }
    prefetches_[owner] = {candidates, false};
    return kPrefetchPrepared;
}

void TestResidencyManager::submit_prefetched_params(uint64_t owner) {
    log("submit_prefetched_params", owner, "");
    auto it = prefetches_.find(owner);
    if (it != prefetches_.end()) {
        // Only records the submission for prefetch_submitted; residence stays prefetched until
        // activation.
        it->second.submitted = true;
    }
}

bool TestResidencyManager::activate_prefetched_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) {
    log("activate_prefetched_params", owner, names(tensors));
    std::vector<ggml_tensor*> needed;
    for (ggml_tensor* t : tensors) {
        ggml_tensor* canonical = resolve_param_tensor(t);
        // Gathers what is not resident yet, whether prefetched or still on the host. Tensors that
        // resolve to no parameter are ignored here, unlike in the preparation, where they mean
        // failure.
        if (canonical != nullptr && params_.at(canonical).residence != Residence::resident) {
            needed.push_back(canonical);
        }
    }
    // With everything already resident the prefetch has no further use, so it is dropped and the
    // call succeeds, even with fail_activate set.
    if (needed.empty()) {
        drop_prefetch(owner);
        return true;
    }
    auto it = prefetches_.find(owner);
    if (fail_activate || it == prefetches_.end()) {
        drop_prefetch(owner);
        return false;
    }
    for (ggml_tensor* t : needed) {
        const auto& block = it->second.tensors;
        // Each needed weight must be prefetched by this very owner. One that is missing fails the
        // whole activation, and the drop returns the other prefetched weights to the host. The
        // drop also erases the entry that block refers to, so the loop must end here.
        if (params_.at(t).residence != Residence::prefetched ||
            std::find(block.begin(), block.end(), t) == block.end()) {
            drop_prefetch(owner);
            return false;
        }
    }
    // The whole prefetch becomes resident, including weights this call did not ask for. No pins
    // are taken, so the weights can be evicted until prepare_params pins them.
    for (ggml_tensor* t : it->second.tensors) {
        ParamState& s = params_.at(t);
        if (s.residence == Residence::prefetched) {
            s.residence = Residence::resident;
            s.last_use  = ++use_stamp_;
        }
    }
    prefetches_.erase(it);
    return true;
}

void TestResidencyManager::clear_prefetched_params(uint64_t owner) {
    log("clear_prefetched_params", owner, "");
    drop_prefetch(owner);
}

void TestResidencyManager::drop_prefetch(uint64_t owner) {
    auto it = prefetches_.find(owner);
    if (it == prefetches_.end()) {
        return;
    }
    for (ggml_tensor* t : it->second.tensors) {
        ParamState& s = params_.at(t);
        // Weights that became resident in the meantime, for instance through prepare_params, keep
        // that state; only those still marked as prefetched go back to the host.
        if (s.residence == Residence::prefetched) {
            s.residence = Residence::host;
        }
    }
    prefetches_.erase(it);
}

} // namespace vx_test
