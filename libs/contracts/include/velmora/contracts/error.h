// The error record shared by the native libraries: a lower-case message
// without a final full stop, open details, and a small kind code.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::contracts {

struct Error {
  std::string message;
  std::map<std::string, nlohmann::json> details;
  std::uint8_t kind = 0;

  bool operator==(const Error&) const = default;
};

// An error of the given kind with no details.
Error make_error(std::uint8_t kind, std::string message);

}  // namespace velmora::contracts
