// The HTTP layer of the downloader: one GET from a byte offset, the host
// policy of the model hosting service, and a blocking reader over the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/fetch/error.h"

namespace velmora::fetch {

// Where models may come from. A URL that begins with hub_base is a hub URL:
// it may be redirected once, and only to one of the delivery prefixes.
struct HostPolicy {
  std::string hub_base;                         // "https://" + host + "/"
  std::vector<std::string> delivery_prefixes;   // in order
};

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{5000};   // each wait for data
  std::chrono::milliseconds write_timeout{30000};
  long max_redirects = 0;                         // followed by the client itself
};

// Everything the downloader needs to know about the network. The
// application passes its own constants; tests point these at loopback.
struct Settings {
  HostPolicy policy;
  ClientSettings hub{};
  ClientSettings other{std::chrono::milliseconds{15000}, std::chrono::milliseconds{500},
                       std::chrono::milliseconds{30000}, 5};
  // Trust these certificate authorities (PEM file) instead of the system
  // store; empty: the system store. Tests use a throw-away authority.
  std::filesystem::path ca_file;
  // How long a body may deliver nothing before the attempt counts as interrupted.
  std::chrono::milliseconds stall_limit{30000};
};

bool is_hub_url(const HostPolicy& policy, std::string_view url);

// The client for one download: the settings column chosen by the URL.
struct Client {
  ClientSettings settings;
  HostPolicy policy;
  std::filesystem::path ca_file;

  static Client for_url(const Settings& settings, std::string_view url);
};

struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};

// A run of decimal digits, optionally after one "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

std::expected<void, Error> validate_url(std::string_view url);
std::optional<ContentRange> parse_content_range(std::string_view value);

struct Exchange;  // one HTTP exchange in flight (private)

// Blocking reader over a response body. Each read waits at most the
// client's read time-out and never returns more than asked for. Errors:
// timed_out (nothing arrived in time), or another kind with the client's text.
// Not thread-safe: one owner thread.
class Body {
 public:
  Body();
  explicit Body(std::unique_ptr<Exchange> exchange);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();  // closes the connection

  // 0 means the end of the body.
  std::expected<std::size_t, IoError> read(std::span<char> buffer);

 private:
  std::unique_ptr<Exchange> exchange_;
};

struct Opened {
  std::optional<std::uint64_t> content_length;
  std::optional<ContentRange> content_range;
  // The Content-Range header as received, for saying what was wrong with it.
  std::optional<std::string> content_range_text;
  Body body;
  std::uint16_t status = 0;
};

// GET url from byte offset; returns once the response head has arrived.
// A hub that answers a resume with the whole file gives ResumeRefused.
std::expected<Opened, Error> open(const Client& client, std::string_view url, std::uint64_t offset);

}  // namespace velmora::fetch
