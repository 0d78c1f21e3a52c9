// Hashed host-and-path expressions of a web address: the keys by which the vault pages look a visited
// page up in their hashed lists of dangerous sites.
//
// The address is parsed as a URL (url::parse), only http and https count, and its host, path and
// query are canonicalised: unescaped repeatedly (at most 8 passes), the host's dots cleaned, the
// path's dot segments resolved and its slashes collapsed, then bytes outside 0x21-0x7E, "#" and "%"
// escaped again. From up to 5 host suffixes and up to 6 path prefixes come up to 30 expressions, each
// hashed with SHA-256 and written in padded Base64 (44 characters). Pure: no state, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::url_hash {

inline constexpr int kMaxUnescapePasses = 8;
inline constexpr std::size_t kMaxHostBytes = 253;
inline constexpr std::size_t kMaxHosts = 5;
inline constexpr std::size_t kMaxPaths = 6;

// "%XX" (two hexadecimal digits) replaced by its byte, pass after pass until a pass changes nothing,
// at most kMaxUnescapePasses passes.
std::string unescape_repeatedly(std::string_view bytes);

// Bytes <= 0x20, >= 0x7F, "#" and "%" written as "%XX" (upper-case hex); the rest kept.
std::string escape_special(std::string_view bytes);

// The expressions of canonical parts: hosts (the host, then its last 5, 4, 3, 2 labels; none for
// IPv4 and IPv6 hosts) times paths (path + query, path, "/", then prefixes of the path's
// directories), each list without repeats, host by host.
std::vector<std::string> expressions_from_parts(std::string_view host, std::string_view path,
                                                std::string_view query);

// The plain expressions of an address; empty when it is not a usable http(s) address.
std::vector<std::string> expressions(std::string_view address);

// SHA-256 of each expression in padded standard Base64, in expression order.
std::vector<std::string> hashes(std::string_view address);

}  // namespace corvane::url_hash
