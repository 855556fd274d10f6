# Turns the version of project() into a header, so that the help words, the
# Windows version resource and the release archive names cannot disagree.
foreach(part MAJOR MINOR PATCH TWEAK)
  set(T2P_VERSION_${part} "${PROJECT_VERSION_${part}}")
  if(T2P_VERSION_${part} STREQUAL "")
    set(T2P_VERSION_${part} 0)
  endif()
endforeach()
if(NOT T2P_BUILD_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "T2P_BUILD_NUMBER must be a decimal number, not \"${T2P_BUILD_NUMBER}\"")
endif()
set(T2P_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${T2P_GENERATED_DIR}/version.h @ONLY)
if(WIN32)
  # The rc file finds it by the include path, beside version.h.
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/torvane2palvo.manifest.in
                 ${T2P_GENERATED_DIR}/torvane2palvo.manifest @ONLY)
endif()
