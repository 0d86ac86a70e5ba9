// Bounded copies and white-space handling of plain C texts.
#pragma once

#include <cstddef>
#include <string>

namespace vmsteward {

// Copies min(strlen(source), size-1) bytes and a NUL; nothing when size is 0.
// Returns strlen(source): a result >= size means the text was cut.
size_t copy_bounded(char* destination, const char* source, size_t size);

// Appends source to the terminated text in destination within size bytes in all, always
// terminating (nothing written when size is 0). Returns strlen(destination) + strlen(source),
// the destination's length counted only within size (a size of 0 reads nothing of it).
size_t append_bounded(char* destination, const char* source, size_t size);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends, in place. A byte of
// 0x80 or above is never white space and stops the trimming at either end.
void trim_white_space(char* text);
void trim_white_space(std::string& text);

// False for infinities and NaN.
bool is_finite(double value);

}  // namespace vmsteward
