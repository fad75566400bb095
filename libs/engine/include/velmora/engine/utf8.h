// UTF-8 checks for text read off the wire.
#pragma once

#include <string>
#include <string_view>

namespace velmora::engine {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace velmora::engine
