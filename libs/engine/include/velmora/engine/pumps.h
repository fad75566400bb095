// The threads that copy a launch's stdout and stderr into the engine log.
#pragma once

#include <thread>
#include <vector>

#include "velmora/engine/log_file.h"

namespace velmora::engine {

// Copies one pipe into the log, raw, chunk by chunk, until end of file or an
// error; closes the pipe.
void copy_pipe(int fd, const SharedLogPtr& log);

// Not thread-safe: one owner thread starts and joins; its threads only write to the shared log.
class Pumps {
 public:
  // One thread per present pipe (fd >= 0), stdout first. Throws
  // std::system_error when a thread cannot be created.
  static Pumps start(int stdout_fd, int stderr_fd, const SharedLogPtr& log);
  void join();

 private:
  std::vector<std::thread> threads_;
};

}  // namespace velmora::engine
