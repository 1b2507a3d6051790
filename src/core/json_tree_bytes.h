// How much memory parsing outside JSON may take, known before parsing.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvo {

// Bytes one value or member name of a parsed tree holds at most (its node,
// its container's slot and the allocator's overhead); string contents are
// counted apart.
inline constexpr size_t kJsonBytesPerValue = 128;

// Bytes the tree parsed from `text` may hold at most: the text's own bytes
// (string contents) plus kJsonBytesPerValue for each value and member name
// it can make, counted by the same structural scan as ReadJson's limits (no
// parse, no allocation). Lets a caller count the memory a parse will take
// before it starts.
size_t JsonTreeBytesBound(std::string_view text);

}  // namespace talvo
