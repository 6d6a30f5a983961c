// qzv-server's side of the network seam: the product binary installs no
// override, whatever its environment says (qzv-server-test links the test seam
// library's reader instead).
#include "platform/net_seam.hpp"

namespace qzv::net_seam {

void install_from_environment() {}

}  // namespace qzv::net_seam
