#include "auth/ldap_pool.h"

#include <ldap.h>
#include <strings.h>

#include <algorithm>

#include "core/log.h"
#include "core/options.h"

std::unique_ptr<LdapPool> ldappool;

void ldap_close_handle(LDAP* handle) {
  if (handle != nullptr) ldap_unbind_ext_s(handle, nullptr, nullptr);
}

LdapPool::~LdapPool() {
  Clean(true);
}

size_t LdapPool::capacity() {
  return static_cast<size_t>(std::max(options().max_threads / 20, 1));
}

void LdapPool::Add(LDAP* handle, const std::string& domain, int kind, const std::string& endpoint) {
  if (handle == nullptr) return;
  LDAP* dropped = nullptr;
  {
    MutexLock guard(lock_);
    if (list_.size() >= capacity()) {
      dropped = list_.front().handle;
      list_.pop_front();
    }
    list_.push_back({handle, std::time(nullptr), domain, kind, endpoint});
  }
  ldap_close_handle(dropped);
}

LDAP* LdapPool::Find(const std::string& domain, int kind, const std::string& endpoint) {
  MutexLock guard(lock_);
  putlog(LOG_DEBUG, "ldap: pool size: %d", static_cast<int>(list_.size()));
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->handle == nullptr || it->kind < kind) continue;
    if (!domain.empty() && strcasecmp(it->domain.c_str(), domain.c_str()) != 0) continue;
    if (!endpoint.empty() && it->endpoint != endpoint) continue;
    LDAP* handle = it->handle;
    list_.erase(it);
    return handle;
  }
  return nullptr;
}

void LdapPool::Clean(bool all) {
  std::vector<LDAP*> closing;
  int before;
  {
    MutexLock guard(lock_);
    before = static_cast<int>(list_.size());
    const time_t limit = std::time(nullptr) - options().client_pool_timeout;
    size_t position = 0;
    for (auto it = list_.begin(); it != list_.end(); ++position) {
      if (all || it->added < limit || position >= capacity()) {
        closing.push_back(it->handle);
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (LDAP* handle : closing) ldap_close_handle(handle);
  putlog(LOG_SECURITY, "ldap: deleted %d out of % d connections", static_cast<int>(closing.size()),
         before);
}

size_t LdapPool::size() {
  MutexLock guard(lock_);
  return list_.size();
}
