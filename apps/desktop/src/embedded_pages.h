// The compressed page files as the build placed them in the executable
// (see the generated pages.S and pages_table.cpp).
#pragma once

#include <cstddef>

namespace velmora::desktop {

struct EmbeddedPage {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};

extern const EmbeddedPage embedded_pages[];
extern const std::size_t embedded_page_count;

}  // namespace velmora::desktop
