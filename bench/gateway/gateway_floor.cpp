// The gateway alone: serves one fixed body through the same I/O thread, worker hand-off, headers
// and access log as the program, with a dispatch hook that does nothing else. framed_page.sh runs
// it beside the program and nginx, so the figures show how much of a framed page's time is the
// page itself and how much the concurrent server around it.
//   bench_gateway_floor BODY_FILE [CONNECTION_THREADS]   (prints "Open http://localhost:PORT " like the
//   program; CONNECTION_THREADS is max_connections, the program's by default)
#include <fstream>
#include <iostream>
#include <sstream>

#include "gateway/gateway.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: bench_gateway_floor BODY_FILE [CONNECTION_THREADS]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  wrenlet::gateway::GatewayState state;
  state.port = 0;
  if (argc == 3) state.max_connections = static_cast<std::size_t>(std::stoul(argv[2]));
  const std::string page = body.str();
  state.local_dispatch = [&page](const wrenlet::web::RequestData&) {
    wrenlet::web::ResponseData r;
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = page;
    return r;
  };
  wrenlet::gateway::GatewayServer server(state);
  std::cout << "Open http://localhost:" << server.port() << " in your browser" << std::endl;
  server.run();
}
