// The program's entry point: the command line, the start-up sequence and the idle loop.
#pragma once

#include <string>

namespace wrenlet::shell {

// Runs the program; returns only after --version or --help (0), a usage error (2) or a
// start-up failure (1).
int main(int argc, char** argv);

// The version text: the latest tag of the repository in the working directory (one leading
// "v" removed), else the VERSION file beside the program, else "0.0.0".
std::string get_version();

// The transport_port setting as a port number. A value that is not one (stored before the settings
// page checked ports, or edited by hand) is reported and the default used, so it cannot keep the
// program from starting.
long read_transport_port();

// The first port from start on (max_attempts of them) that host lets us bind without address
// reuse; start itself when none does.
int find_available_port(int start = 8080, int max_attempts = 20, const std::string& host = "127.0.0.1");

}  // namespace wrenlet::shell
