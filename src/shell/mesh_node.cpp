#include "shell/mesh_node.h"

namespace wrenlet::shell {

// The mesh stack is not part of this build yet: the node is not started and start-up goes on
// to the HTTP gateway.
std::string start_mesh_node(const std::string&, long, const std::optional<std::string>&) { return {}; }

}  // namespace wrenlet::shell
