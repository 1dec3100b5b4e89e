#include "auth/spnego_codec.h"

#include <cstdlib>
#include <new>

namespace {

// DER tags of the elements a SPNEGO token is made of.
constexpr unsigned char kTagApplication0 = 0x60;
constexpr unsigned char kTagSequence = 0x30;
constexpr unsigned char kTagOid = 0x06;
constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagEnumerated = 0x0a;
constexpr unsigned char context_tag(int n) {
  return static_cast<unsigned char>(0xa0 + n);
}

// A length never takes more than four bytes: no token a header can carry comes near it, and a
// bigger count could only be meant to wrap the arithmetic.
constexpr size_t kMaxLengthBytes = 4;

int code(int base, DerError error) {
  return base + std::abs(static_cast<int>(error));
}

// A cursor over bytes that never reads past its end: every element it hands out lies wholly
// within what is left, so nested readers are bounded by their parent's length.
class DerReader {
 public:
  DerReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  // The tag of the next element, without taking it.
  bool peek(unsigned char& tag) const {
    if (size_ == 0) return false;
    tag = data_[0];
    return true;
  }

  // Takes the next element, which must carry `tag`; `content` then reads its value.
  DerError read(unsigned char tag, DerReader& content) {
    if (size_ == 0) return DerError::element_not_found;
    if (data_[0] != tag) return DerError::invalid_tag;
    size_t header = 0, length = 0;
    DerError error = read_length(header, length);
    if (error != DerError::ok) return error;
    content = DerReader(data_ + header, length);
    advance(header + length);
    return DerError::ok;
  }

  // Takes the next element, which must carry `tag`, as its whole encoding (tag and length too).
  DerError read_whole(unsigned char tag, std::string_view& whole) {
    const unsigned char* start = data_;
    DerReader content(nullptr, 0);
    DerError error = read(tag, content);
    if (error != DerError::ok) return error;
    whole = std::string_view(reinterpret_cast<const char*>(start),
                             static_cast<size_t>(content.data_ - start) + content.size_);
    return DerError::ok;
  }

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  // The length octets after the tag: `header` is tag plus length octets.
  DerError read_length(size_t& header, size_t& length) const {
    if (size_ < 2) return DerError::invalid_length;
    const unsigned char first = data_[1];
    header = 2;
    if (first < 0x80) {
      length = first;
    } else {
      // 0x80 alone is BER's indefinite form, which DER does not allow.
      const size_t count = first & 0x7f;
      if (count == 0 || count > kMaxLengthBytes) return DerError::invalid_length;
      if (size_ - 2 < count) return DerError::invalid_length;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | data_[2 + i];
      header += count;
    }
    if (length > size_ - header) return DerError::invalid_length;
    return DerError::ok;
  }

  void advance(size_t n) {
    data_ += n;
    size_ -= n;
  }

  const unsigned char* data_;
  size_t size_;
};

bool is_kerberos(std::string_view oid) {
  return oid == g_stcMechOIDList[kMechKerberosLegacy].der ||
         oid == g_stcMechOIDList[kMechKerberos].der;
}

// The mechTypes list: a sequence of well-formed OIDs whose first is Kerberos.
DerError read_mech_types(DerReader& init) {
  DerReader wrapper(nullptr, 0), list(nullptr, 0);
  DerError error = init.read(context_tag(0), wrapper);
  if (error != DerError::ok) return error;
  if ((error = wrapper.read(kTagSequence, list)) != DerError::ok) return error;
  if (!wrapper.empty()) return DerError::invalid_length;
  std::string_view first;
  if ((error = list.read_whole(kTagOid, first)) != DerError::ok) return error;
  while (!list.empty()) {
    std::string_view other;
    if ((error = list.read_whole(kTagOid, other)) != DerError::ok) return error;
  }
  return is_kerberos(first) ? DerError::ok : DerError::element_not_found;
}

// Appends tag and DER length.
void put_header(std::vector<unsigned char>& out, unsigned char tag, size_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  unsigned char bytes[kMaxLengthBytes];
  size_t count = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = rest & 0xff;
  out.push_back(static_cast<unsigned char>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

// Bytes put_header writes for `length`.
size_t header_size(size_t length) {
  if (length < 0x80) return 2;
  size_t size = 2;
  for (size_t rest = length; rest != 0; rest >>= 8) ++size;
  return size;
}

}  // namespace

int parseNegTokenInit(const unsigned char* data, size_t length,
                      std::vector<unsigned char>& mech_token) {
  if (data == nullptr || length == 0) return kSpnegoMissingArgument;
  DerReader top(data, length);

  // The GSS-API framing with the SPNEGO OID; a raw Kerberos token has the same framing with the
  // Kerberos OID, and is "not SPNEGO" as much as an NTLM message is.
  DerReader framed(nullptr, 0);
  unsigned char tag = 0;
  top.peek(tag);
  if (tag == context_tag(1)) return kSpnegoNotInit;
  DerError error = top.read(kTagApplication0, framed);
  if (error != DerError::ok) return code(kSpnegoNotSpnego, error);
  if (!top.empty()) return code(kSpnegoNotSpnego, DerError::invalid_length);
  std::string_view oid;
  if ((error = framed.read_whole(kTagOid, oid)) != DerError::ok)
    return code(kSpnegoNotSpnego, error);
  if (oid != g_stcMechOIDList[kMechSpnego].der)
    return code(kSpnegoNotSpnego, DerError::token_not_found);

  if (!framed.peek(tag)) return code(kSpnegoBadType, DerError::element_not_found);
  if (tag == context_tag(1)) return kSpnegoNotInit;
  DerReader choice(nullptr, 0), init(nullptr, 0);
  if ((error = framed.read(context_tag(0), choice)) != DerError::ok)
    return code(kSpnegoBadType, error);
  if (!framed.empty()) return code(kSpnegoBadType, DerError::invalid_length);
  if ((error = choice.read(kTagSequence, init)) != DerError::ok) return code(kSpnegoBadType, error);
  if (!choice.empty()) return code(kSpnegoBadType, DerError::invalid_length);

  if ((error = read_mech_types(init)) != DerError::ok) return code(kSpnegoNotKerberos, error);
  if (init.peek(tag) && tag == context_tag(1)) return kSpnegoReqFlags;

  DerReader wrapper(nullptr, 0), octets(nullptr, 0);
  if ((error = init.read(context_tag(2), wrapper)) != DerError::ok)
    return code(kSpnegoNoMechToken, error);
  if ((error = wrapper.read(kTagOctetString, octets)) != DerError::ok)
    return code(kSpnegoBadMechToken, error);
  if (!wrapper.empty() || octets.empty())
    return code(kSpnegoBadMechToken, DerError::invalid_length);
  // Only a mechListMIC may follow, and it must lie within the token too.
  if (!init.empty()) {
    DerReader mic(nullptr, 0);
    if ((error = init.read(context_tag(3), mic)) != DerError::ok)
      return code(kSpnegoBadMechToken, error);
    if (!init.empty()) return code(kSpnegoBadMechToken, DerError::invalid_length);
  }

  try {
    mech_token.assign(octets.data(), octets.data() + octets.size());
  } catch (const std::bad_alloc&) {
    return kSpnegoNoMemory;
  }
  return 0;
}

int makeNegTokenTarg(const unsigned char* data, size_t length, std::vector<unsigned char>& token) {
  if (data == nullptr || length == 0) return kSpnegoMissingArgument;
  constexpr size_t kMaxContent = (size_t{1} << 24) - 64;
  if (length > kMaxContent) return code(kTargTooLong, DerError::invalid_length);

  const std::string_view mech = g_stcMechOIDList[kMechKerberosLegacy].der;
  static constexpr unsigned char kAcceptCompleted[] = {kTagEnumerated, 0x01, 0x00};
  const size_t octets = header_size(length) + length;
  const size_t response = header_size(octets) + octets;
  const size_t result = header_size(sizeof kAcceptCompleted) + sizeof kAcceptCompleted;
  const size_t supported = header_size(mech.size()) + mech.size();
  const size_t sequence = result + supported + response;
  const size_t choice = header_size(sequence) + sequence;
  try {
    token.clear();
    token.reserve(header_size(choice) + choice);
  } catch (const std::bad_alloc&) {
    return kTargNoMemory;
  }
  put_header(token, context_tag(1), choice);
  put_header(token, kTagSequence, sequence);
  put_header(token, context_tag(0), sizeof kAcceptCompleted);
  token.insert(token.end(), std::begin(kAcceptCompleted), std::end(kAcceptCompleted));
  put_header(token, context_tag(1), mech.size());
  token.insert(token.end(), mech.begin(), mech.end());
  put_header(token, context_tag(2), octets);
  put_header(token, kTagOctetString, length);
  token.insert(token.end(), data, data + length);
  return 0;
}
