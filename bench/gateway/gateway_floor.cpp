// The gateway alone: serves one fixed body through the same I/O thread, worker hand-off, headers
// and access log as the program, with a dispatch hook that does nothing else. framed_page.sh runs
// it beside the program and nginx, so the figures show how much of a framed page's time is the
// page itself and how much the concurrent server around it.
//   bench_gateway_floor BODY_FILE   (prints "Open http://localhost:PORT " like the program)
#include <fstream>
#include <iostream>
#include <sstream>

#include "gateway/gateway.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_gateway_floor BODY_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  wrenlet::gateway::GatewayState state;
  state.port = 0;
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
