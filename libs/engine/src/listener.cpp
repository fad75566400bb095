#include "velmora/engine/listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "velmora/engine/proc_net.h"
#include "velmora/engine/sock_diag.h"

namespace velmora::engine {

namespace {

// /proc files report no size: read until the end.
std::expected<std::string, int> read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int e = n < 0 ? errno : 0;
    ::close(fd);
    if (e != 0) return std::unexpected(e);
    return text;
  }
}

std::expected<std::vector<proc_net::Row>, std::string> table(const char* path, bool optional) {
  auto text = read_all(path);
  if (!text) {
    // Without IPv6 in the kernel there is no tcp6 table, and no IPv6 listener.
    if (optional && text.error() == ENOENT) return std::vector<proc_net::Row>{};
    return std::unexpected(std::string("could not read ") + path + ": " + std::strerror(text.error()));
  }
  auto rows = proc_net::parse(*text);
  if (!rows) return std::unexpected(std::string(path) + ": " + rows.error());
  return rows;
}

// Removes from `wanted` every socket inode among the open files of `pid`.
void strike_held(pid_t pid, std::set<std::uint64_t>* wanted) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // gone, or not ours to look into: it proves nothing
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[64];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    const std::string_view target(link, static_cast<std::size_t>(n));
    if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
    const std::string_view digits = target.substr(8, target.size() - 9);
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc{} || end != digits.data() + digits.size()) continue;
    wanted->erase(inode);
    if (wanted->empty()) break;
  }
  ::closedir(d);
}

// The server's relatives: descendants by parent link (the launcher's node, or
// a worker it forked) and the members of its process group (what a group
// kill reaches, including orphans handed to init).
std::vector<pid_t> relatives(pid_t server) {
  std::multimap<pid_t, pid_t> children;
  std::vector<pid_t> in_group;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    auto stat = read_all("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pid == server) continue;
    children.emplace(ppid, pid);
    if (pgrp == server) in_group.push_back(pid);
  }
  ::closedir(d);
  std::set<pid_t> found(in_group.begin(), in_group.end());
  std::vector<pid_t> queue{server};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    const auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      if (found.insert(it->second).second) queue.push_back(it->second);
    }
  }
  return {found.begin(), found.end()};
}

// The kernel's listening sockets on the port: from socket diagnostics, or
// where those are unavailable, from the /proc tables (which cannot tell a
// v6-only socket, so one on [::] is counted as if it took IPv4).
std::expected<std::vector<proc_net::Row>, std::string> sockets(std::uint16_t port) {
  if (auto rows = sock_diag::listening(port)) return rows;
  auto v4 = table("/proc/net/tcp", false);
  if (!v4) return std::unexpected(v4.error());
  auto v6 = table("/proc/net/tcp6", true);
  if (!v6) return std::unexpected(v6.error());
  v4->insert(v4->end(), v6->begin(), v6->end());
  return v4;
}

}  // namespace

std::expected<Listening, std::string> who_listens(std::uint16_t port, pid_t server) {
  auto rows = sockets(port);
  if (!rows) return std::unexpected(rows.error());
  const auto listeners = proc_net::loopback_listeners(*rows, port);
  if (listeners.empty()) return Listening::absent;
  if (server <= 0) return Listening::foreign;

  std::set<std::uint64_t> wanted;
  for (const auto& row : listeners) {
    if (row.inode == 0) return Listening::foreign;  // held by no file: nobody can show it is theirs
    wanted.insert(row.inode);
  }
  strike_held(server, &wanted);
  if (wanted.empty()) return Listening::owned;
  for (const pid_t pid : relatives(server)) {
    strike_held(pid, &wanted);
    if (wanted.empty()) return Listening::owned;
  }
  return Listening::foreign;
}

}  // namespace velmora::engine
