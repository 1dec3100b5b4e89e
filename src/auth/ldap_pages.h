// The directory's web pages: the DN cache with a lookup, and the bind-password tool. They read
// the section under its lock and the DN cache under dn_cache_lock; no state of their own.
#pragma once

#include "base/cgimap.h"

struct CONNECTION_T;
class Filebuf;

// "ldap": the DN cache and the lookup of the names in "upn".
void interface_page_ldap(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
// "password": the tool that produces the protected form of a bind password.
void interface_page_password(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
