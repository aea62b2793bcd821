// Fault injection: KOLVANE_SIM_FAIL holds comma-separated rules
//   <entry point>[:<I/O type>[:<channel>]]=<code>
// A call that matches a rule returns that code and does nothing else (it is still traced).
// The I/O-type and channel forms apply to eGet, ePut and AddRequest only. The first matching
// rule, in the order written, wins.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvane {

class FaultRules {
 public:
  // Parses `text`. A rule that names no entry point, gives an I/O type or channel where the
  // entry point has none, has a part that is not a decimal int32, or has the code 0 (which would
  // report success for a call that did nothing) is skipped with a line added to `warnings`.
  // Blanks around rules and parts are ignored; empty rules are skipped silently.
  static FaultRules parse(std::string_view text, std::vector<std::string>& warnings);

  // The code of the first rule matching a call of `fn` with this I/O type and channel (pass
  // nothing for entry points without them), or nothing.
  std::optional<int32_t> match(std::string_view fn, int32_t io_type = 0,
                               int32_t channel = 0) const;

 private:
  struct Rule {
    std::string fn;
    std::optional<int32_t> io_type;
    std::optional<int32_t> channel;
    int32_t code;
  };
  std::vector<Rule> rules_;
};

}  // namespace kolvane
