// dirsmith: a Kubernetes dynamic volume provisioner for host directories.
//
// Start-up, in order: the file-creation mask, the command line, then the program itself.
#include <sys/stat.h>

#include "logging/flags.h"

int main(int argc, char** argv) {
  ::umask(0);
  // Exits with status 2 on a bad command line and 0 after -h.
  ds::log::initFlags(argc, argv);
  return 0;
}
