# kilnet_library(<name> [DEPS <targets>...]) builds src/<name>/*.cpp into the
# static library kilnet_<name>, with src/ on the include path so that headers
# are included as "<name>/<module>.hpp".
function(kilnet_library name)
  cmake_parse_arguments(KL "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    # A subsystem whose modules are all headers so far still gets its target.
    # Written once: rewriting it at every configure would rebuild and relink.
    set(_src ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    if(NOT EXISTS ${_src})
      file(WRITE ${_src} "")
    endif()
  endif()
  add_library(kilnet_${name} STATIC ${_src})
  target_include_directories(kilnet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${KILNET_GENERATED})
  add_dependencies(kilnet_${name} kilnet_stamp)
  target_link_libraries(kilnet_${name} PUBLIC ${KL_DEPS})
endfunction()

# kilnet_tests(<name> [DEPS <targets>...]) builds tests/<name>/*_test.cpp into
# one GoogleTest executable and registers its tests with ctest. Its main
# (tests/support/test_main.cpp) gives each test a home of its own and kills
# what the test leaves running.
function(kilnet_tests name)
  cmake_parse_arguments(KT "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${name}_tests ${_src})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${KT_DEPS} GTest::gtest GTest::gmock kilnet_test_main)
  target_compile_definitions(${name}_tests PRIVATE
    KILNET_BIN="$<TARGET_FILE:kilnet>"
    KILNET_TEST_SRC="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(${name}_tests kilnet)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
