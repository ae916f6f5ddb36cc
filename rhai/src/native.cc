// The native-function registry: overloads by name, picked by argument types.
#include "rhai/native.h"

namespace rhai {

// Overloads pile up under their name in registration order, and duplicates are kept. Because
// select takes the first match, an earlier overload wins over a later one with overlapping
// parameter masks.
void NativeRegistry::add(NativeFunction f) {
    auto& list = by_name_[f.name];
    list.push_back(std::move(f));
}

void NativeRegistry::add_package(std::span<const NativeRow> rows) {
    for (const auto& r : rows) {
        add(NativeFunction{std::string(r.name), std::vector<TypeMask>(r.params), r.fn, r.mutates});
    }
}

// Returns the overload list stored in the map, or null when nothing was registered under this
// name.
const std::vector<NativeFunction>* NativeRegistry::find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : &it->second;
}

// Walks overloads in order and returns the first whose arity equals the argument count and whose
// every parameter mask has the bit for the matching argument's read() type; null when none fits.
const NativeFunction* NativeRegistry::select(const std::vector<NativeFunction>& overloads,
                                             std::span<Value*> args) {
    for (const auto& f : overloads) {
        if (f.params.size() != args.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < args.size() && ok; ++i) {
            ok = (f.params[i] & type_mask(args[i]->read().type())) != 0;
        }
        if (ok) return &f;
    }
    return nullptr;
}

}  // namespace rhai
