// Every public header of the library can be included together: the schema
// headers must not clash with the policy headers.
#include <gtest/gtest.h>

#include "cedar/authorizer.h"
#include "cedar/entities.h"
#include "cedar/parser.h"
#include "cedar/policy.h"
#include "cedar/schema.h"
#include "cedar/schema_data.h"
#include "cedar/schema_fragment.h"

namespace schema_headers_test {

TEST(SchemaHeaders, IncludeTogetherWithThePolicyHeaders) {
    cedar::Annotations policy_annotations{{"a", ""}};
    cedar::SchemaAnnotations schema_annotations{{"a", std::nullopt}};
    EXPECT_EQ(policy_annotations.size(), schema_annotations.size());
}

}  // namespace
