#include "upstream/forward_section.h"

void ForwardSection::peer_select_icp(CONNECTION_T*, std::vector<ProxyCandidate>& candidates) {
  icp_priorities(candidates);
}
