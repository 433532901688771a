// The restricted pickle machine of PyTorch checkpoints: hand-made pickles for
// the opcode forms, the storage and tensor rules, the exact messages, and
// pickles built to expand or nest without limit.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "model_io/torch_pickle.h"

namespace {

// Builds pickle bytes opcode by opcode.
struct Pickle {
    // Plain byte buffer, so zero bytes are allowed and no terminator is added. Nothing is checked
    // while building, which lets the tests write broken pickles with the same calls as good ones.
    std::string b;

    Pickle& op(uint8_t code) {
        b += (char)code;
        return *this;
    }
    // A string literal passed here converts up to its first zero byte, so bytes that include zeros
    // need an explicit length, as in std::string(9, '\0').
    Pickle& raw(const std::string& bytes) {
        b += bytes;
        return *this;
    }
    // Least significant byte first: le(300, 4) writes 2C 01 00 00. Keep n at 8 or less, since a
    // shift by 64 bits is undefined.
    Pickle& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            b += (char)(uint8_t)(v >> (8 * i));
        }
        return *this;
    }
    // Takes two bytes, so the first opcode after it sits at offset 2. The expected offsets and
    // lengths in the tests count from there.
    Pickle& proto(uint8_t version = 2) { return op(0x80).op(version); }
    Pickle& mark() { return op(0x28); }
    Pickle& stop() { return op(0x2E); }
    Pickle& str(const std::string& s) { return op(0x58).le(s.size(), 4).raw(s); } // BINUNICODE
    Pickle& i1(uint8_t v) { return op(0x4B).le(v, 1); }                            // BININT1
    Pickle& i4(int32_t v) { return op(0x4A).le((uint32_t)v, 4); }                  // BININT
    // Both names end at a newline, so neither may contain one. The pair becomes a single value on
    // the stack.
    Pickle& global(const std::string& module, const std::string& name) {
        return op(0x63).raw(module + "\n" + name + "\n");
    }
    Pickle& dict() { return op(0x7D); }
    Pickle& tuple() { return op(0x74); }
    Pickle& setitem() { return op(0x73); }
    Pickle& reduce() { return op(0x52); }
    // Stores the top of the stack in the memo and leaves it on the stack. The index is one byte,
    // so entries above 255 need the four-byte form, opcode 0x72.
    Pickle& put(uint8_t index) { return op(0x71).le(index, 1); }
    Pickle& get(uint8_t index) { return op(0x68).le(index, 1); }
    // An empty vector still writes MARK and TUPLE, which gives the empty tuple a scalar's shape
    // needs. Values are cut to 32 bits; larger ones must be written with LONG1 (0x8A).
    Pickle& ints(const std::vector<int64_t>& values) {
        mark();
        for (int64_t v : values) {
            i4((int32_t)v);
        }
        return tuple();
    }
    // A storage reference: ('storage', <class>, key, 'cpu', count) + BINPERSID.
    Pickle& storage(const std::string& cls, const std::string& key, int64_t count) {
        // The mark opened here is closed by this tuple, so the call can sit inside another open
        // mark without disturbing it.
        mark().str("storage").global("torch", cls).str(key).str("cpu").i4((int32_t)count).tuple();
        return op(0x51);
    }
    // _rebuild_tensor_v2(storage, offset, shape, stride, False, OrderedDict()).
    Pickle& tensor(const std::string& cls, const std::string& key, int64_t count, int64_t offset,
                   const std::vector<int64_t>& shape, const std::vector<int64_t>& stride) {
        // This mark stays open across the storage, shape and stride tuples, because each of them
        // closes its own. The last tuple() then collects the six arguments, and reduce() applies
        // the function below them.
        global("torch._utils", "_rebuild_tensor_v2").mark();
        // The offset counts elements, not bytes. Opcode 0x89 pushes False.
        storage(cls, key, count).i4((int32_t)offset).ints(shape).ints(stride).op(0x89);
        // EMPTY_TUPLE (0x29) is the argument list, so this REDUCE makes an empty OrderedDict as
        // the sixth argument.
        global("collections", "OrderedDict").op(0x29).reduce();
        return tuple().reduce();
    }

    // The pointer holds only while this object lives and its bytes don't change. On a temporary it
    // is good until the end of the full expression.
    const uint8_t* data() const { return (const uint8_t*)b.data(); }
    size_t size() const { return b.size(); }
};

struct Result {
    bool ok;
    std::string error;
    std::vector<TensorStorage> tensors;
    // Maps a storage key to the size of that storage in bytes.
    std::unordered_map<std::string, uint64_t> sizes;
};

Result parse(const Pickle& p) {
    Result r;
    // Set before the call so that a failure which writes no message can be told from one that
    // does.
    r.error = "(unset)";
    r.ok    = parse_torch_state_dict_pickle(p.data(), p.size(), r.tensors, r.sizes, &r.error);
    return r;
}

// A state dict {name: tensor} wrapped around one tensor pickle.
Pickle one_tensor(const std::string& cls, int64_t count, int64_t offset, const std::vector<int64_t>& shape,
                  const std::vector<int64_t>& stride) {
    // The storage key is fixed to "0" and the tensor name to "w"; callers vary just the class,
    // count, offset and layout. Nothing here requires the layout to be valid.
    Pickle p;
    p.proto().dict().str("w").tensor(cls, "0", count, offset, shape, stride).setitem().stop();
    return p;
}

Pickle with_top(const Pickle& body) {
    Pickle p;
    // Adds just the protocol header. The body must bring its own STOP.
    p.proto().raw(body.b);
    return p;
}

} // namespace

TEST(TorchPickle, TensorRecordsFromAStateDict) {
    Pickle p;
    // Protocol 4 is accepted as well as 2. The mark stays open under all six name and tensor pairs
    // until SETITEMS takes them in one go.
    p.proto(4).dict().put(0).mark();
    p.str("a").tensor("FloatStorage", "0", 12, 0, {3, 4}, {4, 1});
    // Offset 10 plus 6 elements ends exactly at the storage's 16 elements.
    p.str("b").tensor("HalfStorage", "1", 16, 10, {6}, {1});
    p.str("c").tensor("DoubleStorage", "2", 3, 0, {3}, {1});
    // The empty shape is a scalar: no dimensions, and each reported extent is 1.
    p.str("d").tensor("LongStorage", "3", 2, 0, {}, {});
    p.str("e").tensor("BFloat16Storage", "4", 2, 0, {0, 5}, {9, 7}); // empty: any strides
    // Row-major strides from the last axis: 1 for the extents 1 and 2, then 2, then 4 and 4. Five
    // dimensions are the most this test uses; six are refused in FailureMessages.
    p.str("f").tensor("IntStorage", "5", 4, 0, {1, 1, 2, 2, 1}, {4, 4, 2, 1, 1});
    p.op(0x75).stop(); // SETITEMS
    Result r = parse(p);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.tensors.size(), 6u);

    struct Want {
        const char* name;
        ggml_type type;
        // Doubles are reported as F32 and 64-bit integers as I32. These flags keep the fact that
        // the stored elements are 8 bytes wide.
        bool f64, i64;
        int n_dims;
        // The torch shape reversed and filled up with 1: {3, 4} becomes {4, 3, 1, 1, 1}.
        std::vector<int64_t> ne;
        // In bytes, while the pickle counts elements.
        uint64_t offset;
    };
    const Want want[] = {
        {"a", GGML_TYPE_F32, false, false, 2, {4, 3, 1, 1, 1}, 0},
        {"b", GGML_TYPE_F16, false, false, 1, {6, 1, 1, 1, 1}, 20}, // 10 halves
        {"c", GGML_TYPE_F32, true, false, 1, {3, 1, 1, 1, 1}, 0},
        {"d", GGML_TYPE_I32, false, true, 0, {1, 1, 1, 1, 1}, 0},
        {"e", GGML_TYPE_BF16, false, false, 2, {5, 0, 1, 1, 1}, 0},
        {"f", GGML_TYPE_I32, false, false, 5, {1, 2, 2, 1, 1}, 0},
    };
    for (size_t i = 0; i < 6; i++) {
        const TensorStorage& t = r.tensors[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(t.name, want[i].name);
        EXPECT_EQ(t.type, want[i].type);
        EXPECT_EQ(t.is_f64, want[i].f64);
        EXPECT_EQ(t.is_i64, want[i].i64);
        EXPECT_EQ(t.n_dims, want[i].n_dims);
        EXPECT_EQ(std::vector<int64_t>(t.ne, t.ne + 5), want[i].ne);
        EXPECT_EQ(t.offset, want[i].offset);
        // The pickle alone doesn't give a position in the archive, so the index stays at -1 and
        // storage_key is what ties the tensor to its data.
        EXPECT_EQ(t.index_in_zip, -1);
        EXPECT_EQ(t.target_type, GGML_TYPE_COUNT);
        // The storages above were numbered in the order of the tensors, so this also checks that
        // the order of the dictionary is kept.
        EXPECT_EQ(t.storage_key, std::to_string(i));
    }
    // Element count times stored element size: 12 * 4 = 48, 16 * 2 = 32, 3 * 8 = 24, 2 * 8 = 16, 2
    // * 2 = 4, 4 * 4 = 16. Doubles and longs count 8 bytes here even though their reported type is
    // 4 bytes wide.
    const std::unordered_map<std::string, uint64_t> sizes = {{"0", 48}, {"1", 32}, {"2", 24},
                                                             {"3", 16}, {"4", 4},  {"5", 16}};
    EXPECT_EQ(r.sizes, sizes);
}

// Nested dictionaries: inner tensors under their own names (no outer key),
// duplicates kept; other values are not searched.
TEST(TorchPickle, NestedDictionaries) {
    Pickle p;
    p.proto().dict();
    // The first SETITEM puts the tensor into the inner dictionary, the second puts that dictionary
    // into the outer one.
    p.str("state_dict").dict().str("x").tensor("FloatStorage", "0", 2, 0, {2}, {1}).setitem().setitem();
    p.str("epoch").i1(3).setitem();
    p.str("ema").dict().str("x").tensor("FloatStorage", "1", 2, 0, {2}, {1}).setitem().setitem();
    // The tensor in the list is well formed, yet it must not show up: the expected count below is
    // 2, not 3.
    p.str("list").op(0x5D).tensor("FloatStorage", "2", 1, 0, {1}, {1}).op(0x61).setitem(); // EMPTY_LIST, APPEND
    p.stop();
    Result r = parse(p);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.tensors.size(), 2u);
    EXPECT_EQ(r.tensors[0].name, "x");
    EXPECT_EQ(r.tensors[1].name, "x");
    EXPECT_EQ(r.tensors[0].storage_key, "0");
    EXPECT_EQ(r.tensors[1].storage_key, "1");

    // A top level with "params_ema" beside "params": only the average's
    // tensors, in either order; "params" alone, or "params_ema" below the top
    // level, is searched as any dictionary.
    auto trainer = [](const std::vector<std::string>& keys) {
        Pickle t;
        t.proto().dict();
        for (size_t i = 0; i < keys.size(); i++) {
            // The storage key is the position of the dictionary in keys. All tensors are named
            // "w", so the key is what tells which dictionary a result came from.
            t.str(keys[i]).dict().str("w").tensor("FloatStorage", std::to_string(i), 1, 0, {1}, {1});
            t.setitem().setitem();
        }
        // stop() returns a reference to the local t, but the lambda's deduced return type drops
        // the reference, so the caller gets a copy.
        return t.stop();
    };
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> storages;
    };
    // The third row shows that "params" alone is left out: "other" at position 2 is still
    // searched, which gives storages "0" and "2".
    const Case cases[] = {
        {{"params", "params_ema"}, {"1"}},
        {{"params_ema", "params"}, {"0"}},
        {{"params_ema", "params", "other"}, {"0", "2"}},
        {{"params"}, {"0"}},
        {{"params_ema"}, {"0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        Result got = parse(trainer(c.keys));
        ASSERT_TRUE(got.ok) << got.error;
        std::vector<std::string> storages;
        for (const TensorStorage& t : got.tensors) {
            storages.push_back(t.storage_key);
        }
        EXPECT_EQ(storages, c.storages);
    }
    Pickle nested; // {"model": {"params": {...}, "params_ema": {...}}}
    nested.proto().dict().str("model").dict();
    nested.str("params").dict().str("w").tensor("FloatStorage", "0", 1, 0, {1}, {1}).setitem().setitem();
    nested.str("params_ema").dict().str("w").tensor("FloatStorage", "1", 1, 0, {1}, {1}).setitem().setitem();
    // This last SETITEM stores the "model" dictionary in the top one. Both inner tensors count,
    // since the preference for "params_ema" applies to the top level alone.
    Result inner = parse(nested.setitem().stop());
    ASSERT_TRUE(inner.ok) << inner.error;
    EXPECT_EQ(inner.tensors.size(), 2u);
}

// Failures with their exact messages; "(unset)" marks a failure without one.
TEST(TorchPickle, FailureMessages) {
    Pickle dict_at_37; // DICT (0x64) at offset 37
    // Two header bytes plus 35 NONE opcodes put DICT at offset 37.
    dict_at_37.proto().raw(std::string(35, '\x4E')).op(0x64);
    Pickle list_only;
    // The list itself is the top value at STOP, so its tensor is not reached through a dictionary.
    list_only.proto().op(0x5D).tensor("FloatStorage", "0", 1, 0, {1}, {1}).op(0x61).stop();
    Pickle storages_only;
    // A bare storage reference is a valid value but not a tensor, so this dictionary yields
    // nothing.
    storages_only.proto().dict().str("s").storage("FloatStorage", "0", 4).setitem().str("n").op(0x4E).setitem().stop();
    Pickle empty_dict;
    empty_dict.proto().dict().stop();
    Pickle no_mark_list;
    no_mark_list.proto().op(0x6C);
    Pickle negative_size;
    negative_size.proto().storage("FloatStorage", "0", -1);
    Pickle huge_size; // 2^62 elements of 8 bytes overflow 64 bits
    huge_size.proto().mark().str("storage").global("torch", "DoubleStorage").str("0").str("cpu");
    // i4() can't hold 2^62, so the count is written as an 8-byte LONG1. 2^62 * 8 is 2^65, which
    // would wrap to 0 in 64 bits if the product were not checked.
    huge_size.op(0x8A).le(8, 1).le(1ull << 62, 8).tuple().op(0x51);

    struct Case {
        const char* what;
        Pickle pickle;
        std::string error;
    };
    // Many rows leave out STOP on purpose. If the opcode under test were accepted, the run would
    // end with the "unterminated" message instead of the expected text, so such a row can't pass
    // by accident.
    const Case cases[] = {
        {"protocol 1", Pickle().proto(1).stop(), "unsupported torch pickle protocol"},
        {"one byte", Pickle().op(0x80), "unsupported torch pickle protocol"},
        {"header only", Pickle().proto(), "unterminated torch state_dict pickle"},
        {"DICT opcode", dict_at_37, "unsupported torch pickle opcode 0x64 at offset 37"},
        {"PROTO inside", Pickle().proto().proto(), "unsupported torch pickle opcode 0x80 at offset 2"},
        {"empty stack at STOP", Pickle().proto().stop(), "empty torch pickle stack"},
        {"list of tensors", list_only, "torch pickle does not contain a supported state_dict"},
        {"storages and none only", storages_only, "torch pickle does not contain a supported state_dict"},
        {"empty dict", empty_dict, "torch pickle does not contain a supported state_dict"},
        {"LIST without mark", no_mark_list, "torch pickle list without mark"},
        {"negative element count", negative_size, "invalid storage size in torch pickle"},
        {"overflowing storage size", huge_size, "invalid storage size in torch pickle"},
        {"transposed view", one_tensor("FloatStorage", 12, 0, {3, 4}, {1, 3}),
         "invalid tensor shape or stride in torch pickle"},
        {"stride count differs", one_tensor("FloatStorage", 12, 0, {3, 4}, {4}),
         "invalid tensor shape or stride in torch pickle"},
        {"negative extent", one_tensor("FloatStorage", 12, 0, {-3, 4}, {4, 1}),
         "invalid tensor shape or stride in torch pickle"},
        {"negative storage offset", one_tensor("HalfStorage", 12, -1, {3}, {1}),
         "invalid tensor storage offset in torch pickle"},
        // Failures without a message.
        {"six dimensions", one_tensor("FloatStorage", 1, 0, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}), "(unset)"},
        {"byte storage", one_tensor("ByteStorage", 4, 0, {4}, {1}), "(unset)"},
        {"truncated BINUNICODE", Pickle().proto().op(0x58).le(10, 4).raw("abc"), "(unset)"},
        {"negative BINBYTES length", Pickle().proto().op(0x42).le(0xFFFFFFFFu, 4), "(unset)"},
        {"POP on empty stack", Pickle().proto().op(0x30), "(unset)"},
        {"TUPLE without mark", Pickle().proto().i1(1).tuple(), "(unset)"},
        {"TUPLE2 of one value", Pickle().proto().i1(1).op(0x86), "(unset)"},
        {"APPEND to a dict", Pickle().proto().dict().i1(1).op(0x61), "(unset)"},
        {"SETITEM on a list", Pickle().proto().op(0x5D).i1(1).i1(2).setitem(), "(unset)"},
        {"STACK_GLOBAL of integers", Pickle().proto().i1(1).i1(2).op(0x93), "(unset)"},
        {"BINGET never stored", Pickle().proto().get(4), "(unset)"},
        {"LONG1 of 9 bytes", Pickle().proto().op(0x8A).le(9, 1).raw(std::string(9, '\0')), "(unset)"},
        {"persistent id not a storage", Pickle().proto().str("x").op(0x51), "(unset)"},
        {"empty storage key", Pickle().proto().mark().str("storage").global("torch", "FloatStorage").str("")
                                  .str("cpu").i1(1).tuple().op(0x51), "(unset)"},
        {"text line without newline", Pickle().proto().op(0x49).raw("12"), "(unset)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = parse(c.pickle);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.tensors.empty()); // nothing is appended by a failed call
    }
}

// Values of the scalar opcodes, read back through a one-entry dictionary
// {key: value} whose key is the value itself (integers become decimal text).
TEST(TorchPickle, ScalarOpcodes) {
    struct Case {
        const char* what;
        Pickle value;
        PickleKind kind;
        // Compared for Integer rows alone; the zeros in the Bool and None rows are fillers.
        int64_t integer;
    };
    // LONG1 is little-endian two's complement of the given length: FF is -1, 00 80 is -32768, and
    // no bytes at all is 0. BININT1 and BININT2 are unsigned, so FF and FFFF stay 255 and 65535,
    // while BININT is signed.
    const Case cases[] = {
        {"INT 01 is a bool", Pickle().op(0x49).raw("01\n"), PickleKind::Bool, 0},
        {"INT 1 is an integer", Pickle().op(0x49).raw("1\n"), PickleKind::Integer, 1},
        {"INT with trailing text", Pickle().op(0x49).raw("-42xyz\n"), PickleKind::Integer, -42},
        {"INT without digits", Pickle().op(0x49).raw("abc\n"), PickleKind::Integer, 0},
        {"LONG 123L", Pickle().op(0x4C).raw("123L\n"), PickleKind::Integer, 123},
        {"LONG1 ff", Pickle().op(0x8A).le(1, 1).le(0xFF, 1), PickleKind::Integer, -1},
        {"LONG1 00 80", Pickle().op(0x8A).le(2, 1).le(0x8000, 2), PickleKind::Integer, -32768},
        {"LONG1 empty", Pickle().op(0x8A).le(0, 1), PickleKind::Integer, 0},
        {"LONG1 8 bytes", Pickle().op(0x8A).le(8, 1).le(0x8000000000000000ull, 8), PickleKind::Integer, INT64_MIN},
        {"BININT negative", Pickle().i4(-5), PickleKind::Integer, -5},
        {"BININT2 unsigned", Pickle().op(0x4D).le(0xFFFF, 2), PickleKind::Integer, 65535},
        {"BININT1 unsigned", Pickle().op(0x4B).le(0xFF, 1), PickleKind::Integer, 255},
        {"NEWTRUE", Pickle().op(0x88), PickleKind::Bool, 0},
        {"FLOAT is none", Pickle().op(0x46).raw("1.5\n"), PickleKind::None, 0},
        {"BINFLOAT is none", Pickle().op(0x47).le(0, 8), PickleKind::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // [value] then the tensor dict, so STOP sees the dict; the value is
        // checked by placing it as the storage key of a persistent id.
        Pickle p;
        // The value's bytes are spliced in as the third field, where the storage key belongs. An
        // integer there turns into its decimal text.
        p.proto().mark().str("storage").global("torch", "FloatStorage").raw(c.value.b).str("cpu").i1(1).tuple();
        p.op(0x51);
        std::unordered_map<std::string, uint64_t> sizes;
        std::vector<TensorStorage> tensors;
        std::string error;
        // The return value is ignored because the pickle has no STOP and the call can't succeed.
        // The test relies on sizes being filled as soon as the persistent id is read, so a failed
        // call may leave entries there.
        parse_torch_state_dict_pickle((const uint8_t*)p.b.data(), p.b.size(), tensors, sizes, &error);
        if (c.kind == PickleKind::Integer) {
            EXPECT_EQ(sizes.count(std::to_string(c.integer)), 1u) << error;
        } else {
            EXPECT_TRUE(sizes.empty()); // bools and none give no storage key
        }
    }
}

// Strings of every form, STRING's quote removal, and the memo rules.
TEST(TorchPickle, StringsAndMemo) {
    // Puts the given opcodes between an empty dictionary and a tensor and returns the name the
    // tensor ends up with. The opcodes must leave exactly one string above the dictionary. A
    // failure comes back as text, so a mismatch shows the parser's message.
    auto key_of = [](const Pickle& key_value) {
        Pickle p;
        p.proto().dict().raw(key_value.b).tensor("FloatStorage", "0", 1, 0, {1}, {1}).setitem().stop();
        Result r = parse(p);
        return r.ok ? r.tensors.at(0).name : "<failed: " + r.error + ">";
    };
    EXPECT_EQ(key_of(Pickle().op(0x53).raw("'quoted'\n")), "quoted");
    // The first and last quote differ, so both stay.
    EXPECT_EQ(key_of(Pickle().op(0x53).raw("\"mixed'\n")), "\"mixed'");
    // A single quote character can't be both the opening and the closing one, so it is kept.
    EXPECT_EQ(key_of(Pickle().op(0x53).raw("'\n")), "'");
    // The backslash and the letter n after it stay two characters: escapes are not decoded. The
    // real newline ends the line and isn't part of the value.
    EXPECT_EQ(key_of(Pickle().op(0x56).raw("as is\\n\n")), "as is\\n");
    EXPECT_EQ(key_of(Pickle().op(0x43).le(3, 1).raw("abc")), "abc");
    EXPECT_EQ(key_of(Pickle().op(0x55).le(2, 1).raw("xy")), "xy");
    EXPECT_EQ(key_of(Pickle().op(0x54).le(1, 4).raw("z")), "z");
    EXPECT_EQ(key_of(Pickle().op(0x8C).le(2, 1).raw("su")), "su");
    EXPECT_EQ(key_of(Pickle().op(0x8D).le(2, 8).raw("u8")), "u8");
    EXPECT_EQ(key_of(Pickle().op(0x8E).le(2, 8).raw("b8")), "b8");
    EXPECT_EQ(key_of(Pickle().op(0x96).le(2, 8).raw("a8")), "a8");
    EXPECT_EQ(key_of(Pickle().op(0x42).le(2, 4).raw("bb")), "bb");
    // DUP, FRAME, BUILD and POP_MARK leave the key in place.
    EXPECT_EQ(key_of(Pickle().op(0x95).le(0, 8).str("k").op(0x32).op(0x30)), "k");
    // POP_MARK drops 1, 2 and the mark itself, down to the key.
    EXPECT_EQ(key_of(Pickle().str("k").mark().i1(1).i1(2).op(0x31)), "k");
    // BUILD takes the 0 as state and leaves the object below it.
    EXPECT_EQ(key_of(Pickle().str("k").i1(0).op(0x62)), "k");
    // MEMOIZE after BINPUTs to 7 and 9 stores under index 2.
    EXPECT_EQ(key_of(Pickle().str("a").put(7).str("b").put(9).str("c").op(0x94).op(0x30).op(0x30).op(0x30).get(2)),
              "c");
    // Index 300 doesn't fit in one byte, so this exercises the four-byte store and load.
    EXPECT_EQ(key_of(Pickle().str("a").op(0x72).le(300, 4).op(0x30).op(0x6A).le(300, 4)), "a");
    // A memo entry is a copy: appending to the list on the stack leaves it empty.
    Pickle copy;
    copy.proto().dict().str("x").op(0x5D).put(0).tensor("FloatStorage", "0", 1, 0, {1}, {1}).op(0x61);
    copy.op(0x30).get(0).setitem().stop();
    EXPECT_FALSE(parse(copy).ok);
    // SETITEMS with an unpaired value drops it; STACK_GLOBAL names the OrderedDict.
    Pickle odd;
    odd.proto().str("collections").str("OrderedDict").op(0x93).op(0x29).reduce().mark();
    // Three values lie above the mark: the pair "x" and its tensor, then "dropped" with no
    // partner.
    odd.str("x").tensor("FloatStorage", "0", 1, 0, {1}, {1}).str("dropped").op(0x75).stop();
    Result r = parse(odd);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tensors.size(), 1u);
    // Unknown calls are placeholders: a dict built by an unknown callable is none.
    Pickle unknown;
    // The call is not carried out; its result is just a none value at the top, which gives the
    // same message as any pickle without a state dictionary.
    unknown.proto().global("os", "system").str("true").op(0x85).reduce().stop();
    EXPECT_EQ(parse(unknown).error, "torch pickle does not contain a supported state_dict");
}

// Sets and frozensets are lists; APPENDS and ADDITEMS need a list below the mark.
TEST(TorchPickle, SetsAndAppends) {
    Pickle p;
    // This dictionary stays at the bottom of the stack. Each group below pushes one collection and
    // pops it, so STOP finds the dictionary again.
    p.proto().dict().str("x").tensor("FloatStorage", "0", 1, 0, {1}, {1}).setitem();
    p.op(0x8F).mark().i1(1).i1(2).op(0x90).op(0x30);           // EMPTY_SET, ADDITEMS, POP
    p.op(0x5D).mark().i1(1).op(0x65).op(0x30);                 // EMPTY_LIST, APPENDS, POP
    // FROZENSET builds its collection from the values above the mark, so no empty one is pushed
    // first.
    p.mark().i1(1).op(0x91).op(0x30);                          // FROZENSET, POP
    p.stop();
    Result r = parse(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tensors.size(), 1u);
    // A dictionary lies below the mark here, and nothing at all in the next line; both are
    // refused.
    EXPECT_FALSE(parse(Pickle().proto().dict().mark().i1(1).op(0x65)).ok);
    EXPECT_FALSE(parse(Pickle().proto().mark().i1(1).op(0x65)).ok);
}

TEST(TorchPickle, LayoutRule) {
    // The extents go in torch order, outermost first, unlike the reversed ne of TensorStorage. The
    // two counts are set separately so that a shape can come with no strides.
    auto info = [](std::vector<int64_t> shape, std::vector<int64_t> stride) {
        PickleTensorInfo t;
        t.n_dims    = (int32_t)shape.size();
        t.n_strides = (int32_t)stride.size();
        for (size_t i = 0; i < shape.size(); i++) {
            t.ne[i] = shape[i];
        }
        for (size_t i = 0; i < stride.size(); i++) {
            t.strides[i] = stride[i];
        }
        return t;
    };
    EXPECT_TRUE(tensor_layout_is_valid(info({3, 4}, {4, 1}), 4));
    // The last argument is the element size in bytes, and 0 is never valid.
    EXPECT_FALSE(tensor_layout_is_valid(info({3, 4}, {4, 1}), 0));
    EXPECT_FALSE(tensor_layout_is_valid(info({3, 4}, {1, 3}), 4));
    EXPECT_TRUE(tensor_layout_is_valid(info({}, {}), 8));
    EXPECT_TRUE(tensor_layout_is_valid(info({0, 5}, {}), 2));
    // With a zero extent the strides don't matter, but the other extents must still multiply
    // without overflow: 2^40 * 2^20 * 2 bytes is 2^61, which fits.
    EXPECT_TRUE(tensor_layout_is_valid(info({1LL << 40, 0, 1LL << 20}, {}), 2));  // empty
    // A plain running product would become 0 at the second extent and hide that the others give
    // 2^124.
    EXPECT_FALSE(tensor_layout_is_valid(info({1LL << 62, 0, 1LL << 62}, {}), 2)); // empty, but overflowing
    EXPECT_FALSE(tensor_layout_is_valid(info({1LL << 62, 4}, {4, 1}), 2));     // product overflows
    // 2^61 elements of 8 bytes are 2^64, one more than 64 bits hold. With 2 bytes each, the next
    // line, they are 2^62 and fit.
    EXPECT_FALSE(tensor_layout_is_valid(info({1LL << 61}, {1}), 8));           // bytes overflow
    EXPECT_TRUE(tensor_layout_is_valid(info({1LL << 61}, {1}), 2));

    // Axes of extent 1 take any stride (channels-last 1x1 kernels and single
    // channels); every other axis keeps the row-major rule.
    struct Case {
        std::vector<int64_t> shape, stride;
        bool valid;
    };
    // The stride expected for an axis is the product of the extents after it. In {2, 1, 3} the
    // last axis needs 1 and the first needs 3, so {3, 123, 1} passes and {4, 3, 1} fails, while
    // the middle axis of extent 1 is not checked.
    const Case cases[] = {
        {{64, 64, 1, 1}, {64, 1, 64, 64}, true},
        {{64, 1, 3, 3}, {9, 1, 3, 1}, true},
        {{1, 5}, {0, 1}, true},
        {{1, 1}, {-7, 99}, true},
        {{2, 1, 3}, {3, 123, 1}, true},
        {{64, 64, 1, 1}, {1, 64, 64, 64}, false}, // the 64-wide axes transposed
        {{64, 1, 3, 3}, {9, 1, 1, 3}, false},     // the 3x3 plane transposed
        {{2, 1, 3}, {4, 3, 1}, false},
        {{1, 5}, {5, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape) + " " + ::testing::PrintToString(c.stride));
        EXPECT_EQ(tensor_layout_is_valid(info(c.shape, c.stride), 4), c.valid);
    }
}

TEST(TorchPickle, StorageClassesAndValueText) {
    PickleStorageInfo info;
    // Class names are case sensitive. After a failed lookup the info holds no usable type and an
    // element size of 0.
    EXPECT_FALSE(parse_storage_type("torch.floatstorage", info));
    EXPECT_EQ(info.type, GGML_TYPE_COUNT);
    EXPECT_EQ(info.element_size, 0u);
    ASSERT_TRUE(parse_storage_type("torch.LongStorage", info));
    EXPECT_EQ(info.type, GGML_TYPE_I32);
    // The size is that of the stored element, 8 bytes, although the type above it is the 4-byte
    // I32.
    EXPECT_EQ(info.element_size, 8u);
    EXPECT_TRUE(info.is_i64);

    PickleValue integer;
    integer.kind    = PickleKind::Integer;
    integer.integer = -12;
    EXPECT_EQ(pickle_value_to_string(integer), "-12");
    EXPECT_EQ(pickle_value_to_string(make_string_value("k")), "k");
    // A global has no text form, so it gives an empty string instead of its name.
    EXPECT_EQ(pickle_value_to_string(make_global_value("a.b")), "");
}

// A pickle of a few hundred bytes that doubles a list through the memo (or
// DUP) on every step would need exponential memory: it fails within bounds.
TEST(TorchPickle, ExpansionAndNestingAreBounded) {
    Pickle doubling;
    // The first list stays at the bottom of the stack; the loop works through memo entry 0 alone.
    doubling.proto().op(0x5D).put(0);
    for (int i = 0; i < 64; i++) {
        // Nine bytes a turn. After n turns the entry holds 2^n empty lists, so 64 turns would need
        // 2^64 of them from a pickle of 582 bytes.
        doubling.mark().get(0).get(0).op(0x6C).put(0).op(0x30); // memo[0] = [memo[0], memo[0]]
    }
    doubling.stop();
    Pickle dup;
    dup.proto().str(std::string(1000, 'x'));
    for (int i = 0; i < 64; i++) {
        // Two bytes a turn double the text held on the stack: 1000 characters become 2000, then
        // 4000. This growth doesn't touch the memo, so limiting memo reads alone would not stop
        // it.
        dup.op(0x32).op(0x86); // DUP, TUPLE2
    }
    dup.stop();
    Pickle deep;
    deep.proto();
    // The lists are pushed side by side first. Each APPEND below then moves the top list into the
    // one under it, so the nesting grows by one level per byte.
    for (int i = 0; i < 100000; i++) {
        deep.op(0x5D);
    }
    for (int i = 0; i < 100000; i++) {
        deep.op(0x61);
    }
    deep.stop();

    const std::string expands = "torch pickle copies more data than its size allows";
    // The exact text matters: it shows which limit stopped the pickle, not merely that it failed.
    EXPECT_EQ(parse(doubling).error, expands);
    EXPECT_EQ(parse(dup).error, expands);
    EXPECT_EQ(parse(deep).error, "torch pickle nests containers too deeply");
}

// Every pushed value takes memory, not only copies: a megabyte of NONE
// opcodes would build values of hundreds of times its size. Such a pickle
// fails within the budget, while a state dictionary of over a megabyte in the
// layout torch writes (every value memoized, globals and storage fields read
// back from the memo) is read.
TEST(TorchPickle, PushedValuesAreBounded) {
    Pickle nones;
    nones.proto().raw(std::string(1 << 20, (char)0x4E)).stop();
    EXPECT_EQ(parse(nones).error, "torch pickle builds more values than its size allows");

    Pickle p;
    // The next free memo index. put() writes it and counts up, so indexes follow the order of the
    // put() calls.
    uint32_t memo = 0;
    auto put      = [&]() -> Pickle& { return p.op(0x72).le(memo++, 4); }; // LONG_BINPUT
    auto get      = [&](uint32_t index) -> Pickle& { return p.op(0x6A).le(index, 4); }; // LONG_BINGET
    p.proto().dict();
    put();
    // These must match the order of the five put() calls below. The dictionary has already taken
    // index 0.
    const uint32_t rebuild = 1, storage = 2, half = 3, cpu = 4, ordered = 5;
    p.global("torch._utils", "_rebuild_tensor_v2"), put();
    p.str("storage"), put();
    p.global("torch", "HalfStorage"), put();
    p.str("cpu"), put();
    p.global("collections", "OrderedDict"), put();
    // The five values live on in the memo. Popping them leaves the dictionary on top, where
    // SETITEM needs it.
    p.op(0x30).op(0x30).op(0x30).op(0x30).op(0x30); // POP the five
    // Each entry makes 8 memo stores, so the indexes run to 6 + 8 * 6000 = 48006 values, far past
    // what a one-byte index reaches.
    const int count = 6000;
    for (int i = 0; i < count; i++) {
        p.str("model.diffusion_model.output_blocks." + std::to_string(i) + ".1.transformer_blocks.0.attn1.to_q.weight");
        put();
        get(rebuild).mark().mark();
        get(storage), get(half), p.str(std::to_string(i)), put(), get(cpu), p.i1(6).tuple(), put();
        // Shape (2, 3) uses exactly the 6 elements of the storage, and the strides (3, 1) on the
        // next line are row-major for it.
        p.op(0x51).i1(0).i1(2).i1(3).op(0x86), put();
        p.i1(3).i1(1).op(0x86), put();
        p.op(0x89);
        get(ordered).op(0x29).reduce(), put();
        // Closes the outer of the two marks opened above; the inner one ended with the storage
        // tuple.
        p.tuple(), put();
        p.reduce(), put();
        p.setitem();
    }
    p.stop();
    // Keeps the comparison fair: if shorter names or a lower count brought this pickle under a
    // megabyte, the test would stop here.
    ASSERT_GT(p.size(), 1u << 20);
    const Result r = parse(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tensors.size(), (size_t)count);
}

TEST(TorchPickle, Scanning) {
    size_t length = 0;
    Pickle bytes; // SHORT_BINBYTES of 3 bytes that look like STOP
    bytes.proto().op(0x43).le(3, 1).raw("...").stop().raw("tail");
    // Two header bytes, the opcode, its length byte, three data bytes and STOP make 8. The dots
    // have the value of STOP but are skipped as data, and the bytes after the real STOP are not
    // counted.
    ASSERT_TRUE(skip_pickle_object(bytes.data(), bytes.size(), length));
    EXPECT_EQ(length, 8u);
    Pickle forms; // every argument form once
    // Run as a program this would make no sense, for example NEWOBJ without a class. Scanning
    // needs only the length of each argument, and a wrong one would throw off the total checked
    // below.
    forms.proto().op(0x4D).le(1, 2).op(0x4A).le(1, 4).op(0x47).le(0, 8).op(0x8A).le(1, 1).raw("x");
    forms.op(0x8B).le(2, 4).raw("yy").op(0x8D).le(1, 8).raw("z").op(0x50).raw("pid\n");
    forms.op(0x69).raw("m\nn\n").op(0x81).op(0x92).op(0x97).op(0x98).op(0x82).le(1, 1).stop();
    ASSERT_TRUE(skip_pickle_object(forms.data(), forms.size(), length));
    EXPECT_EQ(length, forms.size());
    // The scan refuses an opcode it doesn't handle, because without the length of its argument the
    // next opcode can't be found.
    for (uint8_t bad : {0x64, 0x67, 0x70, 0x00}) {
        Pickle p;
        p.proto().op(bad).stop();
        EXPECT_FALSE(skip_pickle_object(p.data(), p.size(), length)) << (int)bad;
    }
    Pickle cut;
    // The string claims 100 bytes but 6 follow, and the STOP among them must not be taken for the
    // end.
    cut.proto().op(0x58).le(100, 4).raw("short").stop();
    EXPECT_FALSE(skip_pickle_object(cut.data(), cut.size(), length));
    Pickle unterminated;
    unterminated.proto().op(0x4E);
    EXPECT_FALSE(skip_pickle_object(unterminated.data(), unterminated.size(), length));

    Pickle magic;
    // Ten bytes are more than the 8 that the state dictionary parser takes for a LONG1, so this
    // number has a check of its own.
    magic.proto().op(0x8A).le(10, 1).raw("\x6C\xFC\x9C\x46\xF9\x20\x6A\xA8\x50\x19").stop();
    EXPECT_TRUE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));
    // The digits start at index 4, after the header, the opcode and the length byte, so this
    // changes the second one.
    magic.b[5] = 0;
    EXPECT_FALSE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));

    uint32_t value = 0;
    // The sizes are counted by hand: 2 for the header, 1 for the opcode, 2 for the number, 1 for
    // STOP. They must change along with the bytes.
    EXPECT_TRUE(parse_pickle_uint32_object(with_top(Pickle().op(0x4D).le(1001, 2).stop()).data(), 6, value));
    EXPECT_EQ(value, 1001u);
    // BININT is signed in a state dictionary, but here the same four bytes are read as unsigned,
    // 4294967295 and not -1.
    EXPECT_TRUE(parse_pickle_uint32_object(with_top(Pickle().op(0x4A).le(0xFFFFFFFFu, 4).stop()).data(), 8, value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // STOP must follow the integer directly; the NONE in between makes this fail.
    EXPECT_FALSE(parse_pickle_uint32_object(with_top(Pickle().op(0x4B).le(1, 1).op(0x4E).stop()).data(), 6, value));
}
