#include "pam_service.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

namespace qvtest {

PamService::PamService(const Users& users, Refusal refusal) {
  // pam_exec runs the script as the proxy's own user, which may not be the test's.
  chmod(dir_.path().c_str(), 0755);
  std::string table;
  for (const auto& [user, password] : users) table += user + ":" + password + "\n";
  std::string users_file = dir_.write("users", table);
  std::string calls_file = dir_.file("calls");
  // pam_exec hands the password over on standard input, ended by a zero byte.
  std::string script = dir_.write(
      "check",
      "#!/bin/bash\n"
      "IFS= read -r -d '' password\n"
      "printf '%s\\n' \"$PAM_USER\" >> '" +
          calls_file +
          "'\n"
          "while IFS= read -r line; do\n"
          "  if [ \"${line%%:*}\" = \"$PAM_USER\" ] && [ \"${line#*:}\" = \"$password\" ]; then\n"
          "    exit 0\n"
          "  fi\n"
          "done < '" +
          users_file +
          "'\n"
          "exit 1\n");
  if (chmod(script.c_str(), 0755) != 0) throw std::runtime_error("PAM test script: chmod");
  std::string exec = "pam_exec.so quiet expose_authtok " + script + "\n";
  std::string stack = refusal == Refusal::credentials ? "auth [success=done default=ignore] " +
                                                            exec + "auth requisite pam_deny.so\n"
                                                      : "auth required " + exec;
  service_ = dir_.write("quorvelin-test", stack + "account required pam_permit.so\n");
}

std::vector<std::string> PamService::calls() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_.file("calls")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace qvtest
