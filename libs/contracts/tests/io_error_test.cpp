#include "velmora/contracts/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace velmora::contracts {
namespace {

// Callers decide on the code (a full disk, a time-out) and show the text, so
// both must survive the trip through errno_error.
TEST(ErrnoError, KeepsTheCodeAndNamesTheNumber) {
  struct Case {
    int err;
    std::error_code code;
    std::string message;
  };
  const Case cases[] = {
      {ENOSPC, std::error_code(ENOSPC, std::generic_category()), "No space left on device (os error 28)"},
      {ENOENT, std::make_error_code(std::errc::no_such_file_or_directory), "No such file or directory (os error 2)"},
      // A socket time-out reports EAGAIN.
      {EAGAIN, std::make_error_code(std::errc::timed_out), "timed out (os error 11)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const IoError e = errno_error(c.err);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace velmora::contracts
