// Graphs built with the ggml_ext_ helpers in a hand-made GGMLRunnerContext
// and computed on a CPU back-end; reference arrays come from refs.bin
// (written by tests/fixtures/graph_helpers/generate.py).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/cpu/kernel_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace vx_test {

// The CPU back-end of the kernel tests, with the program's kernels registered.
inline ggml_backend_t helper_backend() {
    return kernel_backend();
}

// Reads a reference file: records of (u32 name length, name, u64 count,
// count f32 values). A missing or cut file gives what could be read.
inline std::map<std::string, std::vector<float>> read_reference_arrays(const char* path) {
    std::map<std::string, std::vector<float>> out;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return out;
    }
    uint32_t len = 0;
    while (std::fread(&len, 4, 1, f) == 1) {
        std::string name(len, '\0');
        uint64_t    count = 0;
        if (std::fread(name.data(), 1, len, f) != len || std::fread(&count, 8, 1, f) != 1) {
            break;
        }
        std::vector<float> values(count);
        if (std::fread(values.data(), 4, count, f) != count) {
            break;
        }
        out.emplace(name, std::move(values));
    }
    std::fclose(f);
    return out;
}

// One array of a reference file; a missing name fails the calling test.
inline const std::vector<float>& reference_array(const std::map<std::string, std::vector<float>>& arrays,
                                                 const std::string& name) {
    static const std::vector<float> empty;
    auto                            it = arrays.find(name);
    EXPECT_NE(it, arrays.end()) << "missing reference array " << name;
    return it == arrays.end() ? empty : it->second;
}

inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/graph_helpers/refs.bin");
    return reference_array(arrays, name);
}

// One graph build: the context, its build-in inputs, the inputs' host data.
class HelperGraph {
public:
    // `nodes` bounds the tensors of the build and the nodes of the graph.
    explicit HelperGraph(ggml_backend_t context_backend = nullptr, size_t nodes = 4096) : nodes_(nodes) {
        ctx_ = ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true});
        rc.ggml_ctx = ctx_;
        rc.backend  = context_backend;
        ggml_tensor* one = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1);
        ggml_set_name(one, VX_BUILD_IN_ONE);
        raw(one, std::vector<float>{1.0f});
        ggml_tensor* zero = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, 1);
        ggml_set_name(zero, VX_BUILD_IN_ZERO_INT);
        raw(zero, std::vector<int32_t>{0});
        // Host data a block registers while building is copied in before the run.
        rc.set_backend_tensor_data = [this](ggml_tensor* t, const void* data) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            raw(t, std::vector<uint8_t>(bytes, bytes + ggml_nbytes(t)));
        };
    }
    ~HelperGraph() {
        rc.convrot_cache.clear();
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    HelperGraph(const HelperGraph&)            = delete;
    HelperGraph& operator=(const HelperGraph&) = delete;

    GGMLRunnerContext rc;

    ggml_context* ctx() const { return ctx_; }

    // A tensor of the given type holding `values` converted from F32.
    ggml_tensor* input(ggml_type type, const std::vector<float>& values, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                       int64_t ne3 = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
        EXPECT_EQ(static_cast<int64_t>(values.size()), ggml_nelements(t));
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), values.data(), bytes.size());
        } else {
            ggml_get_type_traits(type)->from_float_ref(values.data(), bytes.data(), ggml_nelements(t));
        }
        raw(t, bytes);
        return t;
    }
    ggml_tensor* f32(const std::vector<float>& values, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return input(GGML_TYPE_F32, values, ne0, ne1, ne2, ne3);
    }
    template <typename T>
    ggml_tensor* typed(ggml_type type, const std::vector<T>& values, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                       int64_t ne3 = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
        EXPECT_EQ(values.size() * sizeof(T), ggml_nbytes(t));
        raw(t, values);
        return t;
    }

    // Builds the graph of `out`, allocates every tensor, computes and returns
    // `out` as F32 values in index order (views and F16 results included).
    std::vector<float> run(ggml_tensor* out) {
        graph_ = ggml_new_graph_custom(ctx_, nodes_, false);
        rc.graph = graph_;
        ggml_build_forward_expand(graph_, out);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, helper_backend());
        EXPECT_NE(buffer_, nullptr);
        for (auto& [t, bytes] : data_) {
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
        EXPECT_EQ(ggml_backend_graph_compute(helper_backend(), graph_), GGML_STATUS_SUCCESS);
        return read(out);
    }

    static std::vector<float> read(const ggml_tensor* t) {
        std::vector<float> out;
        out.reserve(ggml_nelements(t));
        const size_t      esize = ggml_type_size(t->type);
        std::vector<char> elem(esize);
        for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                        const size_t off = i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                        ggml_backend_tensor_get(t, elem.data(), off, esize);
                        float v = 0.0f;
                        if (t->type == GGML_TYPE_F32) {
                            std::memcpy(&v, elem.data(), 4);
                        } else if (t->type == GGML_TYPE_I32) {
                            int32_t iv;
                            std::memcpy(&iv, elem.data(), 4);
                            v = static_cast<float>(iv);
                        } else {
                            ggml_get_type_traits(t->type)->to_float(elem.data(), &v, 1);
                        }
                        out.push_back(v);
                    }
                }
            }
        }
        return out;
    }

    // Nodes of the computed graph whose operation is `op`.
    int count_ops(ggml_op op) const {
        int n = 0;
        for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
            n += ggml_graph_node(graph_, i)->op == op ? 1 : 0;
        }
        return n;
    }
    ggml_cgraph* graph() const { return graph_; }

private:
    template <typename T>
    void raw(ggml_tensor* t, const std::vector<T>& values) {
        std::vector<uint8_t> bytes(values.size() * sizeof(T));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        data_.emplace_back(t, std::move(bytes));
    }

    ggml_context*                                         ctx_    = nullptr;
    size_t                                                nodes_  = 4096;
    ggml_cgraph*                                          graph_  = nullptr;
    ggml_backend_buffer_t                                 buffer_ = nullptr;
    std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> data_;
};

// max |a - b| <= abs_tol + rel_tol * max |b|.
inline ::testing::AssertionResult near(const std::vector<float>& a, const std::vector<float>& b, double abs_tol,
                                       double rel_tol = 0.0) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    double peak = 0.0;
    for (float v : b) {
        peak = std::fmax(peak, std::fabs(double(v)));
    }
    const double tol = abs_tol + rel_tol * peak;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(std::fabs(double(a[i]) - double(b[i])) <= tol)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i] << " (tol " << tol
                                                 << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline std::vector<int64_t> extents(const ggml_tensor* t) {
    return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
}

} // namespace vx_test
