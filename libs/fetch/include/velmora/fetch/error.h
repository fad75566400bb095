// The downloader's error values. `Error` is what an operation returns;
// `FailReason` is its plain copy that can travel in progress records.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "velmora/contracts/io_error.h"

namespace velmora::fetch {

using contracts::errno_error;
using contracts::io_error;
using contracts::IoError;

struct InsufficientDisk {
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  bool operator==(const InsufficientDisk&) const = default;
};
struct HashMismatch {
  std::string expected;
  std::string actual;
  bool operator==(const HashMismatch&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
struct BadSha256 {
  bool operator==(const BadSha256&) const = default;
};
struct BadUrl {
  std::string url;
  bool operator==(const BadUrl&) const = default;
};
struct SizeMismatch {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
  bool operator==(const SizeMismatch&) const = default;
};
// The hub answered a resume with the whole file: the partial data cannot be
// continued from that host.
struct ResumeRefused {
  bool operator==(const ResumeRefused&) const = default;
};
struct HttpStatus {
  std::uint16_t status = 0;
  std::string detail;
  bool operator==(const HttpStatus&) const = default;
};
struct Transport {
  std::string detail;
  bool operator==(const Transport&) const = default;
};
struct Io {
  IoError error;
  bool operator==(const Io&) const = default;
};

// Why a download failed, as a copyable value (no operating-system handle).
struct FailReason {
  using Value = std::variant<InsufficientDisk, HashMismatch, Cancelled, Interrupted, BadSha256,
                             BadUrl, SizeMismatch, ResumeRefused, HttpStatus, Transport>;
  Value value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T& get() const { return std::get<T>(value); }
  bool operator==(const FailReason&) const = default;
};

struct Error {
  using Value = std::variant<InsufficientDisk, HashMismatch, Cancelled, Interrupted, BadSha256,
                             BadUrl, SizeMismatch, ResumeRefused, HttpStatus, Transport, Io>;
  Value value;

  Error(Value v) : value(std::move(v)) {}
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T& get() const { return std::get<T>(value); }
  bool operator==(const Error&) const = default;

  // The same error as a FailReason; an I/O error becomes Transport with the
  // system's text.
  FailReason snapshot() const;
};

// A one-line lower-case text of the error, for tools and logs of the caller.
std::string describe(const Error& error);

}  // namespace velmora::fetch
