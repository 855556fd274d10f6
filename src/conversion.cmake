list(APPEND T2P_LIB_SOURCES
  src/assemble.cc
  src/relocate.cc
  src/source_resolution.cc
  src/torvane2palvo.cc
  src/validate.cc
)
list(APPEND T2P_TEST_SOURCES
  src/assemble_test.cc
  src/relocate_test.cc
  src/source_resolution_test.cc
  src/torvane2palvo_test.cc
  src/validate_test.cc
)
