# Precompiled headers for the test suites and the programs beside them.
#
# A test file spends much of its compile time reading the same standard,
# GoogleTest, fmt and JSON headers (and, in the language's suites, the same
# library headers) again. Each set below is precompiled once and shared
# (REUSE_FROM) by every target of its kind: a precompiled header is only valid
# for the flags it was built with (Clang checks every macro and option), so a
# set is shared only by targets compiled alike. The libraries and the module
# are compiled without one, so their code does not depend on it.
#
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, which checks that
# every file includes what it uses.

set(KESTRUM_PCH_STANDARD
    <algorithm> <array> <charconv> <cmath> <compare> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <deque> <expected> <filesystem> <functional> <initializer_list> <iterator> <limits> <map>
    <memory> <numeric> <optional> <random> <ranges> <set> <span> <sstream> <string> <string_view>
    <tuple> <type_traits> <unordered_map> <unordered_set> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)

# The language's headers most of its suites include; they only declare.
set(KESTRUM_PCH_LANGUAGE)
foreach(header api/compile.h authorize/authorizer.h authorize/backends.h authorize/look_back_meaning.h
        authorize/replay.h cedarify/lowering.h event_schema/expand.h event_schema/relativize.h
        extension/temporal/parse.h interpreter/bindings.h interpreter/eval.h interpreter/log_parse.h
        interpreter/reference_eval.h interpreter/request.h parser/parse.h
        service_schema/service_schema.h validate/validate.h)
  list(APPEND KESTRUM_PCH_LANGUAGE ${PROJECT_SOURCE_DIR}/language/src/${header})
endforeach()

# Gives TARGET the precompiled header SET (TESTS, LANGUAGE_TESTS or PROGRAMS):
# the first target of a set builds it, the others reuse it.
function(kestrum_precompiled_headers target set)
  get_property(owner GLOBAL PROPERTY KESTRUM_PCH_OWNER_${set})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set_property(GLOBAL PROPERTY KESTRUM_PCH_OWNER_${set} ${target})
  if(set STREQUAL "TESTS")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> ${KESTRUM_PCH_STANDARD})
  elseif(set STREQUAL "LANGUAGE_TESTS")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> ${KESTRUM_PCH_STANDARD}
                              ${KESTRUM_PCH_LANGUAGE})
  elseif(set STREQUAL "PROGRAMS")
    target_precompile_headers(${target} PRIVATE ${KESTRUM_PCH_STANDARD} ${KESTRUM_PCH_LANGUAGE})
  else()
    message(FATAL_ERROR "no precompiled header set ${set}")
  endif()
endfunction()

# The programs below DIR (tools, benchmarks) that use the language library
# with no flags of their own share the set PROGRAMS. They keep their Release
# flags: the benchmarks measure with them.
function(kestrum_programs_precompiled_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(type STREQUAL "EXECUTABLE" AND "kestrum" IN_LIST libraries AND NOT definitions)
      kestrum_precompiled_headers(${target} PROGRAMS)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    kestrum_programs_precompiled_headers(${child})
  endforeach()
endfunction()
