// The policy subsystem's start-up registration: the `access` and `profiles` sections and the
// content-policy sections (`url-filtering`, `mime-filtering`, `keywords-filtering`,
// `cookies-filtering`, `header-filtering`, `redirect`, `rewrite`) register with the loader.
// Provides (stages): the access processor stage (PROCESSOR_ACCESS), profiles_update, bypass,
// mime_check, header_filter, cookie_filter, redirect, htmlstream_free, and the diagnostic pages
// "profiles", "mimeprofiles", "filter", "mime", "cookies" and "htmltree". The URL filter,
// keyword and rewrite sections add their processors (request check, response checks, body and
// head rewriting, the buffering decision) and the "score" hook when they are built.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections and stages; calling it again has no further effect.
void policy_install();
