#include "chat/saved_chat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <velmora/contracts/unique_fd.h>

namespace velmora::desktop::chat {

namespace {

// The process's umask, read where asking for it does not change it for a
// moment under the other threads; the usual 022 if it cannot be read.
mode_t current_umask() {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return mask;
}

ReasonWord reason_for(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG ? ReasonWord::space : ReasonWord::storage;
}

}  // namespace

std::expected<void, ReasonWord> write_saved_chat(const std::string& path, std::string_view text) {
  // The temporary file lives in the same folder, so the rename is atomic.
  std::string temp = path + ".XXXXXX";
  contracts::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(reason_for(errno));
  auto discard = [&temp](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(reason_for(error));
  };
  // mkstemp makes the file readable by its owner alone; a saved chat gets
  // the usual permissions a new document gets under the user's umask.
  if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) return discard(errno);
  if (auto written = contracts::write_all(fd.get(), text); !written) return discard(written.error());
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (::close(fd.release()) != 0) return discard(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

}  // namespace velmora::desktop::chat
