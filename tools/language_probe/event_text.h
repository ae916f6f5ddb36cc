// A compact one-line text of values and events, for the probe's output:
//
//   @0 ["Ns"]::"view"::"request" principal=User::"alice" resource=none
//      args={"a": 1} context={...} entities={User::"alice": {...} in [...]}
//
// (on one line). Longs print bare, decimals as decimal("1.50"), strings and
// names quoted with debug escaping, entities as their uid text.
#pragma once

#include <string>

#include "interpreter/value.h"

namespace probe {

std::string value_text(const kestrum::Value& value);
std::string event_text(const kestrum::TraceEvent& event);

}  // namespace probe
