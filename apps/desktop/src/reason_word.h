// The reason words: why a command was refused or a step failed, as the pages
// receive them. Native code passes the enum; the word is written out only
// where a value leaves for the page (the bridge's rejection, a record's field).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace velmora::desktop {

enum class ReasonWord {
  blocked,
  busy,
  cancelled,
  changed,
  closed,
  connection,
  context,
  empty,
  fingerprint,
  full,
  interrupted,
  memory,
  missing,
  runtime,
  space,
  startup,
  stopped,
  storage,
  taken,
  unknown,
};

// The word the pages receive.
std::string_view to_text(ReasonWord word);

inline std::ostream& operator<<(std::ostream& out, ReasonWord word) { return out << to_text(word); }

// A rejection with `word`, for a command's Outcome.
inline std::string rejection(ReasonWord word) { return std::string(to_text(word)); }

}  // namespace velmora::desktop
