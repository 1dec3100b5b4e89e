// The one spelling of a request's path and host that every rule judges, the log and the cache
// key record and the origin receives: a name written in several ways is reduced to one before
// anything reads it, so that no encoding can slip a request past a rule written for the plain
// form. No state and no locks: every function works on its arguments only.
//
// Path: escapes of unreserved characters (letters, digits, '-', '.', '_', '~') are decoded, the
// hex digits of the escapes that stay are upper-cased, and dot segments are removed (after the
// decoding, so that "%2e%2e" is a ".." too). A '%' that starts no escape is written "%25", so that
// what comes out reads the same however often it is decoded. The query is left exactly as it came.
//
// An encoded slash ("%2F") is data, as it is to the origin: it stays encoded, it never separates
// segments ("/a/..%2Fb" is the segment "..%2Fb" under /a), and rules see it as "%2F" (a rule that
// means either slash says so: "^/r(/|%2F)secret"). Some origins decode it before they resolve dot
// segments, though, and would read "/public/..%2Fadmin" as /admin; a path whose encoded slash
// hides a dot segment that way is refused, so that no allow rule for "/public/" can be escaped.
//
// Rule form of a path: repeated slashes are kept in what the origin receives (some origins give
// "//" a meaning), but path rules read them collapsed, so that "/r//secret" meets a rule for
// "/r/secret".
//
// Host: lower-cased, one trailing dot (the root, "example.com.") dropped, and a name whose last
// label is numeric read the way the system resolver reads an IPv4 address (one to four parts,
// each decimal, octal with a leading 0 or hex with 0x) and written as dotted decimal; such a name
// that is no address is refused. An IPv6 literal is written in brackets the way inet_ntop writes it
// (lower case, the longest run of zeros compressed).
#pragma once

#include <string>
#include <string_view>

// Why a host name was refused.
enum class HostFault {
  none,
  bad_syntax,   // a byte no host name holds, a broken escape, an empty or over-long name
  empty_label,  // two dots in a row, a leading dot, or more than one trailing dot
  bad_ipv4,     // the last label is numeric, but the name is no IPv4 address
  bad_ipv6,     // in brackets, but no IPv6 address (zone indices are not taken either)
};

// The value of a hex digit of either case (as in a "%xx" escape); -1 for any other character.
int hex_digit_value(char c);

// A short text for a refusal's reason ("" for none).
std::string_view host_fault_text(HostFault fault);

// Brings an already decoded, lower-case host name (or bracketed IPv6 literal) to its canonical
// form in place. Leaves the text alone and allocates nothing when it is canonical already; on a
// fault the text is left as it came.
HostFault url_host_canonical(std::string& host);

// Brings a path (and query) that starts with '/' to its canonical form in place; a path that needs
// nothing is returned to at once after one scan, and only a path with a stray '%' (the one case
// that grows) is copied.
void url_path_canonical(std::string& file);

// The rule form of a canonical path into `out`; `out` is left empty when the rule form is the
// path itself (the usual case: no "//"). False (out empty) for a path that hides a dot segment
// behind an encoded slash.
bool url_path_rule_form(std::string_view file, std::string& out);
