// Declares in the Cedar schema the context attributes that lowering hoisted:
// one required Boolean per temporal monitor (named by its key) on the actions
// of its scope, and the `providers` record with one attribute per provider
// call on every action that has an `appliesTo`. Both change the fragment in
// place; after a failure the fragment is to be abandoned.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cedar/schema_fragment.h"
#include "cedarify/context_types.h"
#include "cedarify/lowering.h"

namespace kestrum {

// Both count what they write into action contexts (inlined contexts
// included) against `budget`, which one compile shares between them; the
// forms without it start from an empty budget.
std::expected<void, std::string> augment_temporal_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<TemporalMonitor>& monitors,
                                                         ContextTypeBudget& budget);
std::expected<void, std::string> augment_temporal_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<TemporalMonitor>& monitors);

std::expected<void, std::string> augment_provider_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<ProviderCall>& calls,
                                                         ContextTypeBudget& budget);
std::expected<void, std::string> augment_provider_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<ProviderCall>& calls);

// The fragment as requests are read and policies validated: the `output`
// attribute of every action's context optional, as no request carries one.
// A context given by name whose record requires `output` is written out for
// that action alone; every other type stays as declared.
std::expected<cedar::SchemaFragment, std::string> with_optional_output(const cedar::SchemaFragment& fragment);

// "{key}: {output_type}" per call, in order.
std::vector<std::string> provider_record_fields(const std::vector<ProviderCall>& calls);

}  // namespace kestrum
