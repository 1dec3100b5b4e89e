#include "http/refusal.h"

#include "core/log.h"
#include "http/connection.h"
#include "http/templates.h"

void refuse(CONNECTION_T* connection, const Refusal& refusal) {
  CONNECTION_T* c = connection;
  if (refusal.ends_connection) c->keepalive = 0;
  c->variables["FILTER"] = refusal.page_filter;
  c->variables["REASON"] = refusal.page_reason;
  template_send(c, refusal.page, refusal.page_status);
  c->log.set_refused(refusal.status, refusal.filter, refusal.reason);
  if (!refusal.log_size) c->log.size = 0;
}
