// UTF-8 checks for text that comes from model libraries and callers.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

bool is_valid_utf8(std::string_view bytes);

// Copies `bytes`, replacing each maximal invalid subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvel
