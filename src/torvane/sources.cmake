list(APPEND T2P_LIB_SOURCES
  src/strconv.cc
)
list(APPEND T2P_TEST_SOURCES
  src/strconv_test.cc
)
