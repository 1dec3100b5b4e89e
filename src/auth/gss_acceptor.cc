#include "auth/gss_acceptor.h"

#include <gssapi/gssapi_ext.h>
#include <strings.h>

#include <atomic>
#include <cstring>

#include "auth/basic_auth.h"
#include "auth/challenge_leg.h"
#include "auth/spnego_codec.h"
#include "base/base64.h"
#include "core/log.h"
#include "core/options.h"
#include "core/thread_safety.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

constexpr int kLogSecurityError = LOG_ERROR | LOG_SECURITY;
constexpr int kLogSecurityDebug = LOG_DEBUG | LOG_SECURITY;
// A status message of the library is cut here, so one error cannot flood the log.
constexpr size_t kStatusTextMax = 1023;
// The scheme word in front of the token ("Negotiate", "Kerberos").
constexpr size_t kSchemeMax = 15;

// The library's context is not safe to share between threads; the one lock covers every
// acceptor step and every change of the credentials.
Mutex krblock;
std::string service_principal GUARDED_BY(krblock);
GssName service_name GUARDED_BY(krblock);
GssCredential global_server_creds GUARDED_BY(krblock);
std::atomic<bool> ready{false};

// The library's text for one kind of status code, every message of it joined by ". ".
std::string status_text(OM_uint32 code, int type) {
  std::string text;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    GssBuffer message;
    if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, message.out())))
      break;
    if (!text.empty()) text += ". ";
    text += message.view();
  } while (context != 0 && text.size() < kStatusTextMax);
  return text;
}

bool user_name_acceptable(const std::string& name) {
  if (name.empty() || name.size() > BASIC_FIELD_MAX) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

GssName::~GssName() {
  reset();
}

void GssName::reset() {
  OM_uint32 minor = 0;
  if (handle_ != GSS_C_NO_NAME) gss_release_name(&minor, &handle_);
  handle_ = GSS_C_NO_NAME;
}

GssCredential::~GssCredential() {
  reset();
}

void GssCredential::reset() {
  OM_uint32 minor = 0;
  if (handle_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &handle_);
  handle_ = GSS_C_NO_CREDENTIAL;
}

GssBuffer::~GssBuffer() {
  reset();
}

void GssBuffer::reset() {
  OM_uint32 minor = 0;
  if (buffer_.value != nullptr) gss_release_buffer(&minor, &buffer_);
  buffer_ = {0, nullptr};
}

GssContext::~GssContext() {
  OM_uint32 minor = 0;
  if (handle_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &handle_, GSS_C_NO_BUFFER);
}

int check_gss_err(OM_uint32 major, OM_uint32 minor, const char* call, int line) {
  if (!GSS_ERROR(major)) return 0;
  std::string text =
      status_text(major, GSS_C_GSS_CODE) + ". " + status_text(minor, GSS_C_MECH_CODE);
  if (text.size() > kStatusTextMax) text.resize(kStatusTextMax);
  putlog(kLogSecurityError, "Kerberos: %s:%d failed: %s", call, line, text.c_str());
  return 1;
}

int Acquire_Server_Credentials() {
  MutexLock guard(krblock);
  global_server_creds.reset();
  OM_uint32 minor = 0;
  const OM_uint32 major =
      gss_acquire_cred(&minor, service_name.get(), GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                       global_server_creds.out(), nullptr, nullptr);
  if (check_gss_err(major, minor, "gss_acquire_cred()", __LINE__)) {
    putlog(kLogSecurityError, "security: kerberos: failed: %s for %s", "Acquire_Server_Credentials",
           service_principal.c_str());
    return 500;
  }
  return 407;
}

int setup_gss_service_name() {
  ready = false;
  {
    MutexLock guard(krblock);
    service_principal = options().kerberos_principal;
    putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", service_principal.c_str());
    service_name.reset();
    if (service_principal.empty()) return -1;
    if (strcasecmp(service_principal.c_str(), "GSS_C_NO_NAME") == 0) {
      // No name: the library accepts a ticket for any principal whose key is in the keytab.
      putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name with GSS_C_NO_NAME");
    } else {
      putlog(kLogSecurityDebug, "%s:%d service principal name demanded: %s", __func__, __LINE__,
             service_principal.c_str());
      putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name for service principal: %s",
             service_principal.c_str());
      gss_buffer_desc text{service_principal.size(), service_principal.data()};
      OM_uint32 minor = 0;
      const OM_uint32 major = gss_import_name(&minor, &text, GSS_C_NO_OID, service_name.out());
      if (check_gss_err(major, minor, "gss_import_name()", __LINE__)) return -1;
    }
  }
  if (Acquire_Server_Credentials() != 407) return -1;
  ready = true;
  return 0;
}

bool kerberos_ready() {
  return ready;
}

int GssAuth::base64_to_input_token(std::string_view text) {
  const std::string bytes = base64_decode(text);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<unsigned char> mech_token;
  const int rc = parseNegTokenInit(data, bytes.size(), mech_token);
  if (rc == 0) {
    input_token_ = std::move(mech_token);
    spnego_ = true;
    return 0;
  }
  if (rc >= kSpnegoNotSpnego && rc < kSpnegoBadType) {
    input_token_.assign(data, data + bytes.size());
    spnego_ = false;
    static constexpr char kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
    if (bytes.size() > sizeof kNtlmSignature &&
        std::memcmp(bytes.data(), kNtlmSignature, sizeof kNtlmSignature) == 0)
      putlog(kLogSecurityError, "%s:%d: received type %d NTLM token", __func__, __LINE__,
             data[sizeof kNtlmSignature]);
    return 0;
  }
  putlog(kLogSecurityDebug, "%s:%d: parseNegTokenInit:%d kerberosTokenLength:%d", __func__,
         __LINE__, rc, static_cast<int>(mech_token.size()));
  // The token is a credential: its length is all the log may know of it.
  putlog(kLogSecurityError, "%s:%d: Invalid GSS-SPNEGO query [%zu bytes]", __func__, __LINE__,
         bytes.size());
  return -1;
}

int GssAuth::validate_security_credentials() {
  if (!kerberos_ready() || input_token_.empty()) return 500;
  gss_buffer_desc input{input_token_.size(), input_token_.data()};
  GssName source;
  GssBuffer output;
  GssCredential delegated;
  {
    MutexLock guard(krblock);
    // Without credentials of its own the library would accept for any key of the keytab.
    if (global_server_creds.get() == GSS_C_NO_CREDENTIAL) return 500;
    major_ = gss_accept_sec_context(&minor_, context_.out(), global_server_creds.get(), &input,
                                    GSS_C_NO_CHANNEL_BINDINGS, source.out(), nullptr, output.out(),
                                    &flags_, nullptr, delegated.out());
  }
  reply_token_.clear();
  reply_text_.clear();
  // A rejected token may still come with the library's error token; it goes nowhere.
  if (check_gss_err(major_, minor_, "gss_accept_sec_context()", __LINE__)) return -1;

  if (output.view().size() > 0) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(output.view().data());
    if (spnego_) {
      const int rc = makeNegTokenTarg(bytes, output.view().size(), reply_token_);
      if (rc != 0) {
        putlog(kLogSecurityError, "%s:%d: makeNegTokenTarg failed with rc=%d", __func__, __LINE__,
               rc);
        return 500;
      }
    } else {
      reply_token_.assign(bytes, bytes + output.view().size());
    }
    reply_text_ = base64_encode(
        std::string_view(reinterpret_cast<const char*>(reply_token_.data()), reply_token_.size()));
    if (major_ & GSS_S_CONTINUE_NEEDED) {
      putlog(LOG_SECURITY, "%s:%d: continuation needed: %zu bytes to send", __func__, __LINE__,
             reply_text_.size());
      return 407;
    }
    if (read_user(source) != 0) return 500;
    putlog(kLogSecurityDebug, "%s:%d: authenticated %s", __func__, __LINE__, user_.c_str());
    return 200;
  }
  if (major_ & GSS_S_CONTINUE_NEEDED) {
    putlog(kLogSecurityError, "%s:%d: continuation needed, but no token generated", __func__,
           __LINE__);
    return 500;
  }
  if (read_user(source) != 0) return 1;
  putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", __func__, __LINE__, user_.c_str());
  return 200;
}

// The initiator's name as the rest of the proxy knows its users: the library's local name
// (its auth_to_local rules; by default the principal without the realm when the realm is the
// machine's own), so the directory and the access rules see "alice", not "alice@REALM". A
// principal of another realm has no local name unless the rules give it one: it keeps its
// display name, realm and all, so it can never pass for a local user of the same name. One that
// could not be a user name anywhere else is refused.
int GssAuth::read_user(const GssName& source) {
  OM_uint32 minor = 0;
  GssBuffer name;
  if (GSS_ERROR(gss_localname(&minor, source.get(), GSS_C_NO_OID, name.out()))) {
    name.reset();
    if (check_gss_err(gss_display_name(&minor, source.get(), name.out(), nullptr), minor,
                      "gss_display_name()", __LINE__))
      return -1;
  }
  std::string user(name.view());
  if (!user_name_acceptable(user)) {
    putlog(kLogSecurityError, "%s:%d: refused a proven name of %zu bytes", __func__, __LINE__,
           user.size());
    return -1;
  }
  user_ = std::move(user);
  return 0;
}

int try_kerberos_authentication(CONNECTION_T* connection) {
  GssAuth auth;
  // The legs are bounded by the handshake's budget (challenge_leg.h): the challenge leg refuses
  // to run past it.
  for (;;) {
    const HEADER* header = connection->header.get();
    if (header == nullptr) return 407;
    if (putlog_wanted(kLogSecurityDebug))
      putlog(kLogSecurityDebug, "%s:%d: request:%d auth_header:\n%s", __func__, __LINE__,
             connection->requests, header_redact(header->raw).c_str());

    const std::string& value = header->proxy_authorization;
    const size_t blank = value.find(' ');
    if (blank == std::string::npos || blank > kSchemeMax) return 407;
    const std::string scheme = value.substr(0, blank);
    const size_t token = value.find_first_not_of(' ', blank);
    std::string_view text(value);
    text.remove_prefix(token == std::string::npos ? value.size() : token);

    int rc = auth.base64_to_input_token(text);
    if (rc == 0) rc = auth.validate_security_credentials();
    if (rc == -1) {
      putlog(kLogSecurityError, "[IP:%s] %s:%d could not validate: %s ***", client_ip(connection),
             __func__, __LINE__, scheme.c_str());
      return 407;
    }
    if (rc == 200) {
      connection->auth_user = auth.user();
      connection->ntlm_state = NtlmState::complete;
      return 200;
    }
    // A failed step leaves the context unusable: another leg could only fail again.
    if (rc != 407) return 407;

    std::string challenge = scheme;
    if (!auth.reply_text().empty()) challenge += " " + auth.reply_text();
    putlog(LOG_WARNING | LOG_SECURITY, "%s:%d: state:%d  challenge:[%s%s]", __func__, __LINE__,
           static_cast<int>(connection->ntlm_state), scheme.c_str(),
           auth.reply_text().empty() ? "" : " ***");
    connection->negotiate_data = std::move(challenge);
    if (send_auth_request_to_client(connection) != 0) return 407;
  }
}
