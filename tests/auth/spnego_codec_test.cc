/*
 * Tests the SPNEGO codec: parseNegTokenInit takes the mechanism token out of a GSS-API-framed
 * NegTokenInit and returns 0 or a numbered error, while makeNegTokenTarg wraps a reply in a
 * NegTokenTarg. Inputs come from a small DER writer kept apart from the codec, and from tokens
 * recorded from real initiators. On any failure the output vector has to stay empty.
 */
#include "auth/spnego_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// DER written independently of the codec: tag, definite length (short or long form), content.
std::string der(unsigned char tag, const std::string& content) {
  // Lengths under 128 take one byte. Longer ones are written as 0x80 plus the byte count, then the
  // length big-endian: 200 gives 0x81 0xC8, and 70000 gives 0x83 0x01 0x11 0x70.
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string bytes;
    // Bytes are taken from the low end and each is inserted at the front, which puts the most
    // significant byte first.
    for (size_t rest = n; rest != 0; rest >>= 8)
      bytes.insert(bytes.begin(), static_cast<char>(rest));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  return out + content;
}

const std::string kSpnego(g_stcMechOIDList[kMechSpnego].der);
const std::string kKrb5(g_stcMechOIDList[kMechKerberos].der);
const std::string kKrb5Legacy(g_stcMechOIDList[kMechKerberosLegacy].der);
const std::string kNtlm("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 12);
const std::string kMechToken("kerberos-ap-req");

// A NegTokenInit in its GSS-API framing, from its inner elements.
std::string framed_init(const std::string& elements, const std::string& oid = kSpnego) {
  // An [APPLICATION 0] wrapper holds the mechanism OID followed by a [0]-tagged SEQUENCE of the
  // NegTokenInit's elements.
  return der(0x60, oid + der(0xa0, der(0x30, elements)));
}
std::string mech_types(const std::string& oids) {
  return der(0xa0, der(0x30, oids));
}
std::string mech_token(const std::string& bytes) {
  return der(0xa2, der(0x04, bytes));
}

std::string fixture(const std::string& name) {
  return qvtest::read_file(qvtest::source_dir() + "/tests/auth/fixtures/spnego/" + name);
}

int parse(const std::string& bytes, std::vector<unsigned char>& out) {
  return parseNegTokenInit(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
}

struct ParseCase {
  const char* name;
  std::string token;
  int result;
};

// The mechanism list must start with one of the two Kerberos OIDs, and a mechListMIC may follow
// the token but no other element may. Errors in the outer framing, the choice tag and the inner
// fields each get their own code.
TEST(SpnegoCodec, ParseNegTokenInitCases) {
  const std::string good = mech_types(kKrb5 + kKrb5Legacy) + mech_token(kMechToken);
  const std::string full = framed_init(good);
  const std::vector<ParseCase> cases = {
      {"standard Kerberos first", full, 0},
      {"legacy Kerberos first",
       framed_init(mech_types(kKrb5Legacy + kNtlm) + mech_token(kMechToken)), 0},
      {"mechListMIC after the token", framed_init(good + der(0xa3, der(0x04, "mic"))), 0},
      {"NTLMSSP first", framed_init(mech_types(kNtlm + kKrb5) + mech_token(kMechToken)), 404},
      {"empty mechTypes", framed_init(mech_types("") + mech_token(kMechToken)), 404},
      {"mechTypes not a sequence", framed_init(der(0xa0, kKrb5) + mech_token(kMechToken)), 406},
      {"reqFlags", framed_init(mech_types(kKrb5) + der(0xa1, "\x03\x02\x00\x60") + mech_token("t")),
       500},
      {"no mechToken", framed_init(mech_types(kKrb5)), 604},
      {"mechToken not an octet string", framed_init(mech_types(kKrb5) + der(0xa2, der(0x05, "t"))),
       806},
      {"empty mechToken", framed_init(mech_types(kKrb5) + mech_token("")), 805},
      {"unknown element after the token", framed_init(good + der(0xa5, "x")), 806},
      {"NegTokenTarg in the framing", der(0x60, kSpnego + der(0xa1, der(0x30, ""))), 300},
      {"bare NegTokenTarg", der(0xa1, der(0x30, der(0xa0, std::string("\x0a\x01\x00", 3)))), 300},
      {"unknown choice", der(0x60, kSpnego + der(0xa3, der(0x30, good))), 206},
      {"choice missing", der(0x60, kSpnego), 204},
      {"raw Kerberos framing", framed_init(good, kKrb5), 103},
      {"wrong outer tag", "\x61" + full.substr(1), 106},
      {"NTLM message", std::string("NTLMSSP\0\x01\0\0\0", 12), 106},
      {"trailing bytes", full + "x", 105},
      {"truncated by one byte", full.substr(0, full.size() - 1), 105},
      {"tag alone", full.substr(0, 1), 105},
      {"outer length past the end", "\x60\x84\x7f\xff\xff\xff" + full.substr(2), 105},
      {"five length bytes", "\x60\x85\x00\x00\x00\x00\x10" + full.substr(2), 105},
      {"indefinite length", "\x60\x80" + full.substr(2), 105},
      {"inner length past its parent",
       der(0x60, kSpnego + der(0xa0, std::string("\x30\x7f", 2) + good)), 205},
  };
  for (const ParseCase& c : cases) {
    std::vector<unsigned char> out;
    EXPECT_EQ(parse(c.token, out), c.result) << c.name;
    if (c.result == 0)
      EXPECT_EQ(std::string(out.begin(), out.end()), kMechToken) << c.name;
    else
      EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(SpnegoCodec, MissingArguments) {
  std::vector<unsigned char> out;
  const unsigned char byte = 0x60;
  // A null buffer or a zero length is refused before any byte is read.
  EXPECT_EQ(parseNegTokenInit(nullptr, 10, out), kSpnegoMissingArgument);
  EXPECT_EQ(parseNegTokenInit(&byte, 0, out), kSpnegoMissingArgument);
  EXPECT_EQ(makeNegTokenTarg(nullptr, 10, out), kSpnegoMissingArgument);
}

// Tokens real initiators (the GSS-API library itself, and curl --proxy-negotiate) and this
// acceptor produced against a test realm.
TEST(SpnegoCodec, RealTokens) {
  for (const char* name : {"negtokeninit_krb5.der", "curl_negtokeninit.der"}) {
    const std::string init = fixture(name);
    ASSERT_FALSE(init.empty()) << name;
    std::vector<unsigned char> out;
    ASSERT_EQ(parse(init, out), 0) << name;
    // The Kerberos token keeps its own framing with the Kerberos OID, and is the last thing in
    // the NegTokenInit.
    const std::string token(out.begin(), out.end());
    // The token keeps its own GSS framing: it opens with 0x60, the Kerberos OID follows at offset
    // 4 right after the outer length, and the token ends exactly where the NegTokenInit ends.
    EXPECT_EQ(token[0], '\x60') << name;
    EXPECT_EQ(token.find(kKrb5), 4u) << name;
    EXPECT_EQ(init.substr(init.size() - token.size()), token) << name;

    // Every truncation of a real token is refused, none reads past its end.
    for (size_t n = 1; n < init.size(); ++n) {
      out.clear();
      EXPECT_NE(parse(init.substr(0, n), out), 0) << name << " " << n;
    }
  }

  std::vector<unsigned char> out;
  const std::string raw = fixture("raw_krb5.der");
  ASSERT_FALSE(raw.empty());
  const int raw_result = parse(raw, out);
  // A bare Kerberos token only has to fail somewhere in the range from kSpnegoNotSpnego up to, but
  // not including, kSpnegoBadType; the exact code is not pinned.
  EXPECT_GE(raw_result, kSpnegoNotSpnego);
  EXPECT_LT(raw_result, kSpnegoBadType);
  const std::string reply = fixture("negtokentarg_reply.der");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(parse(reply, out), kSpnegoNotInit);
}

TEST(SpnegoCodec, NegTokenTargWrapsTheReplyInDer) {
  // The sizes straddle the DER length forms: 127 and 128 cross from short to long form, 255 and
  // 256 cross from one length byte to two, and 70000 needs three.
  for (size_t n : {1u, 127u, 128u, 255u, 256u, 70000u}) {
    const std::string reply = qvtest::sample_text(n);
    std::vector<unsigned char> out;
    ASSERT_EQ(
        makeNegTokenTarg(reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), out),
        0)
        << n;
    // The expected reply is a [1] SEQUENCE holding an ENUMERATED negResult of 0, the legacy
    // Kerberos OID under [1], and the reply as an OCTET STRING under [2].
    const std::string expected =
        der(0xa1, der(0x30, der(0xa0, std::string("\x0a\x01\x00", 3)) + der(0xa1, kKrb5Legacy) +
                                der(0xa2, der(0x04, reply))));
    EXPECT_EQ(std::string(out.begin(), out.end()), expected) << n;
    // The init parser knows a reply when it sees one.
    std::vector<unsigned char> parsed;
    EXPECT_EQ(parse(std::string(out.begin(), out.end()), parsed), kSpnegoNotInit);
  }
}

}  // namespace
