#include "velmora/fetch/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "velmora/contracts/text.h"
#include "velmora/contracts/utf8.h"

namespace velmora::fetch {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "velmora-fetch/0.1";
constexpr std::size_t kErrorBodyLimit = 512;

using contracts::trim;

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One request on its own easy handle, driven by its own multi handle so the
// caller decides when data is taken from the socket: between reads nothing
// is received, a pause leaves the connection idle, and each read waits at
// most the read time-out.
struct Exchange {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow = false;
  std::chrono::milliseconds read_timeout{0};

  // The head of the current response (reset by each status line).
  int status = 0;
  std::optional<std::string> location;
  std::optional<std::string> content_length;
  std::optional<std::string> content_range;
  bool head_done = false;
  bool connected = false;  // the request is on its way; the server has the read time-out to answer
  SteadyClock::time_point last_activity = SteadyClock::now();

  // The reader's buffer for the read in progress. Data that does not fit is
  // left with libcurl (the write callback pauses); `skip` counts the bytes
  // of that held data already copied out.
  char* dest = nullptr;
  std::size_t cap = 0;
  std::size_t got = 0;
  std::size_t skip = 0;
  bool held = false;

  bool finished = false;
  CURLcode result = CURLE_OK;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  std::string error_text() const {
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  void perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
  }

  void wait(std::chrono::milliseconds at_most) {
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(at_most.count(), 0)), nullptr);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    ex->last_activity = SteadyClock::now();
    if (line.starts_with("HTTP/")) {
      ex->status = 0;
      ex->location.reset();
      ex->content_length.reset();
      ex->content_range.reset();
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos && sp + 4 <= line.size())
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, ex->status);
    } else if (trim(line).empty()) {
      // The end of one response head. Interim (1xx) heads and the heads of
      // redirects libcurl follows by itself are not the answer.
      const bool interim = ex->status >= 100 && ex->status < 200;
      const bool followed = ex->follow && ex->location && is_redirect(ex->status);
      if (!interim && !followed) ex->head_done = true;
      if (followed) ex->connected = false;  // libcurl connects anew for the next hop
    } else if (iequals_prefix(line, "content-length:")) {
      ex->content_length = std::string(trim(line.substr(15)));
    } else if (iequals_prefix(line, "content-range:")) {
      ex->content_range = std::string(trim(line.substr(14)));
    } else if (iequals_prefix(line, "location:")) {
      ex->location = std::string(trim(line.substr(9)));
    }
    return n;
  }

  static int on_connected(void* self, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(self);
    ex->connected = true;
    ex->last_activity = SteadyClock::now();
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::size_t n = size * count;
    ex->last_activity = SteadyClock::now();
    const std::size_t already = std::min(ex->skip, n);
    const std::size_t avail = n - already;
    if (avail == 0) {
      ex->skip -= already;
      return n;
    }
    const std::size_t room = ex->dest ? ex->cap - ex->got : 0;
    if (room == 0) {
      ex->held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t take = std::min(avail, room);
    std::memcpy(ex->dest + ex->got, data + already, take);
    ex->got += take;
    if (take < avail) {
      // libcurl keeps this whole chunk and hands it over again on unpause.
      ex->skip = already + take;
      ex->held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->skip -= already;
    return n;
  }
};

namespace {

std::expected<std::unique_ptr<Exchange>, Error> start(const Client& client, const std::string& url,
                                                      std::uint64_t offset, bool follow) {
  global_init();
  auto ex = std::make_unique<Exchange>();
  ex->follow = follow;
  ex->read_timeout = client.settings.read_timeout;
  ex->multi = curl_multi_init();
  ex->easy = curl_easy_init();
  if (!ex->multi || !ex->easy) return std::unexpected(Error{Transport{"could not create an HTTP client"}});

  // The fixed request headers, in this order; libcurl adds Host and Accept.
  const std::string range = "Range: bytes=" + std::to_string(offset) + "-";
  for (const std::string& h : {range, std::string("Accept-Encoding: identity"),
                               "User-Agent: " + std::string(kUserAgent), std::string("Connection: close")})
    ex->headers = curl_slist_append(ex->headers, h.c_str());

  CURL* e = ex->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->headers);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, client.settings.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.settings.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, client.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, ex.get());
  if (curl_multi_add_handle(ex->multi, e) != CURLM_OK)
    return std::unexpected(Error{Transport{"could not start the HTTP request"}});

  // Wait for the head. libcurl bounds the connection (and TLS handshake) by
  // the connect time-out; once the request is sent, the server gets the
  // read time-out between signs of life, as for every later read.
  ex->last_activity = SteadyClock::now();
  for (;;) {
    ex->perform();
    const auto quiet_limit = ex->connected ? client.settings.read_timeout
                                           : client.settings.connect_timeout + client.settings.read_timeout;
    if (ex->head_done) return ex;
    if (ex->finished) {
      if (ex->result != CURLE_OK) return std::unexpected(Error{Transport{ex->error_text()}});
      return std::unexpected(Error{Transport{"the connection closed before a response arrived"}});
    }
    const auto quiet = SteadyClock::now() - ex->last_activity;
    if (quiet >= quiet_limit)
      return std::unexpected(Error{Transport{"timed out waiting for the server's response"}});
    ex->wait(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(quiet_limit - quiet),
                      std::chrono::milliseconds(100)));
  }
}

// At most 512 bytes of an error body, as text, cut on a character boundary.
std::string error_detail(Body& body) {
  std::string raw;
  char buf[1024];
  // A little more than the limit, so a character straddling it is seen whole.
  while (raw.size() < kErrorBodyLimit + 8) {
    auto n = body.read(std::span<char>(buf, sizeof buf));
    if (!n) return {};
    if (*n == 0) break;
    raw.append(buf, *n);
  }
  return std::string(contracts::cut_utf8(contracts::lossy_utf8(raw), kErrorBodyLimit));
}

}  // namespace

bool is_hub_url(const HostPolicy& policy, std::string_view url) {
  return !policy.hub_base.empty() && url.starts_with(policy.hub_base);
}

Client Client::for_url(const Settings& settings, std::string_view url) {
  const bool hub = is_hub_url(settings.policy, url);
  Client client{hub ? settings.hub : settings.other, settings.policy, settings.ca_file};
  // The hub's redirect is taken by hand and checked; never by the client.
  if (hub) client.settings.max_redirects = 0;
  return client;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  return contracts::parse_decimal<std::uint64_t>(text, contracts::Plus::allowed);
}

std::expected<void, Error> validate_url(std::string_view url) {
  const bool scheme = (url.starts_with("https://") && url.size() > 8) || (url.starts_with("http://") && url.size() > 7);
  const bool clean = url.find_first_of(" \r\n") == std::string_view::npos;
  if (!scheme || !clean) return std::unexpected(Error{BadUrl{std::string(url)}});
  return {};
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_decimal(range.substr(0, dash));
  if (!start) return std::nullopt;
  const auto total_text = trim(value.substr(slash + 1));
  if (total_text == "*") return ContentRange{*start, std::nullopt};
  const auto total = parse_decimal(total_text);
  if (!total) return std::nullopt;
  return ContentRange{*start, *total};
}

Body::Body() = default;
Body::Body(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

std::expected<std::size_t, IoError> Body::read(std::span<char> buffer) {
  Exchange* ex = exchange_.get();
  if (!ex || buffer.empty()) return 0;
  ex->dest = buffer.data();
  ex->cap = buffer.size();
  ex->got = 0;
  if (ex->held) {
    // Hands back what libcurl kept from the last read, into this buffer.
    ex->held = false;
    curl_easy_pause(ex->easy, CURLPAUSE_CONT);
  }
  const auto deadline = SteadyClock::now() + ex->read_timeout;
  while (ex->got == 0 && !ex->finished && !ex->held) {
    ex->perform();
    if (ex->got > 0 || ex->finished) break;
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      ex->dest = nullptr;
      ex->cap = 0;
      return std::unexpected(io_error(std::errc::timed_out, "timed out reading the response body"));
    }
    ex->wait(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  const std::size_t got = ex->got;
  ex->dest = nullptr;
  ex->cap = 0;
  if (got > 0) return got;
  if (ex->finished && ex->result != CURLE_OK)
    return std::unexpected(io_error(std::errc::connection_aborted, ex->error_text()));
  return 0;
}

std::expected<Opened, Error> open(const Client& client, std::string_view url_view, std::uint64_t offset) {
  const std::string url(url_view);
  const bool hub = is_hub_url(client.policy, url);
  auto first = start(client, url, offset, !hub && client.settings.max_redirects > 0);
  if (!first) return std::unexpected(first.error());
  std::unique_ptr<Exchange> ex = std::move(*first);

  if (hub && is_redirect(ex->status)) {
    // One hop, only to a delivery host of the hosting service.
    const std::string location = ex->location.value_or("");
    const auto& prefixes = client.policy.delivery_prefixes;
    const bool allowed = std::any_of(prefixes.begin(), prefixes.end(),
                                     [&](const std::string& p) { return !p.empty() && location.starts_with(p); });
    if (!allowed) return std::unexpected(Error{Transport{"Unexpected model delivery host"}});
    ex.reset();
    auto second = start(client, location, offset, false);
    if (!second) return std::unexpected(second.error());
    ex = std::move(*second);
  }

  const std::uint16_t status = static_cast<std::uint16_t>(ex->status);
  Opened opened;
  opened.status = status;
  if (ex->content_length) opened.content_length = parse_decimal(*ex->content_length);
  if (ex->content_range) {
    opened.content_range = parse_content_range(*ex->content_range);
    opened.content_range_text = ex->content_range;
  }

  if (status < 400) {
    if (hub && offset > 0 && status == 200)
      return std::unexpected(Error{ResumeRefused{}});
    opened.body = Body(std::move(ex));
    return opened;
  }
  if (status == 416) return opened;  // empty body; the job judges it
  Body body(std::move(ex));
  return std::unexpected(Error{HttpStatus{status, error_detail(body)}});
}

}  // namespace velmora::fetch
