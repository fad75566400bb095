// bin/llama-server: starts the engine's script with the node runtime that
// ships beside it in ../Frameworks, so the engine never depends on whatever
// node the system has (or lacks). It replaces itself with node, so the
// process id the application supervises is the server's own.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int quiet(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--log-disable") == 0) return 1;
  return 0;
}

static int fail(int argc, char** argv, const char* what, const char* path) {
  if (!quiet(argc, argv)) fprintf(stderr, "llama-server: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fail(argc, argv, "cannot resolve", "/proc/self/exe");
  self[n] = '\0';

  // self = <root>/bin/llama-server; the runtime lives in <root>/Frameworks.
  char* slash = strrchr(self, '/');
  if (slash == NULL) return fail(argc, argv, "cannot locate the bundle of", self);
  *slash = '\0';
  slash = strrchr(self, '/');
  if (slash == NULL) return fail(argc, argv, "cannot locate the bundle of", self);
  *slash = '\0';

  char node[PATH_MAX], script[PATH_MAX];
  if (snprintf(node, sizeof node, "%s/Frameworks/node", self) >= (int)sizeof node ||
      snprintf(script, sizeof script, "%s/Frameworks/llama-server.mjs", self) >= (int)sizeof script) {
    errno = ENAMETOOLONG;
    return fail(argc, argv, "path too long under", self);
  }

  // A user's node settings (preloaded modules, extra flags) must not reach
  // the engine.
  unsetenv("NODE_OPTIONS");
  unsetenv("NODE_PATH");

  char** args = calloc((size_t)argc + 2, sizeof *args);
  if (args == NULL) return fail(argc, argv, "out of memory starting", node);
  args[0] = node;
  args[1] = script;
  for (int i = 1; i < argc; i++) args[i + 1] = argv[i];
  args[argc + 1] = NULL;
  execv(node, args);
  return fail(argc, argv, "cannot run", node);
}
