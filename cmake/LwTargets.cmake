# Each kind of precompiled header is built once and shared by every target that uses it: a copy
# per target cost up to 200 MB of disk each in the sanitizer build.
function(lw_shared_pch target provider)
  if(NOT TARGET ${provider})
    add_library(${provider} OBJECT ${PROJECT_SOURCE_DIR}/cmake/PchAnchor.cpp)
    target_precompile_headers(${provider} PRIVATE ${ARGN})
    if(provider MATCHES "test")
      target_link_libraries(${provider} PRIVATE GTest::gmock GTest::gtest)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${provider})
endfunction()

# lw_add_library(<name> SOURCES ... DEPS ... [PCH_ASIO] [PCH_JSON])
#   A static library of one layer. PCH_ASIO precompiles Asio and nlohmann/json,
#   PCH_JSON only nlohmann/json; value targets must not use PCH_ASIO.
function(lw_add_library name)
  cmake_parse_arguments(ARG "PCH_ASIO;PCH_JSON" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH_ASIO)
    lw_shared_pch(${name} lw_pch_asio <asio.hpp> <nlohmann/json.hpp>)
  elseif(ARG_PCH_JSON)
    lw_shared_pch(${name} lw_pch_json <nlohmann/json.hpp>)
  endif()
endfunction()

# lw_add_test(<name> SOURCES ... DEPS ... LABEL unit|integration|e2e [TIMEOUT s] [RESOURCE_LOCK name]
#             [RUN_SERIAL] [PCH_ASIO] [UNITY])
#   One GoogleTest executable per test folder; every test carries the label. Tests that hold the
#   same resource lock run one after another; RUN_SERIAL ones run with no other test beside them
#   (tests that bring a load of their own, which the rest of the suite would add to). UNITY
#   compiles the folder's files eight at a time as one file: they share most of their headers and
#   templates, which a cold build otherwise generates once per file; names at file scope must then
#   differ between the folder's files. Eight rather than all: one file much larger than the rest
#   would end a two-core build alone.
function(lw_add_test name)
  cmake_parse_arguments(ARG "PCH_ASIO;UNITY;RUN_SERIAL" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lw_test_support GTest::gmock GTest::gtest GTest::gmock_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_PCH_ASIO)
    lw_shared_pch(${name} lw_pch_test_asio <asio.hpp> <nlohmann/json.hpp> <gtest/gtest.h>)
  else()
    lw_shared_pch(${name} lw_pch_test <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(ARG_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock} DISCOVERY_TIMEOUT 60)
endfunction()
