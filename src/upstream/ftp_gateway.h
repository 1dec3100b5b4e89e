// The FTP gateway: ftp:// requests are served by speaking FTP on the upstream connection the
// request handler opened (the control connection), as an HTML listing of a directory or the
// download of a file. Anonymous downloads are stored in the cache through the pipeline's cache
// phases and revalidated by the directory entry's modification time. Operations that change
// files run only from a POST of the listing's own form.
// No state and no lock: everything runs on the worker serving the request; the FTP section
// locks itself.
#pragma once

struct CONNECTION_T;

// Serves one ftp:// request: 1 when answered, -1 when it failed (the failure page was sent).
int protocol_ftp(CONNECTION_T* connection);
// Plugs the gateway into the request pipeline (the scheme and the fetch phases).
void ftp_gateway_install();
