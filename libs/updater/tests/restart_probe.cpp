// Stands in for the application in the restart test: prints its version, and on a line
// "restart" replaces itself with the executable at the absolute path it recorded at start,
// as the shell's process plug-in does after an update.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int, char** argv) {
  char self[PATH_MAX];
  if (realpath("/proc/self/exe", self) == nullptr) return 2;
  printf("version %s\n", QV_PROBE_VERSION);
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (strcmp(line, "restart\n") == 0) {
      execv(self, argv);
      perror("execv");
      return 1;
    }
  }
  return 0;
}
