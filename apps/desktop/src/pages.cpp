#include "pages.h"

#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "embedded_pages.h"

namespace velmora::desktop {

namespace {

struct Entry {
  std::once_flag once;
  std::vector<unsigned char> data;
  Page page;
};

std::vector<unsigned char> decompress(const EmbeddedPage& file) {
  std::vector<unsigned char> out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const unsigned char* next_in = file.begin;
  std::size_t available_in = static_cast<std::size_t>(file.end - file.begin);
  unsigned char buffer[64 * 1024];
  BrotliDecoderResult result;
  do {
    unsigned char* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    // The build wrote these bytes; a corrupt one means a broken executable.
    std::fprintf(stderr, "velmora: embedded page %s is corrupt\n", file.path);
    std::abort();
  }
  return out;
}

std::vector<Entry>& entries() {
  static std::vector<Entry> table(embedded_page_count);
  return table;
}

const Page& load(std::size_t index) {
  Entry& entry = entries()[index];
  std::call_once(entry.once, [&] {
    const EmbeddedPage& file = embedded_pages[index];
    entry.data = decompress(file);
    entry.page = Page{file.path, content_type_for(file.path), entry.data};
  });
  return entry.page;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},   {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".webp", "image/webp"},                 {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},   {".json", "application/json"},
  };
  for (const auto& kind : kinds) {
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "text/plain; charset=utf-8";
}

const Page* find_page(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (std::size_t i = 0; i < embedded_page_count; ++i) {
    if (embedded_pages[i].path == path) return &load(i);
  }
  return nullptr;
}

std::vector<std::string_view> page_paths() {
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < embedded_page_count; ++i) paths.push_back(embedded_pages[i].path);
  return paths;
}

}  // namespace velmora::desktop
