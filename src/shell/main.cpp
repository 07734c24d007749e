/*
 * Passes the command line to the shell's main and returns its exit status.
 */
#include "shell/app.h"

int main(int argc, char** argv) { return wrenlet::shell::main(argc, argv); }
