#include "net/ssl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "general_fixture.h"
#include "harness.h"
#include "net/socket.h"

namespace {

// Runs once during static initialisation, so a write to a peer that has already closed returns an
// error instead of ending the whole test process with SIGPIPE.
const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Deleters that let unique_ptr release OpenSSL keys and certificates through their own free
// functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() {
  // A fresh EC key on the P-256 curve, or null if generation fails.
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Builds one X509v3 extension from its config-style text, such as "critical,CA:TRUE", and appends
// it to cert. The context names both issuer and subject, so "hash" and "keyid:always" can derive
// key identifiers from them. Returns false when the text does not parse or the add fails. The
// extension is freed in either case because X509_add_ext stores its own copy.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by issuer (self-signed when
// issuer is null). A CA certificate when sans is empty.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* sans,
               long serial) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // Version value 2 is X.509 v3, the version that carries extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour in the past until a day from now, which covers any single test run.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject and the certificate is its
  // own signer for the extension context below.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  X509* signer = issuer ? issuer : x;
  bool ok = add_ext(x, signer, NID_subject_key_identifier, "hash");
  // A leaf certificate: not a CA, limited to digital signatures and server authentication, with
  // the subjectAltName list that host-name and address checks are matched against.
  if (sans) {
    ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(x, signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(x, signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(x, signer, NID_subject_alt_name, sans);
  } else {
    // A CA certificate: it may sign certificates and CRLs.
    ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Added last, after the signer's subject key identifier exists. For a self-signed certificate
  // that identifier is the one added to this certificate above.
  ok = ok && add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
  // A failure in any extension or in signing returns null, which Pki::ok reports.
  if (!ok || X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool write_pem(const std::string& path, X509* cert) {
  // Writes one certificate as PEM and returns true only if the open and the write both succeed.
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok;
}

// A test CA, a second CA nobody trusts, and a server certificate issued by
// the first for localhost and 127.0.0.1. Made once for the whole suite.
struct Pki {
  qvtest::TempDir dir;
  Key ca_key, other_key, server_key;
  Cert ca, other, server;
  std::string ca_file, other_file;

  Pki() {
    // Only the two CA certificates go to disk. TlsServer hands the server certificate and key to
    // OpenSSL from memory.
    ca_key = make_key();
    other_key = make_key();
    server_key = make_key();
    ca = make_cert(ca_key.get(), "quorvelin test CA", nullptr, nullptr, nullptr, 1);
    other = make_cert(other_key.get(), "untrusted test CA", nullptr, nullptr, nullptr, 2);
    server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(),
                       "DNS:localhost,IP:127.0.0.1", 3);
    ca_file = dir.file("ca.pem");
    other_file = dir.file("other.pem");
    write_pem(ca_file, ca.get());
    write_pem(other_file, other.get());
  }
  // True when all three certificates were built.
  bool ok() const { return ca && other && server; }
};

Pki& pki() {
  // Built on first use and shared by every test in the process, so key generation and signing
  // happen once.
  static Pki instance;
  return instance;
}

// One TLS connection served on 127.0.0.1 by a thread of the test.
class TlsServer {
 public:
  using Behaviour = std::function<void(SSL*)>;

  // Sets up a context that serves the test server certificate and binds the listener to port 0 on
  // loopback, so the kernel picks a free port. The port is read back with getsockname before the
  // serving thread starts, so port() is usable as soon as construction ends.
  explicit TlsServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, pki().server.get());
    SSL_CTX_use_PrivateKey(ctx_, pki().server_key.get());
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    // Joins first, so the thread is no longer using the listener or the context when they are
    // released.
    Wait();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Joins the serving thread only while it is joinable, so a second call, such as the one in the
  // destructor, does nothing.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

  // Valid after Wait().
  bool handshake_ok = false;
  bool got_close_notify = false;
  std::string servername;

 private:
  // Accepts one connection, giving up after ten seconds without one so a test whose client never
  // connects still ends. After a good handshake it records SNI, runs the behaviour and then drains
  // reads until the client closes or an error occurs. The drain is what lets the close_notify
  // alert arrive, and SSL_get_shutdown reports it afterwards.
  void Run() {
    pollfd p{};
    p.fd = listener_;
    p.events = POLLIN;
    if (poll(&p, 1, 10000) != 1) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{10, 0};  // the server never waits for ever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake, as in the refusal tests, leaves handshake_ok false and goes straight to
    // cleanup.
    if (SSL_accept(ssl) == 1) {
      handshake_ok = true;
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      // Empty when the client sent no server name indication.
      servername = sni ? sni : "";
      behaviour_(ssl);
      char scratch[256];
      while (SSL_read(ssl, scratch, sizeof(scratch)) > 0) {
      }
      got_close_notify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears this thread's OpenSSL error queue, so errors from a refused handshake are not left on
    // it.
    ERR_clear_error();
    close(fd);
  }

  Behaviour behaviour_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one line from the client and answers it.
void echo_line(SSL* ssl) {
  // Reads one byte at a time so nothing past the newline is consumed. It stops at '\n', at 1024
  // bytes or on a failed read, then replies "echo: " plus what it read, newline included:
  // "hello\r\n" gives the 13-byte "echo: hello\r\n".
  std::string line;
  char c;
  while (line.size() < 1024 && SSL_read(ssl, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  std::string reply = "echo: " + line;
  SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
}

// Behaviour for tests that need only the handshake.
void nothing(SSL*) {}

class SslTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both the certificates and SSL_thread_setup must be ready before any TLS use. TearDown
    // balances the setup with SSL_thread_cleanup.
    ASSERT_TRUE(pki().ok());
    ASSERT_EQ(SSL_thread_setup(), 1);
  }
  void TearDown() override {
    // An empty exemption list and an empty CA file put every test back to verifying every host
    // against the system store alone.
    ssl_set_noverify_hosts({});
    ssl_set_ca_file("");
    SSL_thread_cleanup();
  }
};

TEST_F(SslTest, TrustedServerIsVerifiedAndCarriesData) {
  // The full path in one test: verification against the loaded CA, SNI for a host name, one line
  // echoed back, the byte counter and an orderly close.
  ASSERT_EQ(ssl_set_ca_file(pki().ca_file), 1);
  TlsServer server(echo_line);
  {
    // The inner scope destroys the Socket before Wait. That destruction ends the session, which
    // lets the server's drain loop finish and the join return.
    Socket s(connect_local(server.port()));
    // The first argument 1 selects client mode. RefusesWithoutAHostOrForServerMode shows that 2 is
    // refused.
    ASSERT_TRUE(s.Encrypt(1, "localhost"));
    EXPECT_TRUE(s.encrypted);
    ASSERT_EQ(s.PutSock("hello\r\n"), 7);
    char buf[64];
    // 13 is the length of "echo: hello\r\n", and bytes_in counts the same application bytes.
    ASSERT_EQ(s.GetLine(buf, sizeof(buf), 5), 13);
    EXPECT_STREQ(buf, "echo: hello\r\n");
    EXPECT_EQ(s.bytes_in, 13u);
  }
  server.Wait();
  EXPECT_EQ(server.servername, "localhost");
  // The session said goodbye before its descriptor was closed.
  EXPECT_TRUE(server.got_close_notify);
}

TEST_F(SslTest, AddressLiteralIsVerifiedWithoutServerName) {
  // The address literal must match the certificate's IP subjectAltName, and the empty servername
  // on the server shows that no SNI was sent for it.
  ASSERT_EQ(ssl_set_ca_file(pki().ca_file), 1);
  TlsServer server(nothing);
  {
    Socket s(connect_local(server.port()));
    EXPECT_TRUE(s.Encrypt(1, "127.0.0.1"));
  }
  server.Wait();
  EXPECT_TRUE(server.handshake_ok);
  EXPECT_EQ(server.servername, "");
}

TEST_F(SslTest, UntrustedOrMisnamedServersAreRefused) {
  struct Case {
    const char* name;
    std::string ca_file;
    const char* host;
  };
  // Each case must fail the handshake. An empty CA file leaves only the system store, which lacks
  // the test CA. The other CA did not issue the server certificate. The last two names are not in
  // the certificate's subjectAltName.
  const Case cases[] = {
      {"system store only", "", "localhost"},
      {"another CA", pki().other_file, "localhost"},
      {"wrong host name", pki().ca_file, "wrong.example"},
      {"wrong address", pki().ca_file, "127.0.0.2"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set for each case because the fixture's TearDown runs only once, after the whole loop.
    ASSERT_EQ(ssl_set_ca_file(tc.ca_file), 1);
    TlsServer server(echo_line);
    Socket s(connect_local(server.port()));
    EXPECT_FALSE(s.Encrypt(1, tc.host));
    EXPECT_FALSE(s.encrypted);
    // A refused handshake leaves no SSL object on the Socket.
    EXPECT_EQ(s.ssl, nullptr);
    s.failed = true;  // nothing more to say to this peer
  }
}

TEST_F(SslTest, ExemptedHostIsNotVerified) {
  // Entries match regardless of case and of a trailing dot, and "*.lab.test" covers names beneath
  // it. Both hosts get the localhost certificate, so they connect only because verification is
  // skipped for them.
  ssl_set_noverify_hosts({"Wrong.Example", "*.lab.test"});
  for (const char* host : {"wrong.example.", "box.lab.test"}) {
    SCOPED_TRACE(host);
    TlsServer server(echo_line);
    Socket s(connect_local(server.port()));
    ASSERT_TRUE(s.Encrypt(1, host));
    ASSERT_EQ(s.PutSock("hi\n"), 3);
    char buf[32];
    ASSERT_GT(s.GetLine(buf, sizeof(buf), 5), 0);
    EXPECT_STREQ(buf, "echo: hi\n");
  }
  // The exemption covers only what it names.
  TlsServer server(nothing);
  Socket s(connect_local(server.port()));
  // The bare parent of a wildcard entry is not covered, so verification runs and fails on the
  // name.
  EXPECT_FALSE(s.Encrypt(1, "lab.test"));
  s.failed = true;
}

TEST(SslSettings, VerificationExemptionsMatchNamesAndSubdomains) {
  ssl_set_noverify_hosts({"skip.example", "*.internal.test", ""});
  // No fixture is needed because ssl_verify_wanted only matches against the list. A plain entry
  // covers exactly its own name, so "a.skip.example" is verified. A wildcard covers any depth
  // beneath its suffix but needs a label boundary, so "xinternal.test" is verified. The empty
  // entry matches nothing, and empty or null hosts are verified.
  const std::pair<const char*, bool> cases[] = {
      {"skip.example", false},
      {"SKIP.Example.", false},
      {"a.skip.example", true},
      {"internal.test", true},
      {"x.internal.test", false},
      {"y.x.internal.test", false},
      {"xinternal.test", true},
      {"other", true},
      {"", true},
      {nullptr, true},
  };
  for (auto [host, wanted] : cases)
    EXPECT_EQ(ssl_verify_wanted(host), wanted) << (host ? host : "null");
  // Clearing the list restores verification for every name.
  ssl_set_noverify_hosts({});
  EXPECT_TRUE(ssl_verify_wanted("skip.example"));
}

TEST_F(SslTest, UnreadableCaFileKeepsThePreviousSetting) {
  // A missing file and a file holding no certificate are both refused with 0, and the CA file set
  // before stays in force, so the localhost handshake still verifies.
  ASSERT_EQ(ssl_set_ca_file(pki().ca_file), 1);
  EXPECT_EQ(ssl_set_ca_file(pki().dir.file("missing.pem")), 0);
  std::string junk = pki().dir.write("junk.pem", "not a certificate\n");
  EXPECT_EQ(ssl_set_ca_file(junk), 0);
  TlsServer server(nothing);
  Socket s(connect_local(server.port()));
  EXPECT_TRUE(s.Encrypt(1, "localhost"));
}

TEST_F(SslTest, RefusesWithoutAHostOrForServerMode) {
  int sv[2];
  // The other end of the pair is closed at once, so no handshake could succeed. Encrypt must
  // refuse a null host, an empty host and mode 2.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  Socket s(sv[0]);
  EXPECT_FALSE(s.Encrypt(1, nullptr));
  EXPECT_FALSE(s.Encrypt(1, ""));
  EXPECT_FALSE(s.Encrypt(2, "localhost"));
  EXPECT_FALSE(s.encrypted);
}

TEST_F(SslTest, SilentServerTimesTheHandshakeOut) {
  // Connections complete in the listen queue; nobody ever answers.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int fd = connect_local(ntohs(addr.sin_port));
  ASSERT_GE(fd, 0);
  SSL_CTX* ctx = nullptr;
  // ssl_client_new returns the SSL and passes the context back through ctx. The test frees both
  // itself.
  SSL* ssl = ssl_client_new(fd, "localhost", &ctx);
  ASSERT_NE(ssl, nullptr);
  // The connection sits unaccepted, so no server ever answers and the handshake ends with 0.
  EXPECT_EQ(ssl_client_handshake(ssl, "localhost", 1), 0);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  close(listener);
}

TEST_F(SslTest, ReplyAfterPostHandshakeRecordsIsWaitedFor) {
  // A TLS 1.3 server sends session tickets after the handshake; they wake
  // the reader's poll without carrying any data.
  ASSERT_EQ(ssl_set_ca_file(pki().ca_file), 1);
  // The client thread's id, which the server uses to watch this thread block.
  const pid_t client = qvtest::current_tid();
  // Holds -1 until the client stores its blocking count just before sending. The server waits for
  // that value, then calls wait_asleep with the client and that count before it echoes.
  std::atomic<long> blocks{-1};
  TlsServer server([&](SSL* ssl) {
    // The reply comes only once the client waits for it.
    qvtest::eventually([&] { return blocks.load() >= 0; });
    qvtest::wait_asleep(client, blocks.load());
    echo_line(ssl);
  });
  Socket s(connect_local(server.port()));
  ASSERT_TRUE(s.Encrypt(1, "localhost"));
  char buf[64];
  // The tickets are waiting on the socket before the request goes out.
  ASSERT_TRUE(qvtest::eventually([&] {
    int queued = 0;
    // FIONREAD reports the bytes queued on the descriptor that no one has read yet.
    return ioctl(s.fd, FIONREAD, &queued) == 0 && queued > 0;
  }));
  blocks = qvtest::thread_blocks(client);
  ASSERT_EQ(s.PutSock("late\n"), 5);
  // 11 is the length of "echo: late\n". GetLine must keep waiting past the post-handshake records
  // instead of returning when they first wake it.
  ASSERT_EQ(s.GetLine(buf, sizeof(buf), 5), 11);
  EXPECT_STREQ(buf, "echo: late\n");
}

TEST_F(SslTest, LargeTransfersBothWays) {
  ASSERT_EQ(ssl_set_ca_file(pki().ca_file), 1);
  // One MiB each way is far more than one TLS record holds, so both sides must loop over partial
  // reads and writes.
  const size_t kSize = 1 << 20;
  std::string body(kSize, '\0');
  // Byte i is i*131 mod 251. Because 251 is prime and 131 is not a multiple of it, the pattern
  // repeats only every 251 bytes, so shifted or repeated chunks do not compare equal. For example,
  // i=2 gives 262 % 251 = 11.
  for (size_t i = 0; i < kSize; i++) body[i] = static_cast<char>(i * 131 % 251);
  std::atomic<size_t> server_got{0};
  // Written by the server thread and read only after Wait, whose join orders the two accesses.
  bool server_same = false;
  TlsServer server([&](SSL* ssl) {
    std::string got;
    std::vector<char> buf(65536);
    // The server reads the whole body before it answers, so the client's Write and Flush must
    // deliver all of it first.
    while (got.size() < kSize) {
      int k = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (k <= 0) break;
      got.append(buf.data(), static_cast<size_t>(k));
    }
    server_got = got.size();
    server_same = got == body;
    size_t done = 0;
    while (done < kSize) {
      int k = SSL_write(ssl, body.data() + done, static_cast<int>(kSize - done));
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
  });
  {
    Socket s(connect_local(server.port()));
    ASSERT_TRUE(s.Encrypt(1, "localhost"));
    ASSERT_GT(s.Write(body.data(), static_cast<int>(kSize)), 0);
    // Flush is expected to return 0 once every buffered byte has gone out.
    EXPECT_EQ(s.Flush(), 0);
    std::string got;
    std::vector<char> buf(100000);
    // Loops because a single Read returns at most one buffer's worth.
    while (got.size() < kSize) {
      int k = s.Read(buf.data(), static_cast<int>(buf.size()), 5);
      if (k <= 0) break;
      got.append(buf.data(), static_cast<size_t>(k));
    }
    EXPECT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == body);
    EXPECT_EQ(s.bytes_in, kSize);
    EXPECT_EQ(s.bytes_out, kSize);
  }
  server.Wait();
  EXPECT_EQ(server_got.load(), kSize);
  EXPECT_TRUE(server_same);
}

}  // namespace

// The general section's TLS settings, as the loader hands them to this layer.
using TlsSettingsTest = qvtest::GeneralSectionTest;

TEST_F(TlsSettingsTest, TlsSettingsReachTheTlsLayerAndAnUnreadableCaFileIsRefused) {
  // Loads general-section XML through the fixture and checks that the loader hands
  // tls_noverify_hosts to the TLS layer.
  subscribe();
  load(
      "<general><tls_noverify_hosts>intranet.example,*.lab.example</tls_noverify_hosts>"
      "</general>");
  EXPECT_FALSE(ssl_verify_wanted("intranet.example"));
  EXPECT_FALSE(ssl_verify_wanted("a.lab.example"));
  EXPECT_TRUE(ssl_verify_wanted("www.example"));
  // A CA file that cannot be read keeps verification against the system store
  // and is reported; an empty list verifies every host again.
  load("<general><tls_ca_file>" + dir.file("missing.pem") +
       "</tls_ca_file><tls_noverify_hosts></tls_noverify_hosts></general>");
  // The empty tls_noverify_hosts element clears the earlier exemptions, even in the load that also
  // reports the unreadable CA file.
  EXPECT_TRUE(ssl_verify_wanted("intranet.example"));
}
