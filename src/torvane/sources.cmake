list(APPEND T2P_LIB_SOURCES
  src/strconv.cc
  src/torvane/decode.cc
  src/torvane/numbers.cc
  src/torvane/scanner.cc
  src/torvane/scanner_markup.cc
  src/torvane/scanner_text.cc
  src/torvane/xmlchars.cc
)
list(APPEND T2P_TEST_SOURCES
  src/strconv_test.cc
  src/torvane/decode_test.cc
  src/torvane/numbers_test.cc
  src/torvane/scanner_test.cc
  src/torvane/xmlchars_test.cc
)
