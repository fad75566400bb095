// The page files carried inside the executable: Brotli-compressed at build
// time, decompressed on first use and kept for the rest of the run.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

struct Page {
  std::string_view path;          // below the origin, without the leading slash
  std::string_view content_type;  // chosen from the extension
  std::span<const unsigned char> bytes;
};

// The page at `path` ("shared/copy.js", "/index.html"; the origin's root is
// the start page), or null for a path that is none of the embedded files, so
// that a mistyped one fails where it is loaded. Any thread; the first call
// for a page decompresses it.
const Page* find_page(std::string_view path);

// Every embedded path, in build order.
std::vector<std::string_view> page_paths();

// The content type for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace velmora::desktop
