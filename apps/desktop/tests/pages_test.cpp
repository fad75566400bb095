#include "pages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "content_policy.h"

namespace velmora::desktop {
namespace {

std::string read_source(std::string_view path) {
  std::ifstream in(path == "vendor/markdown-it.js" ? std::string(VELMORA_VENDORED_MARKDOWN_IT)
                                                    : std::string(VELMORA_PAGES_DIR) + "/" + std::string(path),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string as_text(const Page& page) {
  return {reinterpret_cast<const char*>(page.bytes.data()), page.bytes.size()};
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return {reinterpret_cast<char*>(out), static_cast<std::size_t>(n)};
}

TEST(Pages, EveryFileIsServedAsBuiltWithItsType) {
  auto paths = page_paths();
  ASSERT_FALSE(paths.empty());
  for (auto path : paths) {
    SCOPED_TRACE(std::string(path));
    const Page* found = find_page("/" + std::string(path));
    ASSERT_NE(found, nullptr);
    const Page& page = *found;
    EXPECT_EQ(page.path, path);
    const std::string source = read_source(path);
    EXPECT_TRUE(as_text(page) == source) << "embedded " << page.bytes.size() << " bytes, source "
                                         << source.size() << " bytes";
  }
  EXPECT_EQ(find_page("app.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(find_page("shared/copy.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_page("shared/inter-latin-wght-normal.woff2")->content_type, "font/woff2");
  EXPECT_EQ(find_page("shared/NOTICE")->content_type, "text/plain; charset=utf-8");
}

// The origin's root is the start page; any other path that is not an
// embedded file is missing, so a mistyped one fails where it is loaded.
TEST(Pages, TheRootIsTheStartPageAndAnUnknownPathIsMissing) {
  const Page* start = find_page("index.html");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_page(""), start);
  EXPECT_EQ(find_page("/"), start);
  for (auto path : {"nope.html", "/shared/", "shared/../index.html", "shared/copy.js/x", "APP.CSS",
                    "/index.html?x=1", "chat.j", "/shared/copy.js "}) {
    EXPECT_EQ(find_page(path), nullptr) << path;
  }
}

TEST(Pages, PolicyHasItsDirectivesInOrderAndTheDigestOfEveryScript) {
  const std::string policy(content_policy());
  EXPECT_TRUE(policy.starts_with(
      "default-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; script-src "))
      << policy;
  int scripts = 0;
  for (auto path : page_paths()) {
    if (!path.ends_with(".js")) continue;
    ++scripts;
    std::string source = "'sha256-" + sha256_base64(as_text(*find_page(path))) + "'";
    EXPECT_NE(policy.find(source), std::string::npos) << path;
  }
  EXPECT_EQ(scripts, 12);
}

}  // namespace
}  // namespace velmora::desktop
