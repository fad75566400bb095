// A fault of the program itself (an exception where none was expected) goes
// to the engine log, where every other trace of a failed turn or start is,
// before the page gets its reason word.
#pragma once

#include <exception>
#include <string_view>

namespace velmora::desktop::chat {

// Appends "velmora: <step> failed: <what>" to the engine log. Never fails: a
// log that cannot be written must not turn one fault into two. Any thread.
void log_fault(std::string_view step, std::string_view what);

// The same for the exception being handled (call inside a catch block).
void log_current_exception(std::string_view step);

}  // namespace velmora::desktop::chat
