# The fuzz targets run over their seed corpora as an ordinary test, with any
# compiler.  Included from tests/CMakeLists.txt (it needs the link options
# that catch the program's exits, which the globbed tests do not get).
find_package(GTest REQUIRED)
include(GoogleTest)
set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(fuzz_regress_test
  ${fuzz_dir}/regress_test.cc
  ${fuzz_dir}/cmdline_target.cc
  ${fuzz_dir}/relay_target.cc)
target_link_libraries(fuzz_regress_test PRIVATE kivren_testlib GTest::gtest_main)
target_link_options(fuzz_regress_test PRIVATE -Wl,--wrap=exit,--wrap=errx)
target_compile_definitions(fuzz_regress_test PRIVATE
  KIVREN_FUZZ_CORPUS="${fuzz_dir}/corpus")
gtest_discover_tests(fuzz_regress_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
