#include "http/interface_response.h"

#include <memory>

#include "base/filebuf.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/socket.h"

bool interface_send_response(CONNECTION_T* c, Filebuf* page, const InterfaceReply& reply) {
  if (c == nullptr || c->client == nullptr || c->client->failed || (c->flags & CONN_CLIENT_GONE))
    return false;
  auto head = std::unique_ptr<HEADER>(header_new());
  head->type = HEADER_RESPONSE;
  head->code = reply.status;
  head->content_type = reply.content_type;
  head->cache_control = "no-cache";
  head->content_length = static_cast<size_t>(page->size);
  head->flags |= HEADER_HAS_LENGTH;
  for (const auto& [name, value] : reply.lines) header_line_add(head->headers, 1, name, value);
  header_send(head.get(), c, Flow::to_client, 2);
  if (!(c->flags & CONN_HEAD)) c->client->WriteFilebuf(page);

  c->log.status = reply.status;
  c->log.set_peer_self();
  c->log.size = static_cast<uint64_t>(page->size);
  c->log.mime = reply.content_type;
  return true;
}

void interface_stylesheet(CONNECTION_T* c, Filebuf* page) {
  if (template_section != nullptr) template_section->insert(c, page, "interface.css");
}
