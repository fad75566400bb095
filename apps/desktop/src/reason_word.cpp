#include "reason_word.h"

namespace velmora::desktop {

std::string_view to_text(ReasonWord word) {
  switch (word) {
    case ReasonWord::blocked: return "blocked";
    case ReasonWord::busy: return "busy";
    case ReasonWord::cancelled: return "cancelled";
    case ReasonWord::changed: return "changed";
    case ReasonWord::closed: return "closed";
    case ReasonWord::connection: return "connection";
    case ReasonWord::context: return "context";
    case ReasonWord::empty: return "empty";
    case ReasonWord::fingerprint: return "fingerprint";
    case ReasonWord::full: return "full";
    case ReasonWord::interrupted: return "interrupted";
    case ReasonWord::memory: return "memory";
    case ReasonWord::missing: return "missing";
    case ReasonWord::runtime: return "runtime";
    case ReasonWord::space: return "space";
    case ReasonWord::startup: return "startup";
    case ReasonWord::stopped: return "stopped";
    case ReasonWord::storage: return "storage";
    case ReasonWord::taken: return "taken";
    case ReasonWord::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace velmora::desktop
