// Parses arbitrary bytes as a URL, alone and against a base, and checks what the parser promises: no crash, a
// serialization that parses back to itself, getters that agree with it, and the domain-to-ASCII conversion giving
// the same answer whether ICU sees the whole domain or a label at a time, and whether or not Latin-1 domains take
// the way around ICU.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

using corvane::url::Url;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_url(const Url& url) {
  const std::string& href = url.href();
  check(href == url.serialize(false));
  check(href.starts_with(url.protocol()));
  check(href.starts_with(url.serialize(true)));
  check(url.search().empty() || url.search()[0] == '?');
  check(url.hash().empty() || url.hash()[0] == '#');
  check(!url.origin().empty());
  if (url.host_record()) check(url.hostname() == url.host_record()->serialize());
  check(url.host() == (url.port().empty() ? url.hostname() : url.hostname() + ":" + url.port()));
  // The components put back together in the serializer's order are the href.
  std::string rebuilt = url.protocol();
  if (url.host_record()) {
    rebuilt += "//";
    if (url.has_credentials()) {
      rebuilt.append(url.username());
      if (!url.password().empty()) rebuilt.append(":").append(url.password());
      rebuilt += "@";
    }
    rebuilt += url.host();
  } else {
    check(url.username().empty() && url.password().empty() && !url.port_number());
    if (!url.has_opaque_path() && url.pathname().starts_with("//")) rebuilt += "/.";
  }
  rebuilt += url.pathname();
  if (url.query()) rebuilt.append("?").append(*url.query());
  if (url.fragment()) rebuilt.append("#").append(*url.fragment());
  check(rebuilt == href);
  if (!url.has_opaque_path()) {
    std::string path;
    for (const auto segment : url.path_segments()) path.append("/").append(segment);
    check(path == url.pathname());
  }
  // The serialization of a parsed URL parses to the same URL.
  const auto again = corvane::url::parse(href);
  check(again.has_value());
  check(again->href() == href);
  check(again->pathname() == url.pathname());
  check(again->host() == url.host());
}

const Url& base(std::size_t i) {
  static const Url bases[] = {
      *corvane::url::parse("http://user:pass@example.com:8080/a/b/c?q=1#f"),
      *corvane::url::parse("file:///C:/dir/file"),
      *corvane::url::parse("file://host/share/x"),
      *corvane::url::parse("sc://host/p/q"),
      *corvane::url::parse("sc:opaque?q#f"),
      *corvane::url::parse("sc:/a/b"),
  };
  return bases[i % std::size(bases)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto url = corvane::url::parse(input)) check_url(*url);
  const Url& fixed = base(size == 0 ? 0 : data[0]);
  if (const auto url = corvane::url::parse(input, &fixed)) check_url(*url);

  // "base\ninput": a base of the fuzzer's own making.
  if (const std::size_t nl = input.find('\n'); nl != std::string_view::npos) {
    if (const auto own = corvane::url::parse(input.substr(0, nl))) {
      if (const auto url = corvane::url::parse(input.substr(nl + 1), &*own)) check_url(*url);
    }
  }

  for (const bool strict : {false, true}) {
    const auto whole = corvane::url::detail::domain_to_ascii(input, strict, SIZE_MAX);
    check(corvane::url::detail::domain_to_ascii(input, strict, 1) == whole);
    check(corvane::url::detail::domain_to_ascii(input, strict, SIZE_MAX, false) == whole);  // ICU for every domain
    if (whole && !strict) check(corvane::url::domain_to_ascii(*whole) == whole);
  }
  return 0;
}
