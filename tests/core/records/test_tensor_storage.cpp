/*
 * Checks the record that describes one stored tensor and the insertion-ordered map that holds such
 * records by name. A record keeps its extents in a fixed array of five, and its byte sizes follow
 * from the type and those extents. Flags mark storage that the type alone does not express, and
 * they affect the printed name or the number of bytes to read. The map tests use these records as
 * values, so default construction and copying of a record matter there too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"

TEST(TensorStorage, ConstructedAndDefaultRecords) {
    const int64_t ne[3] = {4, 3, 2};
    TensorStorage t("a.weight", GGML_TYPE_F16, ne, 3, 7, 128);
    EXPECT_EQ(t.name, "a.weight");
    EXPECT_EQ(t.type, GGML_TYPE_F16);
    EXPECT_EQ(t.target_type, GGML_TYPE_COUNT);
    // Pins the number of types in the tensor library. If a library update adds a type this line
    // fails, a reminder that the literal 45 used as an unknown type further down needs to change
    // as well.
    EXPECT_EQ((int)t.target_type, 45);
    // Unused slots hold 1 and not 0, so a product over all five extents stays correct.
    EXPECT_EQ(std::vector<int64_t>(t.ne, t.ne + 5), (std::vector<int64_t>{4, 3, 2, 1, 1}));
    EXPECT_EQ(t.n_dims, 3);
    EXPECT_EQ(t.file_index, 7u);
    EXPECT_EQ(t.offset, 128u);
    EXPECT_EQ(t.index_in_zip, -1);
    EXPECT_EQ(t.file_id, 0u);
    EXPECT_EQ(t.w4_convrot_kind, 0);
    EXPECT_FALSE(t.is_f64 || t.is_i64 || t.is_f8_e4m3 || t.is_f8_e5m2 || t.int8_tensorwise || t.convrot);
    // 24 elements of 2 bytes each make 48.
    EXPECT_EQ(t.nbytes(), 4u * 3 * 2 * 2);

    // n_dims 0 copies nothing.
    TensorStorage scalar("s", GGML_TYPE_F32, nullptr, 0, 0);
    // With no dimensions the null pointer must not be read. The product of five ones is a single
    // element, hence 4 bytes.
    EXPECT_EQ(std::vector<int64_t>(scalar.ne, scalar.ne + 5), (std::vector<int64_t>(5, 1)));
    EXPECT_EQ(scalar.nbytes(), 4u);

    TensorStorage d;
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.type, GGML_TYPE_F32);
    EXPECT_EQ(d.target_type, GGML_TYPE_COUNT);
    EXPECT_EQ(d.n_dims, 0);
    EXPECT_EQ(d.index_in_zip, -1);
    EXPECT_EQ(d.offset, 0u);
}

TEST(TensorStorage, ByteSizes) {
    const int64_t ne[2] = {64, 3};
    TensorStorage t("t", GGML_TYPE_I32, ne, 2, 0);
    // The flag says the stored values are 64-bit although the type is I32, so 768 bytes in memory
    // need 1536 bytes read.
    t.is_i64 = true;
    EXPECT_EQ(t.nbytes(), 64u * 3 * 4);
    EXPECT_EQ(t.nbytes_to_read(), 2 * t.nbytes());

    TensorStorage f8("f", GGML_TYPE_F8_E4M3, ne, 2, 0);
    f8.is_f8_e4m3 = true;
    EXPECT_EQ(f8.nbytes(), 64u * 3);
    // These values are stored in the same width as the type, so this flag must not change the size
    // to read.
    EXPECT_EQ(f8.nbytes_to_read(), f8.nbytes());

    // Block types: elements / block size * block bytes.
    TensorStorage q("q", GGML_TYPE_Q8_0, ne, 2, 0);
    // 192 elements make 6 blocks of 32, and at 34 bytes each that is 204 bytes.
    EXPECT_EQ(q.nbytes(), 64u * 3 / 32 * 34);

    // A type number the tensor library does not know has no size and no library name.
    TensorStorage unknown("u", (ggml_type)45, ne, 2, 0);
    EXPECT_EQ(unknown.nbytes(), 0u);
    EXPECT_EQ(unknown.to_string(), "u | NONE | 2 [64, 3, 1, 1, 1]");
}

TEST(TensorStorage, ReverseExtents) {
    const int64_t ne[5] = {2, 3, 4, 5, 6};
    TensorStorage three("t", GGML_TYPE_F32, ne, 3, 0);
    // Only the first n_dims extents are reversed. Reversing all five slots would give 1, 1, 4, 3,
    // 2 and move the padding to the front.
    three.reverse_ne();
    EXPECT_EQ(std::vector<int64_t>(three.ne, three.ne + 5), (std::vector<int64_t>{4, 3, 2, 1, 1}));
    TensorStorage five("t", GGML_TYPE_F32, ne, 5, 0);
    five.reverse_ne();
    EXPECT_EQ(std::vector<int64_t>(five.ne, five.ne + 5), (std::vector<int64_t>{6, 5, 4, 3, 2}));
    TensorStorage none("t", GGML_TYPE_F32, ne, 0, 0);
    none.reverse_ne();
    EXPECT_EQ(std::vector<int64_t>(none.ne, none.ne + 5), (std::vector<int64_t>(5, 1)));
}

TEST(TensorStorage, ToStringNamesTheStorage) {
    const int64_t ne[2] = {3, 2};
    struct Case {
        ggml_type type;
        // A pointer to member lets each row name the flag it sets. It is null for a type that
        // prints under its own name, so it has to be tested before use.
        bool TensorStorage::*flag;
        const char* expected;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, &TensorStorage::is_f64, "a | f64 | 2 [3, 2, 1, 1, 1]"},
        {GGML_TYPE_I32, &TensorStorage::is_i64, "a | i64 | 2 [3, 2, 1, 1, 1]"},
        {GGML_TYPE_F8_E4M3, &TensorStorage::is_f8_e4m3, "a | f8_e4m3 | 2 [3, 2, 1, 1, 1]"},
        {GGML_TYPE_F8_E5M2, &TensorStorage::is_f8_e5m2, "a | f8_e5m2 | 2 [3, 2, 1, 1, 1]"},
        {GGML_TYPE_BF16, nullptr, "a | bf16 | 2 [3, 2, 1, 1, 1]"},
    };
    for (const Case& c : cases) {
        TensorStorage t("a", c.type, ne, 2, 0);
        if (c.flag) {
            t.*c.flag = true;
        }
        // A flag wins over the type's own name, which is why an F32 record prints as f64. The
        // number before the bracket is n_dims, while all five extents are printed.
        EXPECT_EQ(t.to_string(), c.expected);
    }
}

TEST(OrderedMap, KeepsInsertionOrderAndFirstValue) {
    OrderedMap<std::string, TensorStorage> map;
    // The names are not in alphabetical order, so a map that sorted its keys would fail the order
    // check below.
    const char* names[] = {"z", "b", "m", "a"};
    for (const char* name : names) {
        TensorStorage t;
        t.name = name;
        EXPECT_TRUE(map.insert({name, t}).second);
    }
    TensorStorage again;
    again.name   = "b";
    again.offset = 99;
    // Inserting an existing key changes nothing and returns the entry already there, so the offset
    // stays 0 and does not become 99.
    auto [position, inserted] = map.insert({"b", again});
    EXPECT_FALSE(inserted);
    EXPECT_EQ(position->second.offset, 0u);
    EXPECT_EQ(position, map.find("b"));

    // operator[] on a missing key appends a default record at the end.
    TensorStorage& added = map["new"];
    EXPECT_EQ(added.target_type, GGML_TYPE_COUNT);
    EXPECT_EQ(added.index_in_zip, -1);
    // Writing through an existing key changes the value in place, and "m" keeps its third position
    // in the order checked below.
    map["m"].offset = 5;

    std::vector<std::string> order;
    for (const auto& item : map) {
        order.push_back(item.first);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"z", "b", "m", "a", "new"}));
    EXPECT_EQ(map.size(), 5u);
    EXPECT_EQ(map.find("missing"), map.end());
    EXPECT_EQ(map.find("m")->second.offset, 5u);

    // Copies keep the order and are independent of their source.
    OrderedMap<std::string, TensorStorage> copy;
    // Gives the target an entry of its own, to show that assignment replaces the contents and does
    // not merge them.
    copy["old"];
    copy = map;
    // Self-assignment must leave the map intact; an assignment that cleared the target before
    // copying would lose everything here.
    copy = copy;
    std::vector<std::string> copy_order;
    for (const auto& item : copy) {
        copy_order.push_back(item.first);
    }
    EXPECT_EQ(copy_order, order);
    // If the copy's lookup still pointed at the source's entries, this write would show up in the
    // source map.
    copy["z"].offset = 1;
    EXPECT_EQ(map.find("z")->second.offset, 0u);
    EXPECT_EQ(copy.find("old"), copy.end());

    const OrderedMap<std::string, TensorStorage> constructed(map);
    EXPECT_EQ(constructed.find("a")->first, "a");

    // Clearing has to empty the lookup as well as the ordered entries, or the insert of "z" below
    // would be refused as a duplicate.
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find("z"), map.end());
    EXPECT_TRUE(map.insert({"z", TensorStorage()}).second);
}
