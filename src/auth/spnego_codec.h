// The small SPNEGO codec of the Negotiate scheme: takes the Kerberos token out of a client's
// NegTokenInit and wraps the acceptor's reply into a NegTokenTarg, both in DER. Pure functions
// over caller-owned bytes; no state, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

// Mechanisms the codec knows, as their whole DER element (tag, length, value).
struct MechOid {
  std::string_view name;
  std::string_view der;
};

// Index 0 is the Kerberos OID some clients still send (and what the reply names), index 1 the
// standard one; a NegTokenInit is taken only when one of these two comes first.
inline constexpr std::array<MechOid, 3> g_stcMechOIDList{{
    {"Kerberos V5 (legacy)", std::string_view("\x06\x09\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 11)},
    {"Kerberos V5", std::string_view("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11)},
    {"SPNEGO", std::string_view("\x06\x06\x2b\x06\x01\x05\x05\x02", 8)},
}};
inline constexpr size_t kMechKerberosLegacy = 0;
inline constexpr size_t kMechKerberos = 1;
inline constexpr size_t kMechSpnego = 2;

// The codec's own errors. The entry points add the absolute value to the base of the step that
// failed, so a caller can tell "not SPNEGO at all" (100-199) from "SPNEGO, but not for us".
enum class DerError : int {
  ok = 0,
  invalid_parameter = -1,
  out_of_memory = -2,
  token_not_found = -3,
  element_not_found = -4,
  invalid_length = -5,
  invalid_tag = -6,
  buffer_too_small = -12,
};

// Results of parseNegTokenInit besides 0 (the codec's error is added where it says "+").
inline constexpr int kSpnegoMissingArgument = 10;
inline constexpr int kSpnegoNotSpnego = 100;     // + error: no SPNEGO wrapper at all
inline constexpr int kSpnegoBadType = 200;       // + error: the token type does not read
inline constexpr int kSpnegoNotInit = 300;       // a NegTokenTarg where an init was due
inline constexpr int kSpnegoNotKerberos = 400;   // + error: Kerberos is not the first mechanism
inline constexpr int kSpnegoReqFlags = 500;      // the client asked for context flags
inline constexpr int kSpnegoNoMechToken = 600;   // + error: no mechToken element
inline constexpr int kSpnegoNoMemory = 712;      // the copy cannot be allocated
inline constexpr int kSpnegoBadMechToken = 800;  // + error: the mechToken does not read

// Takes the mechToken out of a SPNEGO NegTokenInit (with its [APPLICATION 0] wrapper). 0 and
// the token in `mech_token`, or one of the results above.
int parseNegTokenInit(const unsigned char* data, size_t length,
                      std::vector<unsigned char>& mech_token);

// Results of makeNegTokenTarg besides 0.
inline constexpr int kTargTooLong = 100;   // + error: the token cannot be encoded
inline constexpr int kTargNoMemory = 312;  // the buffer cannot be allocated

// Wraps the acceptor's reply in a NegTokenTarg: negResult accept-completed, supportedMech the
// legacy Kerberos OID, responseToken the bytes given, no mechListMIC.
int makeNegTokenTarg(const unsigned char* data, size_t length, std::vector<unsigned char>& token);
