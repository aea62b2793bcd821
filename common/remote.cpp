/*
 * Binds a call's positional and keyword arguments to a remote operation's parameters by Python's
 * rules, giving one value per parameter in order or throwing a Python-worded TypeError.
 */
#include "common/remote.h"

#include "common/error.h"

namespace tessel {

static std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::vector<Value> bind_arguments(const RemoteOperation& op, const Value::Items& args,
                                  std::size_t first, const Value::Entries& kwargs) {
  // When args holds no more than first items, given is 0 rather than an underflowed count.
  const std::size_t given = args.size() > first ? args.size() - first : 0;
  const std::size_t n = op.params.size();
  if (given > n)
    throw type_error(op.name + "() takes " + plural(n, "positional argument") + " but " +
                     std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  // Empty slots mark parameters not yet bound, so a keyword that repeats a positional argument is
  // caught.
  std::vector<std::optional<Value>> bound(n);
  for (std::size_t i = 0; i < given; ++i) bound[i] = args[first + i];
  for (const auto& [key, value] : kwargs) {
    std::size_t i = 0;
    while (i < n && op.params[i].name != key) ++i;
    if (i == n) throw type_error(op.name + "() got an unexpected keyword argument '" + key + "'");
    if (bound[i]) throw type_error(op.name + "() got multiple values for argument '" + key + "'");
    bound[i] = value;
  }
  std::vector<Value> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!bound[i]) {
      if (!op.params[i].default_value)
        throw type_error(op.name + "() missing 1 required positional argument: '" +
                         op.params[i].name + "'");
      // With params (a, b=1) and one positional x, the result is [x, 1].
      bound[i] = op.params[i].default_value;
    }
    out.push_back(std::move(*bound[i]));
  }
  return out;
}

}  // namespace tessel
