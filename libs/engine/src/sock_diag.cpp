#include "velmora/engine/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "velmora/contracts/unique_fd.h"

namespace velmora::engine::sock_diag {

namespace {

std::string failed(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Reads the attributes after the message for the v6-only flag.
std::optional<bool> v6only_of(const nlmsghdr* header, const inet_diag_msg* msg) {
  const auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(msg) +
                                                          NLMSG_ALIGN(sizeof(inet_diag_msg)));
  int left = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
      return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
    }
  }
  return std::nullopt;
}

std::optional<proc_net::Row> row_of(const nlmsghdr* header, std::uint16_t port) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (msg->idiag_state != TCP_LISTEN || ntohs(msg->id.idiag_sport) != port) return std::nullopt;
  proc_net::Row row;
  row.port = port;
  row.state = proc_net::kListen;
  row.inode = msg->idiag_inode;
  if (msg->idiag_family == AF_INET) {
    row.address[10] = row.address[11] = 0xff;
    std::memcpy(&row.address[12], &msg->id.idiag_src[0], 4);
  } else {
    std::memcpy(row.address.data(), msg->id.idiag_src, 16);
    // Without the attribute nothing shows the socket cannot take IPv4: it
    // stays counted.
    row.v6only = v6only_of(header, msg);
  }
  return row;
}

// One dump of the listening sockets of one address family.
std::expected<void, std::string> dump(int fd, std::uint8_t family, std::uint16_t port,
                                      std::vector<proc_net::Row>* rows) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = family;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(failed("could not ask the kernel for its sockets", errno));
  }
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("no answer from the kernel about its sockets", errno));
    }
    if (n == 0) return std::unexpected(std::string("the kernel's socket list ended early"));
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != family) continue;  // a late answer to an earlier question
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return std::unexpected(failed("the kernel refused to list its sockets", -error->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (auto row = row_of(header, port)) rows->push_back(*row);
    }
  }
}

}  // namespace

std::expected<std::vector<proc_net::Row>, std::string> listening(std::uint16_t port) {
  contracts::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::unexpected(failed("no socket diagnostics", errno));
  // The kernel answers at once; a second is ample and keeps every wait bounded.
  const timeval limit{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(failed("no socket diagnostics", errno));
  }
  std::vector<proc_net::Row> rows;
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    if (auto ok = dump(fd.get(), family, port, &rows); !ok) return std::unexpected(ok.error());
  }
  return rows;
}

}  // namespace velmora::engine::sock_diag
