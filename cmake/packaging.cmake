# The release archive: `cmake --build --preset <preset> --target package`
# gives torvane2palvo-<version>-win64.zip from the Windows build and
# torvane2palvo-<version>-linux-<processor>.tar.gz from a Linux build, each
# holding the executable, the README, the licence and the third-party
# notices in a folder of the archive's name, and SHA256SUMS beside it.
install(TARGETS torvane2palvo RUNTIME DESTINATION .)
# The README for those who use the program, made anew when the checkout's
# changes.
include(${CMAKE_CURRENT_LIST_DIR}/user_readme.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
t2p_user_readme(${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/package-readme/README.md)
install(FILES ${CMAKE_BINARY_DIR}/package-readme/README.md ${CMAKE_SOURCE_DIR}/LICENSE
              ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)

set(CPACK_PACKAGE_NAME torvane2palvo)
set(CPACK_PACKAGE_VENDOR "The torvane2palvo authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Turns a TORVANE export into a PALVO4 import file")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()
# Kept apart: include(CPack) leaves the source package's name in
# CPACK_PACKAGE_FILE_NAME.
set(T2P_PACKAGE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_PACKAGE_FILE_NAME ${T2P_PACKAGE_NAME})
# Debug information stays in the build; the archive gets the lean program.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/write_checksums.cmake)
include(CPack)
