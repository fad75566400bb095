#include "velmora/engine/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "velmora/contracts/unique_fd.h"

namespace velmora::engine {
namespace {

using contracts::UniqueFd;

struct Bound {
  UniqueFd fd;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};

// A listening socket on `address` at a port the kernel picks.
Bound listen_at(int family, const char* address, bool v6only) {
  Bound b;
  b.fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!b.fd) return b;
  sockaddr_storage any{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  } else {
    const int flag = v6only ? 1 : 0;
    ::setsockopt(b.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0 || ::listen(b.fd.get(), 4) != 0) {
    b.fd.reset();
    return b;
  }
  len = sizeof any;
  ::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&any), &len);
  b.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&any)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&any)->sin6_port);
  struct stat st {};
  ::fstat(b.fd.get(), &st);
  b.inode = st.st_ino;
  return b;
}

// What the kernel itself does with a connection to 127.0.0.1:port.
bool reaches(std::uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::vector<proc_net::Row> proc_rows() {
  std::vector<proc_net::Row> all;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    auto rows = proc_net::parse(text.str());
    if (rows) all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

// Each socket alone on its port; the kernel's own routing of a real
// connection is the reference the decision must agree with, and the /proc
// fallback is shown to be the cautious side of it.
TEST(SockDiag, CountsExactlyTheSocketsAnIpv4LoopbackConnectionReaches) {
  struct Case {
    const char* name;
    int family;
    const char* address;
    bool v6only;
    bool proc_counts;  // what the fallback, blind to v6-only, decides
  };
  const Case cases[] = {
      {"IPv4 loopback", AF_INET, "127.0.0.1", false, true},
      {"IPv4 any", AF_INET, "0.0.0.0", false, true},
      {"another loopback address", AF_INET, "127.0.0.2", false, false},
      {"IPv6 any, dual-stack", AF_INET6, "::", false, true},
      {"IPv6 any, v6-only", AF_INET6, "::", true, true},
      // The kernel makes a socket bound to a specific IPv6 address v6-only.
      {"IPv6 loopback", AF_INET6, "::1", true, false},
      {"IPv4-mapped loopback on an IPv6 socket", AF_INET6, "::ffff:127.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bound b = listen_at(c.family, c.address, c.v6only);
    ASSERT_TRUE(b.fd) << std::strerror(errno);
    auto rows = sock_diag::listening(b.port);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const proc_net::Row& row = rows->front();
    EXPECT_EQ(row.inode, b.inode);
    EXPECT_EQ(row.state, proc_net::kListen);
    EXPECT_EQ(row.v6only, c.family == AF_INET6 ? std::optional<bool>(c.v6only) : std::nullopt);

    const bool counted = !proc_net::loopback_listeners(*rows, b.port).empty();
    EXPECT_EQ(counted, reaches(b.port));

    std::vector<proc_net::Row> from_proc;
    for (const auto& r : proc_rows()) {
      if (r.inode == b.inode) from_proc.push_back(r);
    }
    ASSERT_EQ(from_proc.size(), 1u);
    EXPECT_EQ(!proc_net::loopback_listeners(from_proc, b.port).empty(), c.proc_counts);
  }
}

TEST(SockDiag, SeesEverySocketSharingThePort) {
  const Bound v6 = listen_at(AF_INET6, "::", true);
  ASSERT_TRUE(v6.fd);
  // A v6-only socket on [::] leaves the IPv4 side of its port free.
  const UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(v6.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(v4.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(v4.get(), 4), 0);
  struct stat st {};
  ::fstat(v4.get(), &st);

  auto rows = sock_diag::listening(v6.port);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 2u);
  const auto counted = proc_net::loopback_listeners(*rows, v6.port);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted.front().inode, st.st_ino);
}

}  // namespace
}  // namespace velmora::engine
