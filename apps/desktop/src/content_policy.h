// The content security policy sent with every page file.
#pragma once

#include <string_view>

namespace velmora::desktop {

// The pages may load only their own files and scripts whose digests the
// build computed; they may connect nowhere but their own origin, so neither
// the local engine nor any network host is reachable from a page.
std::string_view content_policy();

}  // namespace velmora::desktop
