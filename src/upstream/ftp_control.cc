#include "upstream/ftp_control.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "net/socket.h"

bool ftp_argument_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ftp_command_send(Socket* control, std::string_view verb, std::string_view argument,
                      const char* logged) {
  if (control == nullptr || !ftp_argument_safe(verb) || !ftp_argument_safe(argument)) return false;
  std::string line(verb);
  if (!argument.empty()) {
    line += ' ';
    line += argument;
  }
  putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending: %.*s%s%s", static_cast<int>(verb.size()),
         verb.data(), argument.empty() ? "" : " ",
         logged != nullptr ? logged : std::string(argument).c_str());
  line += "\r\n";
  control->Blocking(true);
  if (control->Write(line.data(), static_cast<int>(line.size())) < 0) return false;
  return control->Flush() == 0 && !control->failed;
}

namespace {

// "ddd " or a bare "ddd": a final line; "ddd-" opens a multi-line reply.
int final_code(const std::string& line) {
  if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return -1;
  if (line.size() > 3 && line[3] == '-') return -1;
  return std::stoi(line.substr(0, 3));
}

}  // namespace

FtpReply ftp_reply_read(Socket* control, int timeout) {
  FtpReply reply;
  if (control == nullptr) return reply;
  char buf[kFtpLineMax + 1];
  for (;;) {
    const int n = control->GetLine(buf, sizeof buf, timeout, kFtpLineMax);
    if (n <= 0) {
      if (n < 0) putlog(LOG_WARNING | LOG_NETWORK, "FTP: server reply unreadable or too long");
      return reply;
    }
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: server response: %s", line.c_str());
    const int code = final_code(line);
    if (code >= 0) {
      reply.code = code;
      reply.text = line.size() > 4 ? line.substr(4) : "";
      return reply;
    }
  }
}

FtpReply ftp_code_wait(Socket* control, std::initializer_list<int> codes, int timeout) {
  FtpReply last;
  for (;;) {
    FtpReply reply = ftp_reply_read(control, timeout);
    if (reply.code < 0) return last;
    if (std::find(codes.begin(), codes.end(), reply.code) != codes.end()) return reply;
    last = std::move(reply);
  }
}
