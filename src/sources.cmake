list(APPEND T2P_LIB_SOURCES
  src/args.cc
  src/convert.cc
  src/notice.cc
  src/sanitize.cc
  src/unicode_lower.cc
  src/unicode_lower_table.cc
)
list(APPEND T2P_TEST_SOURCES
  src/convert_test.cc
  src/notice_test.cc
  src/sanitize_test.cc
  src/unicode_lower_test.cc
  src/utf8_test.cc
)
