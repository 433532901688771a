// Counts, widths and indices read from a weight catalogue: block and layer
// numbers in tensor names, widths and class counts in tensor extents. A file
// can write any number there; these readers bound it before a network is
// sized by it, so a few bytes of a broken file cannot make a load allocate
// without limit.
#pragma once

#include <cstdint>
#include <string>

#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"

// The most blocks or layers of one kind a network read from a file may have;
// a larger number comes from a broken file, not from a network we can build.
constexpr int64_t kMaxFileBlocks = 1024;

// The block or layer index written at `pos` of the tensor name `name`: the
// decimal digits there, up to the first other character; -1 when no digit is
// there. An index of kMaxFileBlocks or more throws std::runtime_error naming
// the tensor.
int64_t block_index_at(const std::string& name, size_t pos);

// One more than the index that follows the first `marker` in `name`
// ("layers.7.attention" with "layers." -> 8); 0 when the marker is absent or
// no digit follows it. Throws as block_index_at.
int64_t block_count_after(const std::string& name, const std::string& marker);

// One more than the largest index i of the catalogue names "<head><i>.…"; 0
// when there is none. Throws as block_index_at.
int64_t count_blocks_under(const OrderedMap<std::string, TensorStorage>& catalogue, const std::string& head);

// Extent `axis` (0 to 4) of `tensor` read as a width or a count: the extent
// when the tensor stores at least one element, which its bytes in the file
// then hold (every extent at least 1, their product within 64 bits); 0
// otherwise, so that a tensor of no bytes cannot claim any size.
int64_t stored_extent(const TensorStorage& tensor, int axis);
