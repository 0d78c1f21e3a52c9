// Fixed patterns of the program, compiled once on PCRE2.
#pragma once

#include <string_view>

namespace corvane::regex {

// Compiles `source` with UTF, UCP and DOLLAR_ENDONLY, with JIT where the engine has it (without it
// the interpreter gives the same matches, only slower). The result is a pcre2_code_8*, freed with
// pcre2_code_free. A pattern the engine refuses is a fault of the program: "<what>: <pattern>:
// <reason> at offset N" on standard error, then abort.
void* compile(std::string_view source, std::string_view what);

}  // namespace corvane::regex
