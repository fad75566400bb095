#include "velmora/engine/proc_net.h"

#include <charconv>
#include <cstring>

namespace velmora::engine::proc_net {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

template <typename T>
bool number(std::string_view s, int base, T* out) {
  if (base == 16 ? !is_hex(s) : (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)) {
    return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc{} && end == s.data() + s.size();
}

// "0100007F:1F90" or 32 hex digits, a colon and the port.
bool endpoint(std::string_view s, Row* row) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = s.substr(0, colon);
  if (s.size() - colon - 1 != 4 || !number(s.substr(colon + 1), 16, &row->port)) return false;
  if (address.size() != 8 && address.size() != 32) return false;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t at = 0;
  if (address.size() == 8) {
    bytes[10] = bytes[11] = 0xff;
    at = 12;
  }
  for (std::size_t word = 0; word < address.size() / 8; ++word, at += 4) {
    std::uint32_t value = 0;
    if (!number(address.substr(word * 8, 8), 16, &value)) return false;
    std::memcpy(&bytes[at], &value, 4);  // written in this machine's byte order
  }
  row->address = bytes;
  return true;
}

}  // namespace

std::expected<std::vector<Row>, std::string> parse(std::string_view table) {
  std::vector<Row> rows;
  const auto first_end = table.find('\n');
  const std::string_view header = table.substr(0, first_end);
  if (header.find("local_address") == std::string_view::npos) {
    return std::unexpected(std::string("the socket table has no header line"));
  }
  std::size_t number_of_line = 1;
  std::string_view rest = first_end == std::string_view::npos ? std::string_view() : table.substr(first_end + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++number_of_line;
    const auto f = fields(line);
    if (f.empty()) continue;
    Row row;
    // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
    const bool ok = f.size() >= 10 && f[0].size() >= 2 && f[0].back() == ':' &&
                    f[0].substr(0, f[0].size() - 1).find_first_not_of("0123456789") == std::string_view::npos &&
                    endpoint(f[1], &row) && f[3].size() == 2 && number(f[3], 16, &row.state) &&
                    number(f[9], 10, &row.inode);
    if (!ok) return std::unexpected("unreadable row in the socket table at line " + std::to_string(number_of_line));
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> loopback_listeners(const std::vector<Row>& rows, std::uint16_t port) {
  static constexpr std::array<std::uint8_t, 16> kAny{};
  static constexpr std::array<std::uint8_t, 16> kMappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  static constexpr std::array<std::uint8_t, 16> kMappedLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::vector<Row> out;
  for (const Row& r : rows) {
    if (r.state != kListen || r.port != port) continue;
    if (r.address == kAny && r.v6only == true) continue;
    if (r.address == kAny || r.address == kMappedAny || r.address == kMappedLoopback) out.push_back(r);
  }
  return out;
}

}  // namespace velmora::engine::proc_net
