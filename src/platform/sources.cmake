list(APPEND T2P_LIB_SOURCES
  src/platform/paths.cc
  src/platform/platform.cc
)
if(WIN32)
  list(APPEND T2P_LIB_SOURCES src/platform/platform_win32.cc src/platform/win32_text.cc)
  list(APPEND T2P_TESTING_SOURCES src/testing/remove_tree_win32.cc)
  list(APPEND T2P_TEST_SOURCES
    src/platform/platform_win32_test.cc
    src/platform/win32_text_test.cc
  )
else()
  list(APPEND T2P_LIB_SOURCES src/platform/platform_posix.cc)
  list(APPEND T2P_TESTING_SOURCES src/testing/remove_tree_posix.cc)
  list(APPEND T2P_TEST_SOURCES src/platform/platform_posix_test.cc)
endif()
list(APPEND T2P_TESTING_SOURCES
  src/platform/fake_platform.cc
  src/testing/media_tree.cc
  src/testing/temp_dir.cc
)
list(APPEND T2P_TEST_SOURCES
  src/platform/paths_test.cc
  src/platform/platform_test.cc
)
