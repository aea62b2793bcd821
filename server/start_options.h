// Pure helpers of the start-up command line: the keyword-option rule of --kwargs and the
// normalisation of the --module value. No interpreter needed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::server {

// Keyword options in the order their keys first appeared; every value is text.
using KeywordOptions = std::vector<std::pair<std::string, std::string>>;

// Builds the keyword options from the --kwargs text: items split at ";", each item at "=";
// key and value stripped of surrounding white space, a missing value is "", pieces after the
// second are dropped, items with an empty key are skipped, a repeated key replaces the value.
KeywordOptions parse_kwargs(std::string_view text);

// The --module value taken apart: the directory part that goes on the module search path
// ("" when the value has no separator or drive prefix) and the normalised module name.
struct ModuleName {
  std::string directory;
  std::string name;
};

// Splits value at its last "\" or "/" (after a drive prefix such as "C:"), keeping the
// directory part exactly as given (trailing separators dropped unless it is a root), and strips
// one final ".py" (lower case only) from the last component. The name may come out empty or
// begin with "."; the caller refuses both.
ModuleName normalise_module(std::string_view value);

}  // namespace tessel::server
