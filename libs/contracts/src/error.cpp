#include "velmora/contracts/error.h"

#include <utility>

namespace velmora::contracts {

Error make_error(std::uint8_t kind, std::string message) {
  return Error{std::move(message), {}, kind};
}

}  // namespace velmora::contracts
