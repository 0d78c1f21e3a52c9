// The URL Standard's basic URL parser, its serializer and the URL API's component getters.
//
// Parsing follows the Standard's state machine exactly (no state override: setters are not offered).
// Input that is not valid UTF-8 is first decoded with replacement: every maximal ill-formed subsequence
// becomes U+FFFD, as the Encoding Standard's UTF-8 decoder does, so the parser always sees well-formed text.
// Hosts of special URLs go through UTS #46 (ICU) with the Standard's options; see domain_to_ascii.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::url {

enum class HostKind : std::uint8_t {
  Domain,  // an ASCII domain, already through domain-to-ASCII
  IPv4,
  IPv6,
  Opaque,  // the host of a non-special URL, percent-encoded, never lower-cased
  Empty,   // the empty host ("file:///x", "sc:///x")
};

struct Host {
  HostKind kind = HostKind::Empty;
  std::string name;  // Domain and Opaque only
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // The host serializer: dotted decimal, "[...]" with the longest run of zero pieces compressed, or the name.
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

// A parsed URL. It keeps one string, the serialization (href), and the offsets of each component in it; the
// component getters are views into that string, valid while the Url lives and is not assigned to.
class Url {
 public:
  // URL API getters (the strings a web page would see).
  const std::string& href() const { return href_; }
  std::string origin() const;  // "null" for opaque origins
  std::string protocol() const { return href_.substr(0, scheme_end_ + 1); }
  std::string_view username() const { return view(scheme_end_ + 3, username_end_, host_.has_value()); }
  std::string_view password() const;
  std::string host() const;      // hostname plus ":port" when a port is present
  std::string hostname() const;  // "" without a host
  std::string port() const;      // "" when absent (including the scheme's default port)
  std::string pathname() const { return std::string(path_view()); }
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."

  // The components themselves.
  std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }  // lower case, no ":"
  bool is_special() const { return special_; }
  const std::optional<Host>& host_record() const { return host_; }  // nullopt: the URL has no host
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_credentials() const { return host_.has_value() && host_start_ != scheme_end_ + 3; }
  bool has_opaque_path() const { return opaque_path_; }
  std::string_view opaque_path() const { return path_view(); }  // meaningful only when has_opaque_path()
  std::vector<std::string_view> path_segments() const;         // empty for an opaque path
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // The URL serializer; href() is serialize(false).
  std::string serialize(bool exclude_fragment) const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;
  static constexpr std::size_t npos = std::string::npos;

  std::string_view view(std::size_t begin, std::size_t end, bool present = true) const {
    return present ? std::string_view(href_).substr(begin, end - begin) : std::string_view();
  }
  std::size_t path_end() const {
    return query_start_ != npos ? query_start_ : fragment_start_ != npos ? fragment_start_ : href_.size();
  }
  std::string_view path_view() const { return view(path_start_, path_end()); }
  std::string_view first_segment() const;

  // href_ is  scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#" fragment].
  // Without a host, username_end_ = host_start_ = host_end_ = scheme_end_ + 1.
  std::string href_;
  std::size_t scheme_end_ = 0;    // the ":" after the scheme
  std::size_t username_end_ = 0;  // ":" before the password, "@" after the credentials, or host_start_
  std::size_t host_start_ = 0;
  std::size_t host_end_ = 0;      // ":" before the port, or path_start_
  std::size_t path_start_ = 0;
  std::size_t query_start_ = npos;     // the "?", if there is a query
  std::size_t fragment_start_ = npos;  // the "#", if there is a fragment
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool special_ = false;
  bool file_ = false;
  bool opaque_path_ = false;
};

// The basic URL parser without state override. nullopt is failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The Standard's "domain to ASCII": UTS #46 ToASCII with nontransitional processing, CheckBidi and CheckJoiners,
// without CheckHyphens; UseSTD3ASCIIRules and VerifyDnsLength follow be_strict. Without be_strict an ASCII domain
// is only lower-cased, and an empty result or one with a forbidden domain code point is a failure.
// `domain` is UTF-8; ill-formed sequences count as U+FFFD (which UTS #46 refuses).
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

namespace detail {
// domain_to_ascii converting through ICU a few labels at a time once the domain is longer than chunk_bytes
// (domain_to_ascii uses 256); without latin_shortcut, also the domains of ASCII and Latin-1 letters that
// domain_to_ascii converts itself. Exposed so that tests can hold each way against the other.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict, std::size_t chunk_bytes,
                                           bool latin_shortcut = true);
}  // namespace detail

// The Standard's percent-encode sets: C0Control within Fragment and within Query; Query within SpecialQuery
// (which adds "'") and within Path, Path within Userinfo, Userinfo within Component.
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// UTF-8 percent-encoding with a set: every byte of a code point in the set becomes "%XX" (upper-case hex).
// Ill-formed UTF-8 is encoded byte by byte.
std::string percent_encode(std::string_view text, EncodeSet set);

// Percent-decoding: "%XY" with two hexadecimal digits becomes that byte; every other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace corvane::url
