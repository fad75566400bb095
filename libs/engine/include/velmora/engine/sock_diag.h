// The kernel's own answer to "which TCP sockets listen on this port", asked
// over netlink socket diagnostics. Unlike the /proc tables it says whether an
// IPv6 socket is v6-only, that is whether it can take IPv4 connections at all.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmora/engine/proc_net.h"

namespace velmora::engine::sock_diag {

// Every listening TCP socket on `port`, IPv4 and IPv6, as rows of the same
// shape as the /proc tables', with `v6only` filled in for IPv6 sockets. Fails
// when the kernel has no socket diagnostics for us (no netlink, a module
// missing, a sandbox refusing it): the caller then falls back to /proc.
std::expected<std::vector<proc_net::Row>, std::string> listening(std::uint16_t port);

}  // namespace velmora::engine::sock_diag
