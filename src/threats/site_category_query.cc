// The resolver's headers define names (HEADER) that clash with the proxy's own: the query
// lives apart from every unit that includes the HTTP records.
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

#include "threats/site_category_answer.h"

int mx_query(const std::string& name, uint8_t* answer, int size) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return -1;
  state.retry = std::min(state.retry, 2);
  state.retrans = std::min(state.retrans, 5);
  const int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_mx, answer, size);
  res_nclose(&state);
  return std::min(n, size);
}
