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

class Url {
 public:
  // URL API getters (the strings a web page would see).
  const std::string& href() const { return href_; }
  std::string origin() const;  // "null" for opaque origins
  std::string protocol() const { return scheme_ + ':'; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname plus ":port" when a port is present
  std::string hostname() const;  // "" without a host
  std::string port() const;      // "" when absent (including the scheme's default port)
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."

  // The components themselves.
  const std::string& scheme() const { return scheme_; }  // ASCII lower case, without ":"
  bool is_special() const { return special_; }
  const std::optional<Host>& host_record() const { return host_; }  // nullopt: the URL has no host
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  bool has_opaque_path() const { return opaque_path_; }
  const std::string& opaque_path() const { return path_; }  // meaningful only when has_opaque_path()
  std::vector<std::string_view> path_segments() const;     // empty for an opaque path
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The URL serializer; href() is serialize(false).
  std::string serialize(bool exclude_fragment) const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;

  void shorten_path();
  void append_segment(std::string_view segment);
  std::string_view first_segment() const;

  std::string href_;
  std::string scheme_;
  bool special_ = false;
  bool file_ = false;
  bool opaque_path_ = false;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // opaque path, or each segment preceded by "/" ("" = no segments, "/" = one empty segment)
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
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
// (domain_to_ascii uses 256); exposed so that tests can hold the chunked conversion against the whole one.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict, std::size_t chunk_bytes);
}  // namespace detail

// The Standard's percent-encode sets: C0Control within Fragment and within Query; Query within SpecialQuery
// (which adds "'") and within Path, Path within Userinfo, Userinfo within Component.
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// UTF-8 percent-encoding with a set: every byte of a code point in the set becomes "%XX" (upper-case hex).
// Ill-formed UTF-8 is encoded byte by byte.
std::string percent_encode(std::string_view text, EncodeSet set);

}  // namespace corvane::url
