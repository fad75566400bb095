// Velmora with one addition for window tests: right after the exit hook has
// run, it writes the file named by VELMORA_EXIT_MARK, so a test can tell the
// hook ran on a window close or a signal.
#include <cstdlib>
#include <fstream>

#include "shell/app.h"

int main(int argc, char** argv) {
  return velmora::desktop::run_application(argc, argv, [] {
    if (const char* mark = std::getenv("VELMORA_EXIT_MARK")) std::ofstream(mark) << "exit hook ran\n";
  });
}
