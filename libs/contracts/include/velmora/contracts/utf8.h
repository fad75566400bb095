// UTF-8 checks for texts that come from files, servers and child processes.
#pragma once

#include <string>
#include <string_view>

namespace velmora::contracts {

bool valid_utf8(std::string_view text);

// Each invalid sequence becomes U+FFFD, as a browser would show it.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of valid UTF-8 text of at most max bytes that does not
// end inside a character.
std::string_view cut_utf8(std::string_view text, std::size_t max);

}  // namespace velmora::contracts
