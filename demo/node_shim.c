/* The bundle's `node`: execs the machine's node with the same arguments and environment.
 * A compiled shim rather than a shell script, since a shell would drop environment entries
 * whose names are not shell identifiers. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  execv(VELKORA_NODE, argv);
  perror("node shim: " VELKORA_NODE);
  return 127;
}
