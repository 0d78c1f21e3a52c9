#include "host/csp.h"

#include <algorithm>
#include <array>
#include <vector>

#include "host/origins.h"

namespace corvane::csp {

namespace {

std::string connect_sources() {
  // The pages call native commands through the web view's message handler, which is not a network
  // connection, so the shell needs no source of its own here.
  std::string s = "'self'";
  s += " https://";
  s += origins::kBackendHost;
  s += " wss://";
  s += origins::kBackendHost;
  s += " https://";
  s += origins::kBreachRangeHost;
  s += " https://";
  s += origins::kProductSiteHost;
  return s;
}

const std::array<Directive, 13>& table() {
  static const std::string connect = connect_sources();
  static const std::array<Directive, 13> t = {{
      {"base-uri", "'none'"},
      {"connect-src", connect},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'self'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  }};
  return t;
}

// Directives the page additions never touch: a hash or nonce in "style-src" would switch its
// 'unsafe-inline' off.
constexpr std::string_view kNotExtended[] = {"style-src"};

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space != 0) out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::span<const Directive> directives() { return table(); }

std::string page_policy(std::span<const std::string_view> global_hashes,
                        std::span<const std::string_view> page_hashes) {
  // The pages hold no nonce placeholder, so the collected sources are the hashes alone.
  const bool extend = !global_hashes.empty() || !page_hashes.empty();
  std::string out;
  for (const Directive& d : table()) {
    std::vector<std::string_view> sources = split(d.sources);
    const bool excluded = std::find(std::begin(kNotExtended), std::end(kNotExtended), d.name) !=
                          std::end(kNotExtended);
    if (extend && !excluded && d.name == "script-src") {
      if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
      sources.insert(sources.end(), global_hashes.begin(), global_hashes.end());
      sources.insert(sources.end(), page_hashes.begin(), page_hashes.end());
    }
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (i) out += ' ';
      out += sources[i];
    }
  }
  return out;
}

}  // namespace corvane::csp
