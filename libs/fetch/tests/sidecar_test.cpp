#include "velmora/fetch/sidecar.h"

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace velmora::fetch {
namespace {

const std::string kSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class SidecarTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir = testing::make_temp_dir();
};

TEST_F(SidecarTest, StoreThenLoadRoundTripsWithTheExactByteFormat) {
  const Sidecar s{"https://h.example/a=b/m.gguf?x=1", kSha, 1107409024};
  const auto meta = dir / "m.gguf.part.meta";
  testing::write_file(dir / "m.gguf.part.meta.tmp", "left over from a failed write, longer than the new one......"
                                                   "...........................................................");
  ASSERT_TRUE(store(meta, s));
  EXPECT_EQ(testing::read_file(meta),
            "velmora-part-1\nurl=" + s.url + "\nsha256=" + kSha + "\nbytes=1107409024\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.gguf.part.meta.tmp"));
  auto loaded = load(meta);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, s);
  // Replacing is atomic and complete.
  ASSERT_TRUE(store(meta, Sidecar{"https://x/", kSha, 0}));
  EXPECT_EQ((*load(meta))->bytes, 0u);
}

TEST_F(SidecarTest, LoadTable) {
  const std::string head = "velmora-part-1\nurl=https://h/m\nsha256=" + kSha + "\n";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;  // loaded
    std::string error;                   // else this message
  };
  const Case cases[] = {
      {head + "bytes=42\n", 42, ""},
      {head + "bytes=+42\n", 42, ""},
      {head + "bytes=42", 42, ""},  // last line without a line feed
      {"velmora-part-1\r\nurl=https://h/m\r\nsha256=" + kSha + "\r\nbytes=7\r\n", 7, ""},
      {head + "bytes=7\nextra=ignored\n", 7, ""},
      {head + "bytes=18446744073709551615\n", 18446744073709551615ull, ""},
      {head + "bytes= 42\n", std::nullopt, "sidecar byte count is not an integer:  42"},
      {head + "bytes=-1\n", std::nullopt, "sidecar byte count is not an integer: -1"},
      {head + "bytes=\n", std::nullopt, "sidecar byte count is not an integer: "},
      {head + "bytes=+\n", std::nullopt, "sidecar byte count is not an integer: +"},
      {head + "bytes=18446744073709551616\n", std::nullopt,
       "sidecar byte count is not an integer: 18446744073709551616"},
      {head + "bytes=42\r", std::nullopt, "sidecar byte count is not an integer: 42\r"},
      {"velmora-part-2\nurl=x\n", std::nullopt, "unknown sidecar version: velmora-part-2"},
      {"", std::nullopt, "unknown sidecar version: "},
      {"velmora-part-1\nurl=https://h/m\n", std::nullopt, "sidecar is missing sha256"},
      {"velmora-part-1\nurl=https://h/m\nsha=" + kSha + "\nbytes=1\n", std::nullopt,
       "sidecar line \"sha=" + kSha + "\" is not sha256"},
      {"velmora-part-1\nURL=a\"b\\c\td\n", std::nullopt, "sidecar line \"URL=a\\\"b\\\\c\\td\" is not url"},
      {"velmora-part-1\nurl=x\nsha256=y\nbytes=1\x01\n", std::nullopt,
       "sidecar byte count is not an integer: 1\x01"},
      {"velmora-part-1\nurl=\xff\n", std::nullopt, "stream did not contain valid UTF-8"},
  };
  const auto meta = dir / "m.part.meta";
  for (const Case& c : cases) {
    testing::write_file(meta, c.text);
    auto r = load(meta);
    if (c.bytes) {
      ASSERT_TRUE(r && *r) << c.text;
      EXPECT_EQ((*r)->bytes, *c.bytes);
      EXPECT_EQ((*r)->url, "https://h/m");
      EXPECT_EQ((*r)->sha256, kSha);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, std::errc::bad_message);
    }
  }
  auto absent = load(dir / "absent.meta");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(SidecarTest, PartPathsAppendToTheWholeName) {
  auto p = part_paths(dir / "a.gguf");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->part, dir / "a.gguf.part");
  EXPECT_EQ(p->meta, dir / "a.gguf.part.meta");
  for (const char* bad : {"/", "", "models/.."}) {
    auto r = part_paths(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "destination has no file name");
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
}

}  // namespace
}  // namespace velmora::fetch
