list(APPEND T2P_LIB_SOURCES
  src/relocate.cc
  src/validate.cc
)
list(APPEND T2P_TEST_SOURCES
  src/relocate_test.cc
  src/validate_test.cc
)
