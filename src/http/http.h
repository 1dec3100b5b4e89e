// The HTTP subsystem's start-up registration: the `templates` section registers with the
// loader, the request loop becomes the workers' function, and the head bound follows the
// general section whenever it is applied.
// Provides the request pipeline's extension points that higher subsystems plug into: the
// processor stages (processors.h: request checks, head and body rewriting, response checks,
// the buffering decision, access), the protocol handlers by scheme (protocol.h), the named
// stages of the request (core/stages.h: redirects, header filter, URL commands, diagnostic
// pages, profiles, the parent's challenge, cache, forwarding, FTP, MIME check, the cookie
// filter in the head writer, and the release of the connection record's per-request objects).
// Plugs in itself: request_body_discard (request loop), the URL-command stages (url_commands.h),
// server_pool_add, server_pool_close_tunnel and server_pool_relief (server pool),
// client_pool_relief (client pool).
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's section, worker and subscriptions; calling it again has no
// further effect.
void http_install();
