#include "content_policy.h"

#include <string>

namespace velmora::desktop {

namespace {
constexpr const char* script_hashes[] = {
#include "script_hashes.inc"
};
}  // namespace

std::string_view content_policy() {
  static const std::string policy = [] {
    std::string p =
        "default-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
        "script-src 'self'";
    for (const char* hash : script_hashes) {
      p += ' ';
      p += hash;
    }
    return p;
  }();
  return policy;
}

}  // namespace velmora::desktop
