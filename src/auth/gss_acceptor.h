// The proxy's own GSS-API acceptor for Negotiate (SPNEGO carrying Kerberos) and raw Kerberos
// tokens: the service credentials acquired at start-up from -K and the default keytab, and the
// handshake with one client. Every acceptor step of every thread, and every change of the
// credentials, is serialised by one mutex (krblock); a handshake's own state (GssAuth) belongs
// to the connection's worker thread.
#pragma once

#include <gssapi/gssapi.h>

#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// Acquires the acceptor credentials for the -K principal ("GSS_C_NO_NAME": any principal in the
// keytab). 0 on success (kerberos_ready() is then true), -1 when the proxy runs without them.
int setup_gss_service_name();

// Acquires the credentials for the name setup_gss_service_name imported: 407 on success (what
// the start-up expects), 500 on failure.
int Acquire_Server_Credentials();

// Whether the acceptor can be asked.
bool kerberos_ready();

// The Negotiate handshake with the client of `connection`, over as many challenge legs as the
// acceptor needs. 200 when the user is proven (auth_user holds the display name), else 407.
int try_kerberos_authentication(CONNECTION_T* connection);

// 0 when `major` holds no routine error; else logs the call, the line and both status texts
// and returns 1.
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char* call, int line);

// Owners of the library's handles: each releases its handle with the matching call.
class GssName {
 public:
  GssName() = default;
  ~GssName();
  GssName(const GssName&) = delete;
  GssName& operator=(const GssName&) = delete;
  gss_name_t* out() { return &handle_; }
  gss_name_t get() const { return handle_; }
  void reset();

 private:
  gss_name_t handle_ = GSS_C_NO_NAME;
};

class GssCredential {
 public:
  GssCredential() = default;
  ~GssCredential();
  GssCredential(const GssCredential&) = delete;
  GssCredential& operator=(const GssCredential&) = delete;
  gss_cred_id_t* out() { return &handle_; }
  gss_cred_id_t get() const { return handle_; }
  void reset();

 private:
  gss_cred_id_t handle_ = GSS_C_NO_CREDENTIAL;
};

class GssBuffer {
 public:
  GssBuffer() = default;
  ~GssBuffer();
  GssBuffer(const GssBuffer&) = delete;
  GssBuffer& operator=(const GssBuffer&) = delete;
  gss_buffer_t out() { return &buffer_; }
  std::string_view view() const {
    return {static_cast<const char*>(buffer_.value), buffer_.length};
  }
  void reset();

 private:
  gss_buffer_desc buffer_{0, nullptr};
};

class GssContext {
 public:
  GssContext() = default;
  ~GssContext();
  GssContext(const GssContext&) = delete;
  GssContext& operator=(const GssContext&) = delete;
  gss_ctx_id_t* out() { return &handle_; }

 private:
  gss_ctx_id_t handle_ = GSS_C_NO_CONTEXT;
};

// One handshake with one client: the security context lives across its legs.
class GssAuth {
 public:
  // Reads the client's Base64 token: a SPNEGO NegTokenInit is unwrapped to its Kerberos token,
  // anything that is not SPNEGO at all goes to the acceptor as it is. 0, or -1 for SPNEGO that
  // does not carry Kerberos first.
  int base64_to_input_token(std::string_view text);

  // One acceptor step: 200 proven (user() holds the name), 407 a reply must go to the client
  // (reply_text()), 500 failed, 1 the proven name cannot be read, -1 the token was rejected.
  int validate_security_credentials();

  bool spnego() const { return spnego_; }
  const std::string& user() const { return user_; }
  // The acceptor's reply (a NegTokenTarg when the client spoke SPNEGO) and its Base64 text.
  const std::vector<unsigned char>& reply_token() const { return reply_token_; }
  const std::string& reply_text() const { return reply_text_; }

 private:
  int read_user(const GssName& source);

  std::vector<unsigned char> input_token_;
  bool spnego_ = false;
  GssContext context_;
  OM_uint32 major_ = 0;
  OM_uint32 minor_ = 0;
  std::vector<unsigned char> reply_token_;
  std::string reply_text_;
  std::string user_;
  OM_uint32 flags_ = 0;
};
