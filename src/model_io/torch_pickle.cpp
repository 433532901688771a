/*
 * Reads the pickles of PyTorch checkpoints without Python and without calling anything they name.
 * PickleMachine interprets a limited set of opcodes on a value stack with a memo; storages and
 * tensors become descriptions, and other calls become an empty placeholder. At STOP the top value
 * is searched for named tensors, which are appended to the caller's records, while the storage
 * sizes go to a map on the way. A separate scanner, skip_pickle_object, finds only where a pickle
 * ends, so it accepts opcodes the machine refuses. Limits on nesting and on memory bound what an
 * input can make the machine build.
 */
#include "model_io/torch_pickle.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/log.h"

namespace {

// Opcodes of the pickle format.
enum : uint8_t {
    OP_MARK             = 0x28,
    OP_EMPTY_TUPLE      = 0x29,
    OP_STOP             = 0x2E,
    OP_POP              = 0x30,
    OP_POP_MARK         = 0x31,
    OP_DUP              = 0x32,
    OP_BINBYTES         = 0x42,
    OP_SHORT_BINBYTES   = 0x43,
    OP_FLOAT            = 0x46,
    OP_BINFLOAT         = 0x47,
    OP_INT              = 0x49,
    OP_BININT           = 0x4A,
    OP_BININT1          = 0x4B,
    OP_LONG             = 0x4C,
    OP_BININT2          = 0x4D,
    OP_NONE             = 0x4E,
    OP_PERSID           = 0x50,
    OP_BINPERSID        = 0x51,
    OP_REDUCE           = 0x52,
    OP_STRING           = 0x53,
    OP_BINSTRING        = 0x54,
    OP_SHORT_BINSTRING  = 0x55,
    OP_UNICODE          = 0x56,
    OP_BINUNICODE       = 0x58,
    OP_EMPTY_LIST       = 0x5D,
    OP_APPEND           = 0x61,
    OP_BUILD            = 0x62,
    OP_GLOBAL           = 0x63,
    OP_DICT             = 0x64,
    OP_APPENDS          = 0x65,
    OP_GET              = 0x67,
    OP_BINGET           = 0x68,
    OP_INST             = 0x69,
    OP_LONG_BINGET      = 0x6A,
    OP_LIST             = 0x6C,
    OP_OBJ              = 0x6F,
    OP_PUT              = 0x70,
    OP_BINPUT           = 0x71,
    OP_LONG_BINPUT      = 0x72,
    OP_SETITEM          = 0x73,
    OP_TUPLE            = 0x74,
    OP_SETITEMS         = 0x75,
    OP_EMPTY_DICT       = 0x7D,
    OP_PROTO            = 0x80,
    OP_NEWOBJ           = 0x81,
    OP_EXT1             = 0x82,
    OP_EXT2             = 0x83,
    OP_EXT4             = 0x84,
    OP_TUPLE1           = 0x85,
    OP_TUPLE2           = 0x86,
    OP_TUPLE3           = 0x87,
    OP_NEWTRUE          = 0x88,
    OP_NEWFALSE         = 0x89,
    OP_LONG1            = 0x8A,
    OP_LONG4            = 0x8B,
    OP_SHORT_BINUNICODE = 0x8C,
    OP_BINUNICODE8      = 0x8D,
    OP_BINBYTES8        = 0x8E,
    OP_EMPTY_SET        = 0x8F,
    OP_ADDITEMS         = 0x90,
    OP_FROZENSET        = 0x91,
    OP_NEWOBJ_EX        = 0x92,
    OP_STACK_GLOBAL     = 0x93,
    OP_MEMOIZE          = 0x94,
    OP_FRAME            = 0x95,
    OP_BYTEARRAY8       = 0x96,
    OP_NEXT_BUFFER      = 0x97,
    OP_READONLY_BUFFER  = 0x98,
};

// Containers may nest this deep; state dictionaries use a handful of levels.
constexpr uint32_t MAX_DEPTH = 256;
// The values a pickle builds (every pushed value and every copy) may take
// this many bytes per byte of the pickle (at least MIN_VALUE_BUDGET, for small
// pickles).
constexpr uint64_t VALUE_BUDGET_PER_BYTE = 16;
constexpr uint64_t MIN_VALUE_BUDGET      = 64ull << 20;

// Least significant byte first: E9 03 gives 0x03E9 = 1001. n must be at most 8, and n = 0 gives 0.
uint64_t read_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

// Reads a signed base-10 integer from the leading characters of a text line.
int64_t parse_leading_integer(const std::string& line) {
    // Text without leading digits gives 0, and a number beyond 64 bits is clamped to the nearest
    // limit.
    return (int64_t)std::strtoll(line.c_str(), nullptr, 10);
}

bool is_dict(const PickleValue& v) { return v.kind == PickleKind::Dict || v.kind == PickleKind::OrderedDict; }

uint32_t child_depth(const PickleValue& v) { return v.depth + 1; }

// Memory a value occupies without its children; a copy shares the storage
// or tensor info.
uint64_t node_cost(const PickleValue& v) { return sizeof(PickleValue) + v.text.size(); }

// Memory a new value occupies without its children, with its info.
uint64_t own_cost(const PickleValue& v) {
    // push charges this cost. A copied value has already paid value_cost for the copying, so its
    // top node is counted in both charges.
    uint64_t cost = node_cost(v);
    if (v.storage) {
        cost += sizeof(PickleStorageInfo) + v.storage->key.size();
    }
    if (v.tensor) {
        cost += sizeof(PickleTensorInfo) + v.tensor->storage_key.size();
    }
    return cost;
}

// Memory a copy of a value occupies with everything below it.
uint64_t value_cost(const PickleValue& v) {
    // The recursion goes no deeper than MAX_DEPTH, because children enter a container only after
    // nest has accepted them.
    uint64_t cost = node_cost(v);
    for (const PickleValue& item : v.items) {
        cost += value_cost(item);
    }
    for (const auto& entry : v.entries) {
        cost += value_cost(entry.first) + value_cost(entry.second);
    }
    return cost;
}

// A stack machine for one pickle. It borrows the data and the storage size map, so both must
// outlive it. An opcode that fails ends the run, which is why the helpers may leave moved-from
// values on the stack when they return false.
class PickleMachine {
public:
    PickleMachine(const uint8_t* data, size_t size, std::unordered_map<std::string, uint64_t>& storage_sizes)
        : data_(data), size_(size), storage_sizes_(storage_sizes) {
        // A 10 MiB pickle gets 160 MiB. A 1 MiB pickle would get 16 MiB and is raised to the 64
        // MiB minimum, which applies to pickles below 4 MiB.
        const uint64_t budget = (uint64_t)size * VALUE_BUDGET_PER_BYTE;
        value_budget_         = std::max(budget, MIN_VALUE_BUDGET);
    }

    bool run(std::vector<TensorStorage>& tensors, std::string* error);

private:
    // Failure with a message (assigned when the caller asked for it).
    bool fail(std::string* error, const std::string& message) {
        if (error != nullptr) {
            *error = message;
        }
        return false;
    }

    // pos_ never exceeds size_, so the subtraction cannot wrap, whereas pos_ + n could. The
    // pointer refers to the caller's data, and pos_ stays put on failure.
    bool take(size_t n, const uint8_t*& arg) {
        if (n > size_ - pos_) {
            return false;
        }
        arg = data_ + pos_;
        pos_ += n;
        return true;
    }
    // The newline is consumed but left out of the line. Without one in the remaining data nothing
    // is consumed.
    bool take_line(std::string& line) {
        const void* nl = std::memchr(data_ + pos_, '\n', size_ - pos_);
        if (nl == nullptr) {
            return false;
        }
        const size_t end = (size_t)((const uint8_t*)nl - data_);
        line.assign((const char*)data_ + pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }
    // Reads a length of length_bytes bytes and then that many bytes of content.
    bool take_sized(int length_bytes, bool length_signed, std::string& out) {
        const uint8_t* arg = nullptr;
        if (!take((size_t)length_bytes, arg)) {
            return false;
        }
        uint64_t n = read_le(arg, length_bytes);
        // Four-byte lengths are treated as signed: FF FF FF FF means -1 and is refused here.
        if (length_signed && (int32_t)(uint32_t)n < 0) {
            return false;
        }
        // Compared as 64-bit values before the cast to size_t, so a length too large for size_t is
        // refused rather than cut short. It also comes before the assignment, so no memory is
        // requested for bytes that are not there.
        if (n > size_ - pos_) {
            return false;
        }
        out.assign((const char*)data_ + pos_, (size_t)n);
        pos_ += (size_t)n;
        return true;
    }

    // Takes `cost` bytes from the value budget; false when it is spent.
    bool charge(uint64_t cost) {
        // Testing before subtracting keeps the unsigned budget from wrapping to a huge value.
        if (cost > value_budget_) {
            return false;
        }
        value_budget_ -= cost;
        return true;
    }

    bool copy_value(const PickleValue& v, PickleValue& out) {
        // The whole tree is paid for before it is copied. A few opcodes can put a container's copy
        // inside itself again and again, doubling it each time, so checking afterwards would be
        // too late.
        if (!charge(value_cost(v))) {
            copy_exceeded_ = true;
            return false;
        }
        out = v;
        return true;
    }

    // Children of a pushed container were charged when they were pushed.
    bool push(PickleValue v) {
        // The budget counts what has been built in total: popping or dropping a value gives
        // nothing back.
        if (!charge(own_cost(v))) {
            values_exceeded_ = true;
            return false;
        }
        stack_.push_back(std::move(v));
        return true;
    }
    bool pop(PickleValue& v) {
        if (stack_.empty()) {
            return false;
        }
        v = std::move(stack_.back());
        stack_.pop_back();
        return true;
    }
    // Index of the topmost mark, or -1.
    long topmost_mark() const {
        for (long i = (long)stack_.size() - 1; i >= 0; i--) {
            if (stack_[(size_t)i].kind == PickleKind::Mark) {
                return i;
            }
        }
        return -1;
    }
    // Adds a child's nesting to a container; false past the nesting limit.
    bool nest(PickleValue& container, const PickleValue& child) {
        // A container's depth is one more than that of its deepest child. Every place that adds a
        // child must call this first, since the recursive functions over values rely on the limit.
        container.depth = std::max(container.depth, child_depth(child));
        if (container.depth > MAX_DEPTH) {
            depth_exceeded_ = true;
            return false;
        }
        return true;
    }
    // Replaces the values above the topmost mark (and the mark) by one container.
    bool collapse_mark(PickleKind kind) {
        const long mark = topmost_mark();
        if (mark < 0) {
            return false;
        }
        PickleValue container;
        container.kind = kind;
        // Children are moved in stack order: a, mark, 1, 2 becomes a, (1, 2). A mark with nothing
        // above it gives an empty container.
        for (size_t i = (size_t)mark + 1; i < stack_.size(); i++) {
            if (!nest(container, stack_[i])) {
                return false;
            }
            container.items.push_back(std::move(stack_[i]));
        }
        stack_.resize((size_t)mark);
        return push(std::move(container));
    }
    // With a, b, c on the stack and n = 2 the result is a, (b, c). Fewer than n values is a
    // failure.
    bool tuple_of_top(size_t n) {
        if (stack_.size() < n) {
            return false;
        }
        PickleValue tuple;
        tuple.kind = PickleKind::Tuple;
        for (size_t i = stack_.size() - n; i < stack_.size(); i++) {
            if (!nest(tuple, stack_[i])) {
                return false;
            }
            tuple.items.push_back(std::move(stack_[i]));
        }
        stack_.resize(stack_.size() - n);
        return push(std::move(tuple));
    }
    // Stores a snapshot of the top value, which stays on the stack. Items added to that container
    // later do not appear in the stored copy. An index already in use is overwritten.
    bool memo_put(int32_t index) {
        if (stack_.empty()) {
            return false;
        }
        PickleValue copy;
        if (!copy_value(stack_.back(), copy)) {
            return false;
        }
        memo_[index] = std::move(copy);
        return true;
    }
    // The memo keeps its own copy, so the same index can be fetched repeatedly. An index that was
    // never stored is a failure.
    bool memo_get(int32_t index) {
        auto found = memo_.find(index);
        if (found == memo_.end()) {
            return false;
        }
        PickleValue copy;
        if (!copy_value(found->second, copy)) {
            return false;
        }
        return push(std::move(copy));
    }

    bool persistent_id(std::string* error);
    bool reduce(std::string* error);

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    std::vector<PickleValue> stack_;
    std::unordered_map<int32_t, PickleValue> memo_;
    // Belongs to the caller and is filled as storages are met, so it can hold entries even when
    // the run fails.
    std::unordered_map<std::string, uint64_t>& storage_sizes_;
    uint64_t value_budget_ = 0;
    // These three flags record which limit stopped a helper; run turns them into a message, as the
    // helpers return only false.
    bool copy_exceeded_    = false;
    bool values_exceeded_  = false;
    bool depth_exceeded_   = false;
};

// Replaces a storage reference on top of the stack by a Storage value. The reference is a tuple of
// "storage", the storage class, the key, a fourth item that is not read, and the element count;
// further items are ignored.
bool PickleMachine::persistent_id(std::string* error) {
    PickleValue pid;
    if (!pop(pid)) {
        return false;
    }
    if (pid.kind != PickleKind::Tuple || pid.items.size() < 5) {
        return false;
    }
    const std::vector<PickleValue>& e = pid.items;
    if (e[0].kind != PickleKind::String || e[0].text != "storage" || e[1].kind != PickleKind::Global ||
        e[4].kind != PickleKind::Integer) {
        return false;
    }
    PickleStorageInfo info;
    // The key may be text or an integer, so 0 and "0" name the same storage. Other kinds give an
    // empty key, which is refused.
    info.key = pickle_value_to_string(e[2]);
    if (info.key.empty()) {
        return false;
    }
    // A class missing from the table, such as torch.ByteStorage, ends the whole parse, even if
    // only one tensor uses it.
    if (!parse_storage_type(e[1].text, info)) {
        return false;
    }
    const int64_t count = e[4].integer;
    // Dividing the limit avoids the overflow that multiplying first could cause. The negative test
    // must come before the cast, which would turn -1 into a huge count.
    if (count < 0 || info.element_size == 0 ||
        (uint64_t)count > std::numeric_limits<uint64_t>::max() / info.element_size) {
        return fail(error, "invalid storage size in torch pickle");
    }
    info.nbytes                = (uint64_t)count * info.element_size;
    // A torch.FloatStorage of 6 elements is recorded as 24 bytes. Tensors sharing a storage repeat
    // its reference, and the last size seen stands.
    storage_sizes_[info.key]   = info.nbytes;
    return push(make_storage_value(info));
}

// Reads a tuple of at most five integers (shape or strides).
bool read_extents(const PickleValue& tuple, int64_t* out, int32_t& count) {
    // Checked before the loop because out has room for MAX_STRIDES values only.
    if (tuple.items.size() > (size_t)PickleTensorInfo::MAX_STRIDES) {
        return false;
    }
    count = 0;
    for (const PickleValue& item : tuple.items) {
        if (item.kind != PickleKind::Integer) {
            return false;
        }
        out[count++] = item.integer;
    }
    return true;
}

// Handles a call by recognising the callable's name; nothing is executed. An empty OrderedDict and
// the two tensor rebuild functions give real values. Any other call gives the default value that
// OP_NONE also pushes, which keeps the stack balanced so that the rest of the pickle can still be
// read.
bool PickleMachine::reduce(std::string* error) {
    if (stack_.size() < 2) {
        return false;
    }
    PickleValue args;
    PickleValue callable;
    // The arguments were pushed after the callable, so they come off first. The size test above
    // ensures that both pops succeed.
    pop(args);
    pop(callable);
    PickleValue none;
    if (callable.kind != PickleKind::Global || args.kind != PickleKind::Tuple) {
        return push(std::move(none));
    }
    if (callable.text == "collections.OrderedDict" && args.items.empty()) {
        PickleValue dict;
        dict.kind = PickleKind::OrderedDict;
        return push(std::move(dict));
    }
    const bool rebuild =
        callable.text == "torch._utils._rebuild_tensor_v2" || callable.text == "torch._utils._rebuild_tensor";
    const std::vector<PickleValue>& a = args.items;
    // The four arguments used are storage, offset in elements, shape and strides; later ones are
    // ignored. Arguments of other kinds give the placeholder, not an error.
    if (!rebuild || a.size() < 4 || a[0].kind != PickleKind::Storage || a[1].kind != PickleKind::Integer ||
        a[2].kind != PickleKind::Tuple || a[3].kind != PickleKind::Tuple) {
        return push(std::move(none));
    }
    const PickleStorageInfo& storage = *a[0].storage;
    const int64_t offset             = a[1].integer;
    if (offset < 0 || (storage.element_size != 0 &&
                       (uint64_t)offset > std::numeric_limits<uint64_t>::max() / storage.element_size)) {
        return fail(error, "invalid tensor storage offset in torch pickle");
    }
    PickleTensorInfo info;
    if (!read_extents(a[2], info.ne, info.n_dims) || !read_extents(a[3], info.strides, info.n_strides)) {
        return false;
    }
    // The records carry no strides for the loader to follow, so only tensors stored contiguously
    // in row-major order are accepted; a transposed view ends the parse.
    if (!tensor_layout_is_valid(info, storage.element_size)) {
        return fail(error, "invalid tensor shape or stride in torch pickle");
    }
    info.type        = storage.type;
    info.is_f64      = storage.is_f64;
    info.is_i64      = storage.is_i64;
    info.storage_key = storage.key;
    // The pickle counts elements and the records count bytes: offset 3 in a half-precision storage
    // becomes 6.
    info.offset      = (uint64_t)offset * storage.element_size;
    return push(make_tensor_value(info));
}

bool PickleMachine::run(std::vector<TensorStorage>& tensors, std::string* error) {
    // The first byte must be PROTO and the second a protocol from 2 to 5. Since PROTO has no case
    // in the switch, it is accepted only here.
    if (size_ < 2 || data_[0] != OP_PROTO || data_[1] < 2 || data_[1] > 5) {
        return fail(error, "unsupported torch pickle protocol");
    }
    pos_ = 2;
    while (pos_ < size_) {
        // Kept for the error message, because pos_ has already moved past the opcode.
        const size_t at    = pos_;
        const uint8_t code = data_[pos_++];
        const uint8_t* arg = nullptr;
        std::string text;
        bool ok = true;
        switch (code) {
        case OP_MARK: {
            PickleValue mark;
            mark.kind = PickleKind::Mark;
            ok        = push(std::move(mark));
            break;
        }
        case OP_EMPTY_TUPLE: {
            PickleValue tuple;
            tuple.kind = PickleKind::Tuple;
            ok         = push(std::move(tuple));
            break;
        }
        case OP_STOP: {
            if (stack_.empty()) {
                return fail(error, "empty torch pickle stack");
            }
            std::vector<TensorStorage> found;
            // Only the top value is searched; anything below it on the stack is ignored. The
            // caller's vector is touched only after tensors were found, so a failed run leaves it
            // as it was.
            collect_tensors_from_pickle_value(stack_.back(), found);
            if (found.empty()) {
                return fail(error, "torch pickle does not contain a supported state_dict");
            }
            tensors.insert(tensors.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
            return true;
        }
        case OP_POP: {
            PickleValue dropped;
            ok = pop(dropped);
            break;
        }
        case OP_POP_MARK: {
            const long mark = topmost_mark();
            ok              = mark >= 0;
            if (ok) {
                stack_.resize((size_t)mark);
            }
            break;
        }
        case OP_DUP: {
            PickleValue copy;
            ok = !stack_.empty() && copy_value(stack_.back(), copy) && push(std::move(copy));
            break;
        }
        // Byte strings, old 8-bit strings and text all become String values with their bytes
        // unchanged, so later comparisons of keys and names need not tell them apart.
        case OP_BINBYTES:
        case OP_BINSTRING:
        case OP_BINUNICODE:
            ok = take_sized(4, true, text) && push(make_string_value(text));
            break;
        case OP_SHORT_BINBYTES:
        case OP_SHORT_BINSTRING:
        case OP_SHORT_BINUNICODE:
            ok = take_sized(1, false, text) && push(make_string_value(text));
            break;
        case OP_BINUNICODE8:
        case OP_BINBYTES8:
        case OP_BYTEARRAY8:
            ok = take_sized(8, false, text) && push(make_string_value(text));
            break;
        // Floating-point numbers are not needed for tensor records. The argument must still be
        // consumed, or its bytes would be read as opcodes, and a placeholder takes its place on
        // the stack.
        case OP_FLOAT:
            ok = take_line(text) && push(PickleValue());
            break;
        case OP_BINFLOAT:
            ok = take(8, arg) && push(PickleValue());
            break;
        case OP_INT: {
            ok = take_line(text);
            if (ok) {
                PickleValue v;
                // Protocol 0 writes booleans as the INT lines "01" and "00"; a plain 1 is written
                // "1" and stays an integer.
                if (text == "01" || text == "00") {
                    v.kind    = PickleKind::Bool;
                    v.boolean = text == "01";
                } else {
                    v.kind    = PickleKind::Integer;
                    v.integer = parse_leading_integer(text);
                }
                ok = push(std::move(v));
            }
            break;
        }
        case OP_LONG: {
            ok = take_line(text);
            if (ok) {
                // The text form of a long may end in "L", as in "12L".
                if (!text.empty() && text.back() == 'L') {
                    text.pop_back();
                }
                PickleValue v;
                v.kind    = PickleKind::Integer;
                v.integer = parse_leading_integer(text);
                ok        = push(std::move(v));
            }
            break;
        }
        case OP_BININT:
        case OP_BININT1:
        case OP_BININT2: {
            const int n = code == OP_BININT ? 4 : code == OP_BININT1 ? 1 : 2;
            ok          = take((size_t)n, arg);
            if (ok) {
                PickleValue v;
                v.kind    = PickleKind::Integer;
                // Only the four-byte form is signed: FF FF FF FF gives -1, while the two-byte FF
                // FF gives 65535.
                v.integer = code == OP_BININT ? (int64_t)(int32_t)(uint32_t)read_le(arg, 4) : (int64_t)read_le(arg, n);
                ok        = push(std::move(v));
            }
            break;
        }
        case OP_LONG1: {
            ok = take(1, arg);
            const int n = ok ? arg[0] : 0;
            // Longer integers do not fit the 64-bit field and end the parse. n = 0 is valid and
            // means the value 0.
            ok          = ok && n <= 8 && take((size_t)n, arg);
            if (ok) {
                uint64_t bits = read_le(arg, n);
                // The bytes are two's complement, so a single FF has its top bit set and becomes
                // -1, not 255. Eight bytes fill the value already, and shifting by 64 would be
                // undefined.
                if (n > 0 && n < 8 && (arg[n - 1] & 0x80)) {
                    bits |= ~0ull << (8 * n); // sign-extend
                }
                PickleValue v;
                v.kind    = PickleKind::Integer;
                v.integer = (int64_t)bits;
                ok        = push(std::move(v));
            }
            break;
        }
        case OP_NONE:
            ok = push(PickleValue());
            break;
        case OP_BINPERSID:
            ok = persistent_id(error);
            // Leaves at once so that a message set by persistent_id is not replaced. Only an
            // exhausted budget goes on to the common handling below, which has the text for it.
            if (!ok && !values_exceeded_) {
                return false; // with its own message, if any
            }
            break;
        case OP_REDUCE:
            ok = reduce(error);
            if (!ok && !values_exceeded_) {
                return false; // with its own message, if any
            }
            break;
        case OP_STRING: {
            ok = take_line(text);
            if (ok) {
                // The quotes around the text are removed, but escape sequences inside it stay as
                // written.
                if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.front() == text.back()) {
                    text = text.substr(1, text.size() - 2);
                }
                ok = push(make_string_value(text));
            }
            break;
        }
        case OP_UNICODE:
            ok = take_line(text) && push(make_string_value(text));
            break;
        case OP_EMPTY_LIST: {
            PickleValue list;
            list.kind = PickleKind::List;
            ok        = push(std::move(list));
            break;
        }
        case OP_APPEND: {
            PickleValue value;
            // The size test guarantees that a value is left under the popped one, so back() is
            // valid.
            ok = stack_.size() >= 2 && pop(value) && stack_.back().kind == PickleKind::List &&
                 nest(stack_.back(), value);
            if (ok) {
                stack_.back().items.push_back(std::move(value));
            }
            break;
        }
        // The state meant for the object below is dropped and the object stays as it is, so
        // attributes attached to a state dictionary are lost without harm to its entries.
        case OP_BUILD: {
            PickleValue state;
            ok = stack_.size() >= 2 && pop(state);
            break;
        }
        case OP_GLOBAL: {
            std::string name;
            // Two lines, "torch" and "FloatStorage", become "torch.FloatStorage", the form that
            // reduce and parse_storage_type compare with.
            ok = take_line(text) && take_line(name) && push(make_global_value(text + "." + name));
            break;
        }
        case OP_APPENDS:
        case OP_ADDITEMS: {
            const long mark = topmost_mark();
            // The list lies directly below the mark, so a mark at index 0 has no target. Sets are
            // kept as lists, which is why ADDITEMS shares this code.
            ok              = mark >= 1 && stack_[(size_t)mark - 1].kind == PickleKind::List;
            if (ok) {
                PickleValue& list = stack_[(size_t)mark - 1];
                for (size_t i = (size_t)mark + 1; ok && i < stack_.size(); i++) {
                    ok = nest(list, stack_[i]);
                    if (ok) {
                        list.items.push_back(std::move(stack_[i]));
                    }
                }
                // Removes the mark and the moved-from items. The reference to the list stays valid
                // throughout because nothing is pushed in between.
                stack_.resize((size_t)mark);
            }
            break;
        }
        case OP_BINGET:
            ok = take(1, arg) && memo_get((int32_t)arg[0]);
            break;
        case OP_LONG_BINGET:
            ok = take(4, arg) && memo_get((int32_t)(uint32_t)read_le(arg, 4));
            break;
        case OP_LIST:
            if (topmost_mark() < 0) {
                return fail(error, "torch pickle list without mark");
            }
            ok = collapse_mark(PickleKind::List);
            break;
        case OP_TUPLE:
            ok = collapse_mark(PickleKind::Tuple);
            break;
        case OP_FROZENSET:
            ok = collapse_mark(PickleKind::List);
            break;
        case OP_BINPUT:
            ok = take(1, arg) && memo_put((int32_t)arg[0]);
            break;
        case OP_LONG_BINPUT:
            ok = take(4, arg) && memo_put((int32_t)(uint32_t)read_le(arg, 4));
            break;
        case OP_MEMOIZE:
            // MEMOIZE carries no index: the next one is the number of entries already in the memo.
            ok = memo_put((int32_t)memo_.size());
            break;
        case OP_SETITEM: {
            PickleValue value;
            PickleValue key;
            // The value lies above its key, so it is popped first.
            ok = stack_.size() >= 3 && pop(value) && pop(key) && is_dict(stack_.back()) &&
                 nest(stack_.back(), key) && nest(stack_.back(), value);
            if (ok) {
                // Entries are appended without looking for an equal key, so a repeated key leaves
                // two entries and can yield two records of the same name.
                stack_.back().entries.emplace_back(std::move(key), std::move(value));
            }
            break;
        }
        case OP_SETITEMS: {
            const long mark = topmost_mark();
            ok              = mark >= 1 && is_dict(stack_[(size_t)mark - 1]);
            if (ok) {
                PickleValue& dict = stack_[(size_t)mark - 1];
                // Keys and values alternate above the mark: mark, k1, v1, k2, v2 gives two
                // entries, with i stepping from one key to the next.
                for (size_t i = (size_t)mark + 1; ok && i + 1 < stack_.size(); i += 2) {
                    ok = nest(dict, stack_[i]) && nest(dict, stack_[i + 1]);
                    if (ok) {
                        dict.entries.emplace_back(std::move(stack_[i]), std::move(stack_[i + 1]));
                    }
                }
                stack_.resize((size_t)mark);
            }
            break;
        }
        case OP_EMPTY_DICT: {
            PickleValue dict;
            dict.kind = PickleKind::Dict;
            ok        = push(std::move(dict));
            break;
        }
        case OP_TUPLE1:
        case OP_TUPLE2:
        case OP_TUPLE3:
            // The three opcodes are consecutive, so 0x86 gives 0x86 - 0x85 + 1 = 2 items.
            ok = tuple_of_top((size_t)(code - OP_TUPLE1 + 1));
            break;
        case OP_NEWTRUE:
        case OP_NEWFALSE: {
            PickleValue v;
            v.kind    = PickleKind::Bool;
            v.boolean = code == OP_NEWTRUE;
            ok        = push(std::move(v));
            break;
        }
        case OP_EMPTY_SET: {
            PickleValue list;
            list.kind = PickleKind::List;
            ok        = push(std::move(list));
            break;
        }
        case OP_STACK_GLOBAL: {
            PickleValue name;
            PickleValue module;
            // The name was pushed after the module and comes off first.
            ok = stack_.size() >= 2 && pop(name) && pop(module) && name.kind == PickleKind::String &&
                 module.kind == PickleKind::String && push(make_global_value(module.text + "." + name.text));
            break;
        }
        // A frame only groups the opcodes that follow. Its eight-byte length is skipped and the
        // content is read as usual.
        case OP_FRAME:
            ok = take(8, arg);
            break;
        default:
            return fail(error, vx_format("unsupported torch pickle opcode 0x%02X at offset %zu", code, at));
        }
        if (!ok) {
            if (copy_exceeded_) {
                return fail(error, "torch pickle copies more data than its size allows");
            }
            if (values_exceeded_) {
                return fail(error, "torch pickle builds more values than its size allows");
            }
            if (depth_exceeded_) {
                return fail(error, "torch pickle nests containers too deeply");
            }
            // Other malformed input returns without a message, and the caller supplies its own
            // text.
            return false;
        }
    }
    return fail(error, "unterminated torch state_dict pickle");
}

// Entries under the key `skipped` (when given) are left out of this level.
void collect_into(const PickleValue& value, std::vector<TensorStorage>& tensors, const char* skipped = nullptr) {
    // Tensors are found only through dictionaries, at any nesting; those inside lists or tuples
    // are not collected.
    if (!is_dict(value)) {
        return;
    }
    for (const auto& [key, item] : value.entries) {
        if (skipped != nullptr && key.kind == PickleKind::String && key.text == skipped) {
            continue;
        }
        if (key.kind == PickleKind::String && item.kind == PickleKind::Tensor) {
            // The record takes only the innermost key as its name: "a.weight" under "state_dict"
            // is called "a.weight", without a prefix.
            TensorStorage record = *item.tensor; // the catalogue fields of the tensor
            record.name          = key.text;
            // PyTorch lists the outermost dimension first, while ggml puts the innermost in ne[0].
            record.reverse_ne();
            tensors.push_back(std::move(record));
        } else if (is_dict(item)) {
            // skipped is not passed on, so a deeper dictionary with the same key is still
            // collected.
            collect_into(item, tensors);
        }
    }
}

// Argument forms of the scanner.
enum class ArgForm { Invalid, None, Fixed1, Fixed2, Fixed4, Fixed8, Sized1, Sized4, Sized8, Line, TwoLines };

// Tells how many argument bytes follow an opcode, which is all that skipping needs. It therefore
// covers opcodes that run refuses, such as OBJ, INST and LONG4. A wrong form here would make the
// scanner read argument bytes as opcodes and misplace everything after this pickle.
ArgForm scan_form(uint8_t code) {
    switch (code) {
    case OP_MARK: case OP_EMPTY_TUPLE: case OP_POP: case OP_POP_MARK: case OP_DUP: case OP_NONE:
    case OP_BINPERSID: case OP_REDUCE: case OP_EMPTY_LIST: case OP_APPEND: case OP_BUILD: case OP_APPENDS:
    case OP_LIST: case OP_OBJ: case OP_SETITEM: case OP_TUPLE: case OP_SETITEMS: case OP_EMPTY_DICT:
    case OP_NEWOBJ: case OP_TUPLE1: case OP_TUPLE2: case OP_TUPLE3: case OP_NEWTRUE: case OP_NEWFALSE:
    case OP_EMPTY_SET: case OP_ADDITEMS: case OP_FROZENSET: case OP_NEWOBJ_EX: case OP_STACK_GLOBAL:
    case OP_MEMOIZE: case OP_NEXT_BUFFER: case OP_READONLY_BUFFER:
        return ArgForm::None;
    case OP_BININT1: case OP_BINGET: case OP_BINPUT: case OP_PROTO: case OP_EXT1:
        return ArgForm::Fixed1;
    case OP_BININT2: case OP_EXT2:
        return ArgForm::Fixed2;
    case OP_BININT: case OP_LONG_BINGET: case OP_LONG_BINPUT: case OP_EXT4:
        return ArgForm::Fixed4;
    case OP_BINFLOAT: case OP_FRAME:
        return ArgForm::Fixed8;
    case OP_SHORT_BINSTRING: case OP_SHORT_BINBYTES: case OP_LONG1: case OP_SHORT_BINUNICODE:
        return ArgForm::Sized1;
    case OP_BINBYTES: case OP_BINSTRING: case OP_BINUNICODE: case OP_LONG4:
        return ArgForm::Sized4;
    case OP_BINUNICODE8: case OP_BINBYTES8: case OP_BYTEARRAY8:
        return ArgForm::Sized8;
    case OP_FLOAT: case OP_INT: case OP_LONG: case OP_STRING: case OP_UNICODE: case OP_PERSID:
        return ArgForm::Line;
    case OP_GLOBAL: case OP_INST:
        return ArgForm::TwoLines;
    default:
        return ArgForm::Invalid; // DICT, GET, PUT and unknown bytes
    }
}

} // namespace

PickleValue make_string_value(const std::string& text) {
    PickleValue v;
    v.kind = PickleKind::String;
    v.text = text;
    return v;
}

PickleValue make_global_value(const std::string& text) {
    PickleValue v;
    v.kind = PickleKind::Global;
    v.text = text;
    return v;
}

PickleValue make_storage_value(const PickleStorageInfo& storage) {
    PickleValue v;
    v.kind    = PickleKind::Storage;
    // Shared and constant, so the copies made for the memo point to one description; node_cost
    // counts on this.
    v.storage = std::make_shared<const PickleStorageInfo>(storage);
    return v;
}

PickleValue make_tensor_value(const PickleTensorInfo& tensor) {
    PickleValue v;
    v.kind   = PickleKind::Tensor;
    v.tensor = std::make_shared<const PickleTensorInfo>(tensor);
    return v;
}

// Appends to tensors without clearing it. Null data is treated as empty and fails the protocol
// check.
bool parse_torch_state_dict_pickle(const uint8_t* data, size_t size, std::vector<TensorStorage>& tensors,
                                   std::unordered_map<std::string, uint64_t>& storage_sizes, std::string* error) {
    if (data == nullptr) {
        size = 0;
    }
    PickleMachine machine(data, size, storage_sizes);
    return machine.run(tensors, error);
}

void collect_tensors_from_pickle_value(const PickleValue& value, std::vector<TensorStorage>& tensors) {
    // A trainer's checkpoint may hold the raw weights under "params" beside
    // their moving average under "params_ema", with the same names: the
    // average is the model, the raw weights are left out.
    bool has_ema = false;
    // Looks at the top level only, and before collecting, because "params" may come ahead of
    // "params_ema". Without an average that is itself a dictionary, "params" is collected like any
    // other key.
    if (is_dict(value)) {
        for (const auto& [key, item] : value.entries) {
            has_ema = has_ema || (key.kind == PickleKind::String && key.text == "params_ema" && is_dict(item));
        }
    }
    collect_into(value, tensors, has_ema ? "params" : nullptr);
}

// element_size is the width in the file, which can differ from the width of type: doubles are
// listed as F32 with 8 bytes and is_f64, and 64-bit integers as I32 with 8 bytes and is_i64. Sizes
// and offsets in the pickle must be scaled by element_size.
bool parse_storage_type(const std::string& class_name, PickleStorageInfo& info) {
    struct Row {
        const char* name;
        ggml_type type;
        uint64_t element_size;
        bool is_f64;
        bool is_i64;
    };
    static const Row rows[] = {
        {"torch.FloatStorage", GGML_TYPE_F32, 4, false, false},
        {"torch.DoubleStorage", GGML_TYPE_F32, 8, true, false},
        {"torch.HalfStorage", GGML_TYPE_F16, 2, false, false},
        {"torch.BFloat16Storage", GGML_TYPE_BF16, 2, false, false},
        {"torch.IntStorage", GGML_TYPE_I32, 4, false, false},
        {"torch.LongStorage", GGML_TYPE_I32, 8, false, true},
    };
    for (const Row& row : rows) {
        if (class_name == row.name) {
            info.type         = row.type;
            info.element_size = row.element_size;
            info.is_f64       = row.is_f64;
            info.is_i64       = row.is_i64;
            return true;
        }
    }
    return false;
}

// Accepts only extents and strides that describe one contiguous row-major block whose byte size
// fits a signed 64-bit integer. A tensor without dimensions counts as one element and must have no
// strides.
bool tensor_layout_is_valid(const PickleTensorInfo& info, uint64_t element_size) {
    if (element_size == 0) {
        return false;
    }
    const int n          = info.n_dims;
    const int64_t max_i64 = std::numeric_limits<int64_t>::max();
    int64_t product      = 1;
    bool empty           = false;
    for (int i = 0; i < n; i++) {
        const int64_t extent = info.ne[i];
        if (extent < 0) {
            return false;
        }
        if (extent == 0) {
            // The loop goes on after a zero extent so that a negative one further along is still
            // refused. An empty tensor has no elements to address, so its strides are not checked.
            empty = true;
            continue;
        }
        // Dividing first detects the overflow before the signed multiplication, which would be
        // undefined.
        if (product > max_i64 / extent) {
            return false;
        }
        product *= extent;
    }
    if (empty) {
        return true;
    }
    if ((uint64_t)product > (uint64_t)max_i64 / element_size || info.n_strides != n) {
        return false;
    }
    // Row-major: each stride equals the product of the extents after it. The
    // stride of an axis of extent 1 never addresses a second element, so any
    // value there is row-major too (torch writes such strides for
    // channels-last tensors with 1x1 kernels or one channel).
    int64_t expected = 1;
    // Shape (2, 3, 4) needs strides (12, 4, 1): expected is 1, then 4, then 12. Shape (3, 2) with
    // strides (1, 3), a transposed matrix, fails at the last axis, where 3 is not 1.
    for (int i = n - 1; i >= 0; i--) {
        if (info.ne[i] != 1 && info.strides[i] != expected) {
            return false;
        }
        expected *= info.ne[i]; // bounded by the product checked above
    }
    return true;
}

// Integer 7 and text "7" both give "7". Other kinds give an empty string, which persistent_id
// takes as no key.
std::string pickle_value_to_string(const PickleValue& value) {
    if (value.kind == PickleKind::Integer) {
        return std::to_string(value.integer);
    }
    if (value.kind == PickleKind::String) {
        return value.text;
    }
    return std::string();
}

// Finds the length of the first pickle in data, STOP included, by stepping over opcodes and
// arguments without building values. length is written only on success. Searching for the STOP
// byte alone would not do, since 0x2E also occurs inside strings and numbers.
bool skip_pickle_object(const uint8_t* data, size_t size, size_t& length) {
    if (data == nullptr) {
        return false;
    }
    size_t pos = 0;
    auto skip_line = [&]() {
        const void* nl = std::memchr(data + pos, '\n', size - pos);
        if (nl == nullptr) {
            return false;
        }
        pos = (size_t)((const uint8_t*)nl - data) + 1;
        return true;
    };
    auto skip_sized = [&](int length_bytes) {
        if ((size_t)length_bytes > size - pos) {
            return false;
        }
        const uint64_t n = read_le(data + pos, length_bytes);
        pos += (size_t)length_bytes;
        // The subtraction uses the position after the length field, so it gives exactly the bytes
        // left for the content.
        if (n > size - pos) {
            return false;
        }
        pos += (size_t)n;
        return true;
    };
    while (pos < size) {
        const uint8_t code = data[pos++];
        if (code == OP_STOP) {
            length = pos;
            return true;
        }
        bool ok = true;
        switch (scan_form(code)) {
        case ArgForm::Invalid: return false;
        case ArgForm::None: break;
        // pos moves only if the argument is wholly present, which keeps pos at or below size for
        // the later subtractions.
        case ArgForm::Fixed1: ok = size - pos >= 1, pos += ok ? 1 : 0; break;
        case ArgForm::Fixed2: ok = size - pos >= 2, pos += ok ? 2 : 0; break;
        case ArgForm::Fixed4: ok = size - pos >= 4, pos += ok ? 4 : 0; break;
        case ArgForm::Fixed8: ok = size - pos >= 8, pos += ok ? 8 : 0; break;
        case ArgForm::Sized1: ok = skip_sized(1); break;
        case ArgForm::Sized4: ok = skip_sized(4); break;
        case ArgForm::Sized8: ok = skip_sized(8); break;
        case ArgForm::Line: ok = skip_line(); break;
        case ArgForm::TwoLines: ok = skip_line() && skip_line(); break;
        }
        if (!ok) {
            return false;
        }
    }
    return false;
}

// Compares bytes because the ten-byte number does not fit the machine's 64-bit integers. The
// layout is PROTO, a protocol byte that is not checked, LONG1, the count 0x0A, ten bytes and STOP:
// 2 + 2 + 10 + 1 = 15.
bool pickle_object_is_torch_magic_number(const uint8_t* data, size_t length) {
    static const uint8_t magic[10] = {0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19};
    return data != nullptr && length >= 15 && data[0] == OP_PROTO && data[2] == OP_LONG1 && data[3] == 0x0A &&
           std::memcmp(data + 4, magic, sizeof(magic)) == 0 && data[14] == OP_STOP;
}

// Reads a pickle that holds a single integer and nothing else. For 80 02 4D E9 03 2E the opcode 4D
// gives n = 2, the length 3 + 2 + 1 = 6 matches, and the value is 1001.
bool parse_pickle_uint32_object(const uint8_t* data, size_t length, uint32_t& value) {
    if (data == nullptr || length < 3 || data[0] != OP_PROTO) {
        return false;
    }
    int n = 0;
    switch (data[2]) {
    case OP_BININT: n = 4; break;
    case OP_BININT2: n = 2; break;
    case OP_BININT1: n = 1; break;
    default: return false;
    }
    // The exact length is tested first, which makes reading data[3 + n] valid and refuses pickles
    // with further opcodes.
    if (length != (size_t)(3 + n + 1) || data[3 + n] != OP_STOP) {
        return false;
    }
    value = (uint32_t)read_le(data + 3, n);
    return true;
}
