// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6): which
// sockets exist, on which local address and port, in which state, and the
// inode that ties each one to the file descriptors of the processes holding
// it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine::proc_net {

// One socket of a table. IPv4 addresses are held IPv4-mapped
// (::ffff:a.b.c.d), so the rows of both tables compare alike.
struct Row {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint8_t state = 0;
  std::uint64_t inode = 0;
  // For an IPv6 socket, whether it refuses IPv4 connections; unknown where
  // the source does not tell (the /proc tables never do).
  std::optional<bool> v6only;

  bool operator==(const Row&) const = default;
};

inline constexpr std::uint8_t kListen = 0x0A;

// Reads one whole table, header line included; pure, no file access. The
// kernel writes addresses as 32-bit words in this machine's byte order. A row
// that does not read cleanly fails the whole table: a row passed over could be
// the very listener that has to be found.
std::expected<std::vector<Row>, std::string> parse(std::string_view table);

// The rows listening where a connection to 127.0.0.1:port can land:
// 127.0.0.1, 0.0.0.0, their IPv4-mapped forms, and :: unless it is known to
// be v6-only (a v6-only socket never receives an IPv4 connection; one whose
// flag is unknown is counted, as it may).
std::vector<Row> loopback_listeners(const std::vector<Row>& rows, std::uint16_t port);

}  // namespace velmora::engine::proc_net
