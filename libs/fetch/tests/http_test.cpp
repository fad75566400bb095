#include "velmora/fetch/http.h"

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace velmora::fetch {
namespace {

using testing::TestServer;

TEST(ValidateUrl, Table) {
  struct Case { std::string url; bool ok; };
  const Case cases[] = {
      {"http://a", true},          {"https://h/m.gguf", true}, {"https://h/a\tb", true},
      {"https://", false},         {"http://", false},         {"", false},
      {"ftp://h/m", false},        {"HTTPS://h/m", false},     {"https://h/a b", false},
      {"https://h/m\n", false},    {"https://h/\rm", false},
  };
  for (const Case& c : cases) {
    auto r = validate_url(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(r.error(), (Error{BadUrl{c.url}}));
    }
  }
}

TEST(ParseContentRange, Table) {
  struct Case { std::string value; std::optional<ContentRange> want; };
  const std::uint64_t max = 18446744073709551615ull;
  const Case cases[] = {
      {"bytes 100-199/1000", ContentRange{100, 1000}},
      {"  bytes 5-/*  ", ContentRange{5, std::nullopt}},
      {"bytes +7-9/ 12 ", ContentRange{7, 12}},
      {"bytes 0-0/18446744073709551615", ContentRange{0, max}},
      {"bytes 3-x/10", ContentRange{3, 10}},  // the end is not checked
      {"bytes */1000", std::nullopt},
      {"Bytes 100-199/1000", std::nullopt},
      {"bytes  100-199/1000", std::nullopt},
      {"bytes 100-199", std::nullopt},
      {"bytes 100/1000", std::nullopt},
      {"bytes +-199/1000", std::nullopt},
      {"bytes -5-199/1000", std::nullopt},
      {"bytes 100-199/", std::nullopt},
      {"bytes 100-199/1x", std::nullopt},
      {"bytes 18446744073709551616-/1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_range(c.value), c.want) << c.value;
}

TEST(ParseDecimal, ContentLengthRule) {
  EXPECT_EQ(parse_decimal("+42"), 42u);
  EXPECT_EQ(parse_decimal("0"), 0u);
  for (const char* bad : {"-1", "4a2", "", "+", "-", " 42", "42 ", "++1", "99999999999999999999"})
    EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
}

class OpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::write_file(TestServer::get().root() / "open.bin", testing::pattern(5000)); }

  std::string url(std::string_view folder, std::string_view query = "") {
    std::string u = server.origin() + "/" + std::string(folder) + "/open.bin";
    if (!query.empty()) u += "?" + std::string(query);
    return u;
  }
  std::string read_all(Body& body) {
    std::string out;
    char buf[1000];
    for (;;) {
      auto n = body.read(std::span<char>(buf, sizeof buf));
      EXPECT_TRUE(n);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  std::expected<Opened, Error> get(const std::string& u, std::uint64_t offset) {
    return open(Client::for_url(server.settings(), u), u, offset);
  }

  TestServer& server = TestServer::get();
};

TEST_F(OpenTest, SendsTheFixedHeadersInOrderAndReadsTheRange) {
  const std::string u = url("plain", "t=headers");
  const std::size_t before = server.requests("t=headers").size();  // earlier repeats of this test
  auto r = get(u, 0);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->content_length, 5000u);
  EXPECT_EQ(r->content_range, (ContentRange{0, 5000}));
  EXPECT_EQ(read_all(r->body), testing::pattern(5000));
  auto log = server.requests("t=headers");
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_NE(log.back().find("range=bytes=0- headers=Host,Accept,Range,Accept-Encoding,User-Agent,Connection"),
            std::string::npos)
      << log.back();
}

TEST_F(OpenTest, ReadsNeverReturnMoreThanAskedAndLoseNothing) {
  const std::string u = url("plain", "t=small-reads");
  auto r = get(u, 100);
  ASSERT_TRUE(r);
  std::string got;
  char buf[7];
  for (;;) {
    auto n = r->body.read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    ASSERT_LE(*n, sizeof buf);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, testing::pattern(5000).substr(100));
}

TEST_F(OpenTest, HubRedirectHop) {
  const std::string cdn = server.origin() + "/cdn2/open.bin";
  struct Case {
    std::string location;
    std::string rstatus;
    bool followed;
  };
  const Case cases[] = {
      {cdn, "302", true},
      {server.origin() + "/cdn/open.bin", "308", true},
      {server.origin() + "/hub/open.bin", "302", false},  // the hub itself
      {"/cdn/open.bin", "302", false},                     // relative
      {"http://127.0.0.1" + cdn.substr(cdn.find(':', 6)), "302", false},
      {"", "302", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "t=hop" + std::to_string(n++);
    const std::string u = url("hub", tag + "&rstatus=" + c.rstatus + "&redirect=" + c.location);
    auto r = get(u, 1000);
    if (c.followed) {
      ASSERT_TRUE(r) << describe(r.error());
      EXPECT_EQ(r->status, 206);
      EXPECT_EQ(read_all(r->body), testing::pattern(5000).substr(1000));
      auto second = server.requests("/cdn");
      ASSERT_FALSE(second.empty());
      EXPECT_NE(second.back().find("range=bytes=1000-"), std::string::npos);
    } else {
      ASSERT_FALSE(r) << c.location;
      EXPECT_EQ(r.error(), (Error{Transport{"Unexpected model delivery host"}})) << c.location;
    }
  }
}

TEST_F(OpenTest, OnlyOneHopFromTheHubButFiveElsewhere) {
  const std::string inner = server.origin() + "/cdn/open.bin?redirect=" + server.origin() + "/cdn2/open.bin";
  // The delivery host's own redirect is handed back, not followed.
  std::string encoded;
  for (char c : inner) encoded += c == '?' ? "%3F" : c == '=' ? "%3D" : std::string(1, c);
  auto twice = get(url("hub", "t=twice&redirect=" + encoded), 0);
  ASSERT_TRUE(twice) << describe(twice.error());
  EXPECT_EQ(twice->status, 302);

  auto other = get(url("elsewhere", "t=chain&redirect=" + encoded), 0);
  ASSERT_TRUE(other) << describe(other.error());
  EXPECT_EQ(other->status, 206);
  EXPECT_EQ(read_all(other->body), testing::pattern(5000));
}

TEST_F(OpenTest, HubMustHonourAResume) {
  auto refused = get(url("hub", "range=ignore"), 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{ResumeRefused{}}));
  auto from_zero = get(url("hub", "range=ignore"), 0);
  ASSERT_TRUE(from_zero);
  EXPECT_EQ(from_zero->status, 200);
  auto elsewhere = get(url("cdn", "range=ignore"), 10);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 200);
}

TEST_F(OpenTest, ErrorStatuses) {
  auto long_body = get(url("plain", "status=404&bodylen=2000"), 0);
  ASSERT_FALSE(long_body);
  EXPECT_EQ(long_body.error(), (Error{HttpStatus{404, std::string(512, 'b')}}));

  auto split = get(url("plain", "status=404&body=utf8split"), 0);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), (Error{HttpStatus{404, std::string(510, 'a')}}));

  auto bad_utf8 = get(url("plain", "status=500&body=ok%FF"), 0);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(), (Error{HttpStatus{500, "ok\xEF\xBF\xBD"}}));

  auto range = get(url("plain", "status=416&content_range=bytes%20*/1000"), 0);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 416);
  EXPECT_EQ(range->content_range, std::nullopt);
  EXPECT_EQ(read_all(range->body), "");
}

TEST_F(OpenTest, SilentServerTimesOutWaitingForTheHead) {
  // The settings give one second to answer.
  auto slow = get(url("plain", "head_ms=2500"), 0);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), (Error{Transport{"timed out waiting for the server's response"}}));
  auto quick_enough = get(url("plain", "head_ms=50"), 0);
  EXPECT_TRUE(quick_enough);
}

TEST_F(OpenTest, TransportFailuresCarryTheClientText) {
  // Nothing listens on port 1; and a certificate nobody vouches for is refused.
  auto refused = get("https://127.0.0.1:1/x", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Transport>());
  Settings untrusted = server.settings();
  untrusted.ca_file.clear();
  const std::string u = url("plain");
  auto tls = open(Client::for_url(untrusted, u), u, 0);
  ASSERT_FALSE(tls);
  ASSERT_TRUE(tls.error().is<Transport>());
  EXPECT_NE(tls.error().get<Transport>().detail.find("certificate"), std::string::npos)
      << tls.error().get<Transport>().detail;
}

}  // namespace
}  // namespace velmora::fetch
