// Host helpers on graph tensors: converting element writes, random fills,
// printing, iteration, comparison, image conversion, masking, flat arithmetic,
// concatenation and small constructors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "core/graph/ggml_tensor_utils.h"
#include "ggml-alloc.h"
#include "support/capture.h"
#include "support/simulated_device.h"

using namespace vx_test;

namespace {

// Owns a ggml context for the length of a test. Tensors made from it live in its memory, so they
// must not be used after it goes out of scope. With no_alloc set it holds tensor metadata only,
// and the data has to come from a back-end buffer.
struct Context {
    explicit Context(size_t bytes = size_t(4) << 20, bool no_alloc = false) {
        // The null buffer makes ggml allocate the pool itself, and ggml_free releases it. The
        // default of 4 MiB has to cover tensor headers as well as data.
        ctx = ggml_init({bytes, nullptr, no_alloc});
    }
    ~Context() { ggml_free(ctx); }
    ggml_tensor* f32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    ggml_context* ctx;
};

// Hands out 0, 1, 2, ... so fills can be checked position by position.
class CountingRng : public RNG {
public:
    // Seeding is ignored, so the sequence depends only on how many numbers have been drawn.
    void manual_seed(uint64_t) override {}
    // The counter carries on between calls, so a fill that draws its numbers in several chunks
    // still sees one unbroken sequence.
    std::vector<float> randn(uint32_t n) override {
        std::vector<float> v(n);
        for (uint32_t i = 0; i < n; ++i) {
            v[i] = static_cast<float>(next_++);
        }
        return v;
    }
    // The copy takes the current counter with it, so a clone continues from the same position
    // instead of restarting at 0.
    std::shared_ptr<RNG> clone() const override { return std::make_shared<CountingRng>(*this); }

private:
    int next_ = 0;
};

// Writes start + step * i straight through the data pointer in memory order. The tensor must
// therefore be contiguous F32 in host memory; a transposed view or another element type would be
// filled wrongly. A tensor with no elements is left alone.
void fill_iota(ggml_tensor* t, float start = 0.0f, float step = 1.0f) {
    auto* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        d[i] = start + step * static_cast<float>(i);
    }
}

TEST(GraphTensorUtils, SetElementConvertsToEveryPlainType) {
    Context c;
    struct Case {
        ggml_type type;
        float     value, expected;
    };
    // Integer targets truncate toward zero, so 3.9 gives 3 and -3.9 gives -3. 0.1 has no exact
    // half-precision form, so its expected value takes the same round trip. 1e20 saturates at the
    // largest int32; both that integer and the literal 2147483647.0f become 2^31 as floats, which
    // is why they compare equal.
    for (const Case& k : {Case{GGML_TYPE_F32, 3.9f, 3.9f}, Case{GGML_TYPE_F16, 0.1f, ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.1f))},
                          Case{GGML_TYPE_BF16, 1.5f, 1.5f}, Case{GGML_TYPE_I8, 3.9f, 3.0f},
                          Case{GGML_TYPE_I8, -3.9f, -3.0f}, Case{GGML_TYPE_I16, -300.7f, -300.0f},
                          Case{GGML_TYPE_I32, 123456.9f, 123456.0f}, Case{GGML_TYPE_I32, 1e20f, 2147483647.0f}}) {
        SCOPED_TRACE(ggml_type_name(k.type));
        ggml_tensor* t = ggml_new_tensor_1d(c.ctx, k.type, 4);
        // Context memory is not cleared by ggml, and the check of the neighbouring bytes below
        // relies on zeros.
        std::memset(t->data, 0, ggml_nbytes(t));
        ggml_ext_im_set_f32_1d(t, 2, k.value);
        float got = 0.0f;
        // Reads the element back through its real storage type, so the check does not depend on a
        // matching getter.
        switch (k.type) {
            case GGML_TYPE_F32: got = static_cast<float*>(t->data)[2]; break;
            case GGML_TYPE_F16: got = ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(t->data)[2]); break;
            case GGML_TYPE_BF16: got = ggml_bf16_to_fp32(static_cast<ggml_bf16_t*>(t->data)[2]); break;
            case GGML_TYPE_I8: got = static_cast<int8_t*>(t->data)[2]; break;
            case GGML_TYPE_I16: got = static_cast<int16_t*>(t->data)[2]; break;
            default: got = static_cast<float>(static_cast<int32_t*>(t->data)[2]); break;
        }
        EXPECT_EQ(got, k.expected);
        const auto* bytes = static_cast<const uint8_t*>(t->data);
        // Elements 0 and 1 lie before the written one and must still be zero. A write using the
        // wrong element size would land in these bytes, for example a four-byte store at index 2
        // when the type has two-byte elements.
        for (size_t b = 0; b < 2 * ggml_type_size(k.type); ++b) {
            EXPECT_EQ(bytes[b], 0);
        }
    }
}

TEST(GraphTensorUtils, SetElementOnViewsAndDeviceBuffers) {
    // A transposed view: flat index i is the i-th element in the view's logical order.
    Context      c;
    ggml_tensor* base = c.f32(3, 2); // [3, 2]
    fill_iota(base);
    ggml_tensor* view = ggml_transpose(c.ctx, base); // [2, 3], view (i0, i1) = base (i1, i0)
    ggml_ext_im_set_f32_1d(view, 1, 100.0f);         // view (1, 0) = base (0, 1) = flat 3
    ggml_ext_im_set_f32_1d(view, 4, 200.0f);         // view (0, 2) = base (2, 0) = flat 2
    const auto* d = static_cast<float*>(base->data);
    EXPECT_EQ(d[3], 100.0f);
    EXPECT_EQ(d[2], 200.0f);
    // Flat 1 is where index 1 would land if the view's strides were ignored, so its old value
    // shows that the write followed the view.
    EXPECT_EQ(d[1], 1.0f);

    // A tensor in a non-host buffer is written through the back-end.
    SimulatedDeviceConfig config;
    config.name           = "F14Gpu0";
    ggml_backend_t gpu    = ggml_backend_dev_init(make_simulated_device(config), nullptr);
    // Room for a few tensor headers and no data. With no_alloc set, the tensor has no storage
    // until the buffer is allocated below.
    Context        meta(ggml_tensor_overhead() * 4, true);
    ggml_tensor*   dev    = ggml_new_tensor_1d(meta.ctx, GGML_TYPE_F16, 4);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(meta.ctx, gpu);
    ASSERT_NE(buffer, nullptr);
    // Gives the elements that are not written a known value, which the check of back[0] needs.
    ggml_backend_buffer_clear(buffer, 0);
    ggml_ext_im_set_f32_1d(dev, 3, -2.5f);
    ggml_fp16_t back[4];
    // The data is fetched through the back-end because a pointer into a non-host buffer may not be
    // dereferenced here.
    ggml_backend_tensor_get(dev, back, 0, sizeof(back));
    EXPECT_EQ(ggml_fp16_to_fp32(back[3]), -2.5f);
    EXPECT_EQ(ggml_fp16_to_fp32(back[0]), 0.0f);
    // The buffer goes first, then the back-end it was allocated from. The context with the tensor
    // header is released last, at the end of the scope.
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(gpu);
}

TEST(GraphTensorUtils, RandomFillFollowsFlatOrder) {
    Context      c;
    ggml_tensor* t   = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, 3, 2);
    auto         rng = std::make_shared<CountingRng>();
    // The tensor is F16, so the floats from the generator are converted as they are stored. The
    // values 0 to 5 are exact in half precision, which allows an equality check. Position i must
    // hold the i-th number drawn, so with ne = [3, 2] element (0, 1) gets 3.
    ggml_ext_im_set_randn_f32(t, rng);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(t->data)[i]), static_cast<float>(i));
    }
}

TEST(GraphTensorUtils, PrintShowsFirstAndLastThreePerDimension) {
    Context      c;
    ggml_tensor* t = c.f32(10);
    fill_iota(t);
    {
        // The inner block ends this capture before the next one starts.
        StdoutCapture out;
        print_ggml_tensor(t, false, "x");
        // Indices are printed outermost first, as [i3, i2, i1, i0], while the shape is printed
        // innermost first. With ten elements, indices 3 to 6 are skipped without a marker.
        EXPECT_EQ(out.text(),
                  "x (f32): shape(10, 1, 1, 1)\n"
                  "  [0, 0, 0, 0] = 0.000000\n  [0, 0, 0, 1] = 1.000000\n  [0, 0, 0, 2] = 2.000000\n"
                  "  [0, 0, 0, 7] = 7.000000\n  [0, 0, 0, 8] = 8.000000\n  [0, 0, 0, 9] = 9.000000\n");
    }
    {
        StdoutCapture out;
        // With the flag set, only the header line is printed.
        print_ggml_tensor(t, true, "x");
        EXPECT_EQ(out.text(), "x (f32): shape(10, 1, 1, 1)\n");
    }
    // Two entries along i1 show the index order: the second prints as [0, 0, 1, 0]. A dimension
    // with few entries prints each of them once, with no repeats from the first and last groups
    // overlapping.
    ggml_tensor* ids = ggml_new_tensor_2d(c.ctx, GGML_TYPE_I32, 1, 2);
    static_cast<int32_t*>(ids->data)[0] = -4;
    static_cast<int32_t*>(ids->data)[1] = 7;
    // A quantised tensor has no plain elements to print, so only its header appears. Its data is
    // left unset here, and 32 elements make one whole Q8_0 block.
    ggml_tensor* q = ggml_new_tensor_1d(c.ctx, GGML_TYPE_Q8_0, 32);
    StdoutCapture out;
    print_ggml_tensor(ids, false, "ids");
    print_ggml_tensor(q, false, "q");
    EXPECT_EQ(out.text(), "ids (i32): shape(1, 2, 1, 1)\n  [0, 0, 0, 0] = -4\n  [0, 0, 1, 0] = 7\n"
                          "q (q8_0): shape(32, 1, 1, 1)\n");
}

TEST(GraphTensorUtils, IterationAndDiff) {
    Context      c;
    ggml_tensor* t = c.f32(2, 3, 1, 2);
    std::vector<int64_t> seen;
    ggml_ext_tensor_iter(t, [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        // Rebuilds the flat index from the shape [2, 3, 1, 2]: the strides are 1, 2, 2 * 3 = 6 and
        // 6 * 1 = 6. The last element (1, 2, 0, 1) gives 1 + 4 + 0 + 6 = 11.
        seen.push_back(i0 + 2 * i1 + 6 * i2 + 6 * i3);
    });
    std::vector<int64_t> flat;
    ggml_ext_tensor_iter(t, [&](ggml_tensor*, int64_t i) { flat.push_back(i); });
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen, flat); // i0 innermost, i3 outermost

    int calls = 0;
    // One zero extent leaves nothing to visit, even though another extent is 3.
    ggml_ext_tensor_iter(c.f32(0, 3), [&](ggml_tensor*, int64_t, int64_t, int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    std::function<void(ggml_tensor*, int64_t)> empty;
    // Invoking an empty std::function throws this. The tensor has twelve elements, so the callback
    // is reached.
    EXPECT_THROW(ggml_ext_tensor_iter(t, empty), std::bad_function_call);

    ggml_tensor* a = c.f32(3, 2);
    ggml_tensor* b = c.f32(3, 2);
    fill_iota(a);
    fill_iota(b);
    {
        LogCapture log;
        // Equal values pass even at tolerance 0, so a difference has to exceed the tolerance to be
        // logged.
        ggml_ext_tensor_diff(a, b, 0.0f);
        EXPECT_TRUE(log.lines().empty());
    }
    // With three elements per row, flat 4 is 1 + 3 * 1. It differs by 0.5, which is above the
    // tolerance of 0.2 used below, while the 0.1 at flat 0 stays under it. That leaves exactly one
    // line.
    static_cast<float*>(b->data)[4] = 4.5f; // (1, 1)
    static_cast<float*>(b->data)[0] = 0.1f; // (0, 0)
    LogCapture log;
    ggml_ext_tensor_diff(a, b, 0.2f);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].text.find("[0, 0, 1, 1] 4.000000 4.500000"), std::string::npos);
    EXPECT_EQ(log.lines()[0].level, VX_LOG_WARN);
}

TEST(GraphTensorUtils, ImageConversionRoundTripAndClamping) {
    Context      c;
    ggml_tensor* t = c.f32(2, 2, 3); // [W, H, C]
    auto*        d = static_cast<float*>(t->data);
    // Spreads the twelve elements over 0 to 1 before three of them are replaced by edge cases.
    for (int i = 0; i < 12; ++i) {
        d[i] = static_cast<float>(i) / 11.0f;
    }
    d[0] = -0.5f;                   // below range
    d[5] = 1.7f;                    // above range
    d[6] = std::nanf("");           // not a number
    // The returned buffer belongs to the caller and is released with std::free.
    uint8_t* bytes = ggml_tensor_to_vx_image(t);
    ASSERT_NE(bytes, nullptr);
    // Pixel (x, y) channel ch at (y * W + x) * C + ch; element (x, y, ch) at x + 2y + 4ch.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                const int   e = x + 2 * y + 4 * ch;
                const float v = d[e];
                // The test is written as !(v > 0) so that NaN, which fails every comparison, also
                // maps to 0. Values inside the range are truncated, not rounded: element 3 is 3 /
                // 11, which gives 69.5 and is stored as 69.
                const uint8_t expected = !(v > 0.0f) ? 0 : (v >= 1.0f ? 255 : static_cast<uint8_t>(v * 255.0f));
                EXPECT_EQ(bytes[(y * 2 + x) * 3 + ch], expected) << "element " << e;
            }
        }
    }
    EXPECT_EQ(bytes[0], 0);   // element 0 = (0, 0, 0)
    // Byte 4 is pixel 1, channel 1, since (0 * 2 + 1) * 3 + 1 = 4; in the tensor that is 1 + 2 * 0
    // + 4 * 1 = 5.
    EXPECT_EQ(bytes[4], 255); // element 5 = (1, 0, 1)
    EXPECT_EQ(bytes[7], 0);   // element 6 = (0, 1, 1)
    ggml_tensor* back = c.f32(2, 2, 3);
    // The image is built on the same bytes, so they are freed only after the last conversion from
    // it.
    vx::Image    image{2, 2, 3, bytes};
    vx_image_to_ggml_tensor(image, back, true);
    EXPECT_FLOAT_EQ(static_cast<float*>(back->data)[5], 1.0f);
    // Element 7 is (1, 1, 1), at byte 10. The fraction lost to truncation does not come back: 7 /
    // 11 was stored as 162 and returns as 162 / 255.
    EXPECT_FLOAT_EQ(static_cast<float*>(back->data)[7], static_cast<float>(bytes[(1 * 2 + 1) * 3 + 1]) / 255.0f);
    // Without scaling, the byte values are kept as they are, from 0 to 255.
    vx_image_to_ggml_tensor(image, back, false);
    EXPECT_EQ(static_cast<float*>(back->data)[5], 255.0f);
    std::free(bytes);

    // Batch item and video frame selection.
    ggml_tensor* batch = c.f32(1, 1, 3, 2);
    fill_iota(batch, 0.0f, 0.1f); // item 1 holds 0.3, 0.4, 0.5
    uint8_t* item = ggml_tensor_to_vx_image(batch, 1, false);
    ASSERT_NE(item, nullptr);
    const auto* bd = static_cast<float*>(batch->data);
    // The expectation starts from the stored float, not from 0.3, so both sides see the same
    // rounding before they truncate.
    EXPECT_EQ(item[0], static_cast<uint8_t>(bd[3] * 255.0f));
    EXPECT_EQ(item[2], static_cast<uint8_t>(bd[5] * 255.0f));
    std::free(item);
    ggml_tensor* video = c.f32(1, 1, 2, 3); // [W, H, T, C]
    fill_iota(video, 0.0f, 0.1f);          // frame 1: channels at 1, 3, 5
    uint8_t* frame = ggml_tensor_to_vx_image(video, 1, true);
    ASSERT_NE(frame, nullptr);
    const auto* vd = static_cast<float*>(video->data);
    // The channels of one frame are not adjacent here: with T = 2 and one pixel per frame, channel
    // c of frame 1 sits at 1 + 2 * c.
    EXPECT_EQ(frame[0], static_cast<uint8_t>(vd[1] * 255.0f));
    EXPECT_EQ(frame[1], static_cast<uint8_t>(vd[3] * 255.0f));
    EXPECT_EQ(frame[2], static_cast<uint8_t>(vd[5] * 255.0f));
    std::free(frame);
}

TEST(GraphTensorUtils, MaskIsSampledRoundedAndBinarised) {
    Context      c;
    ggml_tensor* image  = c.f32(4, 2, 1);
    ggml_tensor* mask   = c.f32(2, 1);
    ggml_tensor* output = c.f32(4, 2, 1);
    // The image holds 0.1 to 0.8, so no pixel can be mistaken for the fill value -1.
    fill_iota(image, 0.1f, 0.1f);
    static_cast<float*>(mask->data)[0] = 0.49f; // covers x 0..1
    static_cast<float*>(mask->data)[1] = 0.5f;  // covers x 2..3
    // The 2 x 1 mask is stretched to 4 x 2 by repeating entries, so both rows use its single row.
    // 0.49 rounds to 0 and keeps the image; 0.5 rounds to 1 and puts the fill value in the output.
    ggml_ext_tensor_apply_mask(image, mask, output, -1.0f);
    const auto* in  = static_cast<float*>(image->data);
    const auto* out = static_cast<float*>(output->data);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_FLOAT_EQ(out[x + 4 * y], x < 2 ? in[x + 4 * y] : -1.0f) << x << "," << y;
        }
    }
    // The call also writes the rounded values back, so the mask passed in is changed.
    EXPECT_EQ(static_cast<float*>(mask->data)[0], 0.0f);
    EXPECT_EQ(static_cast<float*>(mask->data)[1], 1.0f);
}

TEST(GraphTensorUtils, FlatArithmetic) {
    Context      c;
    ggml_tensor* a = c.f32(4);
    ggml_tensor* b = c.f32(2, 2);
    fill_iota(a);          // 0 1 2 3
    fill_iota(b, 1.0f);    // 1 2 3 4
    EXPECT_FLOAT_EQ(ggml_ext_tensor_mean(a), 1.5f);
    // An empty tensor has a mean of 0, not the NaN that 0 / 0 would give.
    EXPECT_EQ(ggml_ext_tensor_mean(c.f32(0)), 0.0f);
    // The shapes [4] and [2, 2] differ; elements are paired by flat position and only the element
    // count agrees.
    ggml_ext_tensor_add_inplace(a, b); // 1 3 5 7
    ggml_ext_tensor_scale_inplace(a, 0.5f);        // 0.5 1.5 2.5 3.5
    ggml_ext_tensor_clamp_inplace(a, 1.0f, 3.0f);  // 1 1.5 2.5 3
    const auto* d = static_cast<float*>(a->data);
    // Each value in this chain is a small multiple of a power of two and therefore exact, so the
    // vectors can be compared for equality. The pointer stays valid because the operations work in
    // place.
    EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{1.0f, 1.5f, 2.5f, 3.0f}));
    // Neither conversion clamps: 3 becomes 2, outside 0 to 1, and the inverse below brings it back
    // to 3.
    scale_to_0_1(a);      // (x + 1) / 2
    EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{1.0f, 1.25f, 1.75f, 2.0f}));
    scale_to_minus1_1(a); // 2x - 1
    EXPECT_EQ(std::vector<float>(d, d + 4), (std::vector<float>{1.0f, 1.5f, 2.5f, 3.0f}));
}

TEST(GraphTensorUtils, ConcatAlongEachDimension) {
    Context      c;
    ggml_tensor* a = c.f32(2, 3);
    ggml_tensor* b = c.f32(2, 5);
    fill_iota(a);
    fill_iota(b, 100.0f);
    // The result can be read straight away, with no graph to compute. Along dimension 1 the rows
    // are appended, 3 + 5 = 8, so b starts at flat 2 * 3 = 6.
    ggml_tensor* r = ggml_ext_tensor_concat(c.ctx, a, b, 1);
    EXPECT_EQ(r->ne[0], 2);
    EXPECT_EQ(r->ne[1], 8);
    const auto* d = static_cast<float*>(r->data);
    EXPECT_EQ(d[5], 5.0f);                    // last of a
    EXPECT_EQ(d[6], 100.0f);                  // first of b
    EXPECT_EQ(d[15], 109.0f);                 // last of b

    ggml_tensor* x = c.f32(1, 2);
    ggml_tensor* y = c.f32(2, 2);
    fill_iota(x);
    fill_iota(y, 10.0f);
    ggml_tensor* z = ggml_ext_tensor_concat(c.ctx, x, y, 0); // rows: [0, 10, 11], [1, 12, 13]
    const auto*  e = static_cast<float*>(z->data);
    EXPECT_EQ(std::vector<float>(e, e + 6), (std::vector<float>{0, 10, 11, 1, 12, 13}));
    setenv("GGML_NO_BACKTRACE", "1", 1); // no debugger backtrace in the dying child
    // Extents outside the joined dimension must match. Along dimension 0 the row counts 3 and 5
    // disagree, and the assertion aborts the process, hence the death test.
    EXPECT_DEATH(ggml_ext_tensor_concat(c.ctx, a, b, 0), testing::HasSubstr("a->ne[d] == b->ne[d]"));
}

TEST(GraphTensorUtils, VectorsRangesAndCounts) {
    Context      c;
    ggml_tensor* f = vector_to_ggml_tensor(c.ctx, {1.5f, -2.0f});
    ggml_tensor* i = vector_to_ggml_tensor_i32(c.ctx, {7, 8, 9});
    // An empty list still creates a tensor, with ne[0] = 0, and it counts toward the three found
    // in the context below.
    ggml_tensor* e = vector_to_ggml_tensor(c.ctx, {});
    EXPECT_EQ(f->type, GGML_TYPE_F32);
    EXPECT_EQ(static_cast<float*>(f->data)[1], -2.0f);
    EXPECT_EQ(i->type, GGML_TYPE_I32);
    EXPECT_EQ(i->ne[0], 3);
    EXPECT_EQ(static_cast<int32_t*>(i->data)[2], 9);
    EXPECT_EQ(e->ne[0], 0);
    EXPECT_EQ(ggml_tensor_num(c.ctx), 3);

    // The end is exclusive, so 1.0 is not part of the result.
    EXPECT_EQ(arange(0.0f, 1.0f, 0.25f), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));
    EXPECT_TRUE(arange(1.0f, 1.0f, 0.5f).empty());
    // A start past the end returns an empty list even with a negative step. The assertion on the
    // step, tested below, only fires when the range is not empty.
    EXPECT_TRUE(arange(2.0f, 1.0f, -1.0f).empty());
    setenv("GGML_NO_BACKTRACE", "1", 1); // no debugger backtrace in the dying child
    EXPECT_DEATH(arange(0.0f, 1.0f, 0.0f), testing::HasSubstr("step > 0"));
}

} // namespace
