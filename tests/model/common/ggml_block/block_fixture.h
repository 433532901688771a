// Block trees initialised from a hand-written tensor catalogue, with their
// parameters in one CPU buffer, so that layers can be computed with the graph
// helpers' test graphs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "ggml-backend.h"
#include "model/common/ggml_block.h"

namespace vx_test {

inline TensorStorage storage(const std::string& name, ggml_type type, const std::vector<int64_t>& ne) {
    return TensorStorage(name, type, ne.data(), static_cast<int>(ne.size()), 0);
}

// Writes F32 values converted to the tensor's type.
inline void set_values(ggml_tensor* t, const std::vector<float>& values) {
    ASSERT_EQ(static_cast<int64_t>(values.size()), ggml_nelements(t)) << ggml_get_name(t);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else {
        ggml_get_type_traits(t->type)->from_float_ref(values.data(), bytes.data(), ggml_nelements(t));
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// The parameter context of one tree and the tensors it reported.
class BlockParams {
public:
    BlockParams() { ctx_ = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true}); }
    ~BlockParams() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    BlockParams(const BlockParams&)            = delete;
    BlockParams& operator=(const BlockParams&) = delete;

    TensorStorageMap                     catalogue;
    std::map<std::string, ggml_tensor*> tensors;

    ggml_context* ctx() const { return ctx_; }

    TensorStorage& add(const std::string& name, ggml_type type, const std::vector<int64_t>& ne) {
        return catalogue[name] = storage(name, type, ne);
    }

    // init, get_param_tensors under the same prefix, and storage for every parameter.
    void init(GGMLBlock& root, const std::string& prefix = "") {
        root.init(ctx_, catalogue, prefix);
        root.get_param_tensors(tensors, prefix);
        if (ggml_get_first_tensor(ctx_) == nullptr) {
            return; // a tree without parameters needs no storage
        }
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, helper_backend());
        ASSERT_NE(buffer_, nullptr);
    }

    ggml_tensor* at(const std::string& name) const {
        auto it = tensors.find(name);
        EXPECT_NE(it, tensors.end()) << name;
        return it == tensors.end() ? nullptr : it->second;
    }

    // Values converted to the parameter's type.
    void set(const std::string& name, const std::vector<float>& values) {
        ggml_tensor* t = at(name);
        ASSERT_NE(t, nullptr);
        set_values(t, values);
    }
    template <typename T>
    void set_raw(const std::string& name, const std::vector<T>& values) {
        ggml_tensor* t = at(name);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(values.size() * sizeof(T), ggml_nbytes(t)) << name;
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }

private:
    ggml_context*         ctx_    = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

// One array of tests/fixtures/ggml_block/refs.bin (written by its generate.py).
inline const std::vector<float>& block_ref(const std::string& name) {
    static const auto arrays = read_reference_arrays(VX_TEST_FIXTURES_DIR "/ggml_block/refs.bin");
    return reference_array(arrays, name);
}

// Values of a weight stored as `type` and read back.
inline std::vector<float> round_trip(ggml_type type, const std::vector<float>& v) {
    std::vector<uint8_t> bytes(ggml_row_size(type, static_cast<int64_t>(v.size())));
    ggml_get_type_traits(type)->from_float_ref(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
    std::vector<float> out(v.size());
    ggml_get_type_traits(type)->to_float(bytes.data(), out.data(), static_cast<int64_t>(v.size()));
    return out;
}

// y[r][o] = sum_i x[r][i] w[o][i] (+ b[o]), in double.
inline std::vector<float> host_linear(const std::vector<float>& x, const std::vector<float>& w,
                                      const std::vector<float>* b, int64_t in, int64_t out) {
    const int64_t      rows = static_cast<int64_t>(x.size()) / in;
    std::vector<float> y(static_cast<size_t>(rows * out));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t o = 0; o < out; ++o) {
            double acc = b != nullptr ? (*b)[o] : 0.0;
            for (int64_t i = 0; i < in; ++i) {
                acc += double(x[r * in + i]) * double(w[o * in + i]);
            }
            y[r * out + o] = static_cast<float>(acc);
        }
    }
    return y;
}

} // namespace vx_test
