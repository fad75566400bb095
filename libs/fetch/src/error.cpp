/*
 * Turns download errors into what callers see. snapshot gives the FailReason carried by progress
 * reports, and describe gives one readable message per error kind. Both visit the Error's variant
 * and choose the branch at compile time.
 */
#include "velmora/fetch/error.h"

namespace velmora::fetch {

FailReason Error::snapshot() const {
  return std::visit(
      [](const auto& e) -> FailReason {
        using T = std::decay_t<decltype(e)>;
        // An Io error is reported as a Transport holding only its message, so a FailReason never
        // carries an IoError code; every other alternative is copied unchanged.
        if constexpr (std::is_same_v<T, Io>)
          return FailReason{Transport{e.error.message}};
        else
          return FailReason{e};
      },
      value);
}

std::string describe(const Error& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // Each known alternative gets its own wording. The last branch reads e.error.message,
        // which Io provides, so any alternative reaching it without that member would not compile.
        if constexpr (std::is_same_v<T, InsufficientDisk>)
          return "not enough free space: " + std::to_string(e.needed) + " bytes needed, " +
                 std::to_string(e.available) + " available";
        else if constexpr (std::is_same_v<T, HashMismatch>)
          return "sha256 mismatch: expected " + e.expected + ", got " + e.actual;
        else if constexpr (std::is_same_v<T, Cancelled>)
          return "download cancelled";
        else if constexpr (std::is_same_v<T, Interrupted>)
          return "download interrupted";
        else if constexpr (std::is_same_v<T, BadSha256>)
          return "malformed sha256 digest";
        else if constexpr (std::is_same_v<T, BadUrl>)
          return "refused url: " + e.url;
        else if constexpr (std::is_same_v<T, SizeMismatch>)
          return "size mismatch: expected " + std::to_string(e.expected) + " bytes, server has " +
                 std::to_string(e.actual);
        else if constexpr (std::is_same_v<T, ResumeRefused>)
          return "the hub did not honour the resume range";
        else if constexpr (std::is_same_v<T, HttpStatus>)
          return "HTTP status " + std::to_string(e.status) + (e.detail.empty() ? "" : ": " + e.detail);
        else if constexpr (std::is_same_v<T, Transport>)
          return e.detail;
        else
          return e.error.message;
      },
      error.value);
}

}  // namespace velmora::fetch
