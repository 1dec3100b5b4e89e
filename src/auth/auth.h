// The authentication subsystem's start-up registration: the `ldap` section registers with the
// loader, and the Basic answer to a parent proxy's 407 plugs into the upstream exchange.
// Provides (stages): parent_challenge. Access rules (policy) call the credential checks of
// basic_auth.h, ldap_profile.h and password_cache.h directly: they sit above this subsystem.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's section and stage; calling it again has no further effect.
void auth_install();
