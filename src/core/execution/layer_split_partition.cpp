/*
 * Spreads the weights and nodes of a graph that is already cut into segments over several
 * back-ends, in segment order. Each distinct weight is charged to the first segment that uses it,
 * then a greedy walk fills one back-end after another and moves only forward through the list. The
 * placement map carries decisions between calls: weights found there keep their back-end, and once
 * all of them are there the walk just replays it. The resulting assignment feeds the logging
 * function. Block numbers are parsed from dotted tensor names separately, without touching any of
 * this state.
 */
#include "core/execution/layer_split_partition.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <unordered_set>

#include "core/log.h"

namespace vx {
namespace {

// Budget of a device that reports no free memory and has no limit.
constexpr uint64_t kUnlimitedBudget = (uint64_t(1) << 61) - 1;
// Kept free on every device for compute buffers and everything else.
constexpr uint64_t kDeviceReserveBytes = uint64_t(2) << 30;
// Divisor for sizes in the log messages, so their "MB" means 2^20 bytes.
constexpr double kPartitionMiB                  = 1024.0 * 1024.0;

// The back-end a segment of `bytes` goes to when `used` bytes already sit on
// `current`: it stays while it fits (the last back-end takes whatever is
// left); otherwise the first back-end before the last whose cap can hold the
// segment, else the last one.
size_t fill_backend(size_t current, uint64_t used, uint64_t bytes, const std::vector<uint64_t>& caps) {
    // The caps must not be empty, or this subtraction wraps around; the partition function asserts
    // at least one back-end.
    const size_t last = caps.size() - 1;
    if (current == last || used + bytes <= caps[current]) {
        return current;
    }
    // A new back-end starts empty, so the segment alone is compared with its cap. With caps {10,
    // 4, 20}, 8 used on back-end 0 and a segment of 5, 13 exceeds 10, back-end 1 is too small, and
    // the result is 2. Back-ends passed over are not tried again, because the search starts after
    // the current one.
    for (size_t k = current + 1; k < last; ++k) {
        if (caps[k] >= bytes) {
            return k;
        }
    }
    // This can be returned although the segment does not fit, so callers must check the size
    // themselves.
    return last;
}

// Whether the segments, walked in order, fit the caps under the fill rule.
bool greedy_fill_fits(const std::vector<uint64_t>& segment_bytes, const std::vector<uint64_t>& caps) {
    size_t current = 0;
    uint64_t used  = 0;
    for (uint64_t bytes : segment_bytes) {
        // A segment that brings no new weights must not cause a move to another back-end.
        if (bytes < 1) {
            continue;
        }
        const size_t next = fill_backend(current, used, bytes, caps);
        if (next != current) {
            current = next;
            used    = 0;
        }
        // Only the last back-end can fail here, since any other is returned by the fill rule only
        // when the segment fits.
        if (used + bytes > caps[current]) {
            return false;
        }
        used += bytes;
    }
    return true;
}

// Multiplies each budget by the scale and rounds down. Large integers lose precision as doubles,
// so a result that reaches the budget is replaced by the exact budget; a scale of 1.0 therefore
// returns the budgets unchanged.
std::vector<uint64_t> scaled_caps(const std::vector<uint64_t>& budgets, double scale) {
    std::vector<uint64_t> caps(budgets.size());
    for (size_t i = 0; i < budgets.size(); ++i) {
        const double cap = std::trunc(scale * static_cast<double>(budgets[i]));
        caps[i]          = cap >= static_cast<double>(budgets[i]) ? budgets[i] : static_cast<uint64_t>(cap);
    }
    return caps;
}

// Bytes of weights a device may take before user limits apply. With 8 GiB free the result is 6
// GiB; with 2 GiB or less it is 0, which means no room, unlike a reported 0, which means unknown.
uint64_t device_budget(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return kUnlimitedBudget;
    }
    size_t free_bytes  = 0;
    size_t total_bytes = 0;
    ggml_backend_dev_memory(device, &free_bytes, &total_bytes);
    if (free_bytes == 0) {
        return kUnlimitedBudget; // the device does not know
    }
    return free_bytes > kDeviceReserveBytes ? uint64_t(free_bytes) - kDeviceReserveBytes : 0;
}

// Stops a keyword from matching the tail of a longer one: "blocks." is not a component start
// inside "double_blocks.".
bool is_component_start(const std::string& name, size_t pos) { return pos == 0 || name[pos - 1] == '.'; }

// Position of the first occurrence of `text` that starts a dotted component.
size_t find_component(const std::string& name, const char* text) {
    for (size_t pos = name.find(text); pos != std::string::npos; pos = name.find(text, pos + 1)) {
        if (is_component_start(name, pos)) {
            return pos;
        }
    }
    return std::string::npos;
}

} // namespace

bool partition_graph_cut_layer_split(const char* label,
                                     ggml_cgraph* gf,
                                     const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<uint64_t>& backend_limits,
                                     uint64_t primary_limit_bytes,
                                     std::unordered_map<ggml_tensor*, ggml_backend_t>& placement,
                                     const std::function<ggml_tensor*(ggml_tensor*)>& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(assignment_out != nullptr);
    GGML_ASSERT(canonical_param_tensor != nullptr);
    GGML_ASSERT(!split_backends.empty());
    if (label == nullptr) {
        label = "";
    }

    const size_t backend_count = split_backends.size();
    const size_t segment_count = plan.segments.size();

    // Built locally and moved to the caller only at the end, so a false return leaves the previous
    // assignment_out as it was.
    GraphCutLayerSplitAssignment result;
    result.tensors.resize(backend_count);
    result.bytes.assign(backend_count, 0);
    // An empty range is encoded as first = segment_count and end = 0, so the min and max updates
    // below work from the first weight on.
    result.first_segment.assign(backend_count, segment_count);
    result.end_segment.assign(backend_count, 0);
    result.segment_count = segment_count;
    result.changed       = false;

    // Every weight belongs to the first segment that uses it.
    std::vector<std::vector<ggml_tensor*>> segment_weights(segment_count);
    std::vector<uint64_t> segment_bytes(segment_count, 0);
    std::unordered_set<ggml_tensor*> seen;
    uint64_t total_bytes = 0;
    for (size_t s = 0; s < segment_count; ++s) {
        for (ggml_tensor* tensor : ggml_graph_cut::param_tensors(gf, plan.segments[s])) {
            // Weights are counted and placed by their canonical tensor, so several graph tensors
            // that resolve to the same one are charged once. A null result drops the tensor from
            // the split.
            ggml_tensor* weight = canonical_param_tensor(tensor);
            if (weight == nullptr || !seen.insert(weight).second) {
                continue;
            }
            segment_weights[s].push_back(weight);
            segment_bytes[s] += ggml_nbytes(weight);
        }
        total_bytes += segment_bytes[s];
    }
    if (segment_count == 0 || total_bytes < 1) {
        LOG_ERROR("%s graph-cut layer split found no graph params to assign", label);
        return false;
    }

    std::vector<uint64_t> budgets(backend_count);
    for (size_t k = 0; k < backend_count; ++k) {
        budgets[k] = device_budget(split_backends[k]);
        uint64_t limit = 0;
        if (k == 0) {
            // The primary limit applies to back-end 0 only when no per-back-end list is given. A
            // limit of 0 means none, and a limit can lower a budget but never raise it.
            limit = backend_limits.empty() ? primary_limit_bytes : backend_limits[0];
        } else if (k < backend_limits.size()) {
            limit = backend_limits[k];
        }
        if (limit != 0 && limit < budgets[k]) {
            budgets[k] = limit;
        }
    }

    // Pinned: every weight already has a device, so the placement repeats.
    bool pinned = true;
    for (ggml_tensor* weight : seen) {
        if (placement.find(weight) == placement.end()) {
            pinned = false;
            break;
        }
    }

    // Greedy fill, with the caps scaled down as far as the segments still fit
    // when every budget is finite, so each device gets the same share of its
    // budget instead of the first one filling up.
    std::vector<uint64_t> caps = budgets;
    if (!pinned) {
        bool any_unlimited = false;
        for (uint64_t budget : budgets) {
            any_unlimited = any_unlimited || budget == kUnlimitedBudget;
        }
        // If the segments do not fit even the full budgets, the caps stay unscaled and the walk
        // below reports the segment that fails.
        if (!any_unlimited && greedy_fill_fits(segment_bytes, budgets)) {
            // Bisection in which high is always a scale that was tested and fits, starting from
            // the full budgets just checked. With two budgets of 100 and four segments of 30, full
            // caps would place three segments and then one; the search settles near 0.6, giving
            // caps of 60 and two segments on each.
            double low  = 0.0;
            double high = 1.0;
            for (int step = 0; step < 32; ++step) {
                const double mid = (high + low) / 2.0;
                if (greedy_fill_fits(segment_bytes, scaled_caps(budgets, mid))) {
                    high = mid;
                } else {
                    low = mid;
                }
            }
            caps = scaled_caps(budgets, high);
        }
    }

    // Records where each segment's nodes will run; filled during the weight walk and read when the
    // nodes are mapped.
    std::vector<size_t> segment_backend(segment_count, 0);
    size_t current = 0;
    uint64_t used  = 0;
    for (size_t s = 0; s < segment_count; ++s) {
        const uint64_t bytes = segment_bytes[s];
        if (!pinned && bytes >= 1) {
            const size_t next = fill_backend(current, used, bytes, caps);
            if (next != current) {
                current = next;
                used    = 0;
            }
            // Checked against the real budget, not the scaled cap, because the fill rule does not
            // check the last back-end. The size logged is the running total on that back-end
            // including this segment.
            if (used + bytes > budgets[current]) {
                LOG_ERROR("%s graph-cut layer split: segment %zu needs %.1f MB on %s, but only %.1f MB is available "
                          "under current VRAM limits",
                          label, s, static_cast<double>(used + bytes) / kPartitionMiB,
                          layer_split_backend_device_display_name(split_backends[current]).c_str(),
                          static_cast<double>(budgets[current]) / kPartitionMiB);
                return false;
            }
        }
        for (ggml_tensor* weight : segment_weights[s]) {
            ggml_backend_t backend = nullptr;
            auto it                = placement.find(weight);
            if (it != placement.end()) {
                backend = it->second;
            } else {
                backend = split_backends[current];
                placement.emplace(weight, backend);
                result.changed = true;
            }
            // Translates the back-end into its index in the split list. A placement kept from an
            // earlier call may name a back-end that is not in this list, and that ends the
            // partition with an error.
            size_t j = 0;
            while (j < backend_count && split_backends[j] != backend) {
                ++j;
            }
            if (j == backend_count) {
                LOG_ERROR("%s graph-cut layer split tensor '%s' is assigned to an unavailable backend", label,
                          ggml_get_name(weight));
                return false;
            }
            result.first_segment[j] = std::min<uint64_t>(result.first_segment[j], s);
            result.end_segment[j]   = std::max<uint64_t>(result.end_segment[j], s + 1);
            result.tensors[j].push_back(weight);
            result.bytes[j] += ggml_nbytes(weight);
            // In a replay the fill rule is not run, so the segment follows its weights; if they
            // sit on different back-ends, the last one visited decides.
            if (pinned) {
                current = j;
            }
        }
        // A segment without weights of its own stays on the back-end of the segment before it, or
        // on back-end 0 at the start.
        segment_backend[s] = current;
        used += bytes;
    }

    const int node_count = ggml_graph_n_nodes(gf);
    for (size_t s = 0; s < segment_count; ++s) {
        ggml_backend_t backend = split_backends[segment_backend[s]];
        for (const std::vector<int32_t>* indices : {&plan.segments[s].nodes, &plan.segments[s].outputs}) {
            for (int32_t index : *indices) {
                // Indices outside the graph are skipped, not treated as errors.
                if (index < 0 || index >= node_count) {
                    continue;
                }
                ggml_tensor* node = ggml_graph_node(gf, index);
                if (node != nullptr) {
                    result.node_backends.emplace(node, backend); // the first segment wins
                }
            }
        }
    }

    *assignment_out = std::move(result);
    return true;
}

void log_graph_cut_layer_split_assignment(const char* label,
                                          const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& assignment) {
    if (label == nullptr) {
        label = "";
    }
    // A replayed placement is logged at the verbose level, so repeated calls do not fill the
    // normal log.
    const vx_log_level_t level = assignment.changed ? VX_LOG_INFO : VX_LOG_VERBOSE;
    for (size_t i = 0; i < split_backends.size(); ++i) {
        // Back-ends without weights are left out, and the size checks allow an assignment built
        // for fewer back-ends than the list holds.
        if (i >= assignment.tensors.size() || assignment.tensors[i].empty() || i >= assignment.bytes.size() ||
            i >= assignment.first_segment.size() || i >= assignment.end_segment.size()) {
            continue;
        }
        const uint64_t first =
            assignment.first_segment[i] == assignment.segment_count ? 0 : assignment.first_segment[i];
        log_printf(level, __FILE__, __LINE__, "%s graph-cut layer split: %s <- segments [%zu, %zu), %zu tensors, %.1f MB",
                   label, layer_split_backend_device_display_name(split_backends[i]).c_str(), size_t(first),
                   size_t(assignment.end_segment[i]), assignment.tensors[i].size(),
                   static_cast<double>(assignment.bytes[i]) / kPartitionMiB);
    }
}

// Prefers the device name and falls back to the back-end's own name. The null check matters
// because a std::string must not be built from a null pointer.
std::string layer_split_backend_device_display_name(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    const char* name          = device != nullptr ? ggml_backend_dev_name(device) : ggml_backend_name(backend);
    return name != nullptr ? name : "unknown";
}

// Returns the number after the block keyword, or -1 if there is none: "model.double_blocks.12.img"
// gives 12. Numbers are not unique across keywords, as "double_blocks.0" and "single_blocks.0"
// both give 0.
int layer_split_tensor_block_index(const std::string& name) {
    static const char* const kUnetPrefixes[] = {"input_blocks.", "output_blocks.", "middle_block.",
                                                "down_blocks.",  "up_blocks.",     "mid_block."};
    static const char* const kBlockKeywords[] = {"transformer_blocks.", "joint_blocks.", "double_blocks.",
                                                 "single_blocks.",      "blocks.",       "block.",
                                                 "layers."};
    // These names are rejected before the keyword search, since they can contain a keyword deeper
    // down: "input_blocks.4.1.transformer_blocks.0" gives -1, not 0.
    for (const char* prefix : kUnetPrefixes) {
        if (find_component(name, prefix) != std::string::npos) {
            return -1;
        }
    }
    // The order decides when a name holds several keywords: "blocks.3.layers.1" gives 3. Only the
    // first occurrence of each keyword is tried; if no valid number follows it, the search goes on
    // with the next keyword.
    for (const char* keyword : kBlockKeywords) {
        const size_t pos = find_component(name, keyword);
        if (pos == std::string::npos) {
            continue;
        }
        size_t p        = pos + std::char_traits<char>::length(keyword);
        const size_t p0 = p;
        long long value = 0;
        bool too_large  = false;
        for (; p < name.size() && name[p] >= '0' && name[p] <= '9'; ++p) {
            value     = value * 10 + (name[p] - '0');
            too_large = too_large || value > INT_MAX;
            if (too_large) {
                value = INT_MAX; // keeps the accumulator bounded
            }
        }
        // Needs at least one digit and a complete component, so "blocks.3a" is refused. 2147483647
        // is still accepted where int has 32 bits, while 2147483648 is too large.
        if (p > p0 && !too_large && (p == name.size() || name[p] == '.')) {
            return static_cast<int>(value);
        }
    }
    return -1;
}

} // namespace vx
