// The policy subsystem's start-up registration: the `access` and `profiles` sections and the
// content-policy sections (`url-filtering`, `mime-filtering`, `keywords-filtering`,
// `cookies-filtering`, `header-filtering`, `redirect`, `rewrite`) register with the loader.
// Adds its handlers to the request pipeline (http/pipeline.h) in the order a request meets
// them: profile rules, head and body rewriting, access, bypass, redirects, the header filter,
// the pages of URL commands ("profiles", "mimeprofiles", "filter", "mime", "cookies",
// "htmltree"), the URL filter, the MIME filter, the buffering decision, the HTML tree and
// keyword scores, the keyword check; and fills the head writer's cookie filter and the
// connection record's HTML-stream release.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections and pipeline handlers; calling it again has no further effect.
void policy_install();
