#include "common/pickle.h"

#include "common/error.h"

namespace tessel {

Value pickle_load(std::string_view, std::size_t*) { throw Error("UnpicklingError", "not built yet"); }
void pickle_dump(const Value&, int, std::string*) { throw Error("PicklingError", "not built yet"); }

}  // namespace tessel
