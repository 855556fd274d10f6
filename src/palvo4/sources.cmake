list(APPEND T2P_LIB_SOURCES
  src/palvo4/encode.cc
  src/palvo4/escape.cc
  src/palvo4/number_form.cc
  src/palvo4/size_estimate.cc
  src/palvo4/xml_writer.cc
)
list(APPEND T2P_TEST_SOURCES
  src/palvo4/encode_test.cc
  src/palvo4/escape_test.cc
  src/palvo4/number_form_test.cc
  src/palvo4/xml_writer_test.cc
)
