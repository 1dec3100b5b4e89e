// A PAM service of a test's own, so that tests never touch the system's PAM files: a service
// file in a temporary directory (named to the proxy with -x as a path) whose stack runs a script
// through pam_exec. The script accepts the user and password pairs it was given and notes every
// call, so a test can tell how often PAM was asked.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace qvtest {

class PamService {
 public:
  enum class Refusal {
    credentials,  // a wrong pair ends in pam_deny: PAM_AUTH_ERR
    system,       // the module's own failure comes back: PAM_SYSTEM_ERR
  };
  using Users = std::vector<std::pair<std::string, std::string>>;

  explicit PamService(const Users& users, Refusal refusal = Refusal::credentials);
  PamService(const PamService&) = delete;
  PamService& operator=(const PamService&) = delete;

  // The service file's path: the value for -x (or options().pam_service).
  const std::string& service() const { return service_; }
  // The user names PAM was asked about, oldest first.
  std::vector<std::string> calls() const;
  size_t call_count() const { return calls().size(); }

 private:
  TempDir dir_;
  std::string service_;
};

}  // namespace qvtest
