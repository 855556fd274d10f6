# The release archive test: makes the archive the way docs/DEVELOPING.md says
# (the package target), checks it against SHA256SUMS as an operator would
# (sha256sum -c), lists it with the tools an operator has (unzip -l,
# tar -tzf), and runs the program from it.
#
# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DARCHIVE=<file name> -DFOLDER=<folder in it>
#       -DPROGRAM=<file name> -DEXPECTED_OUTPUT=<help words>
#       [-DEMULATOR=wine] [-DOBJDUMP=...] [-DREADELF=... -DSTATIC=ON|OFF]
#       -P check_package.cmake
cmake_minimum_required(VERSION 3.20)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# 1. The archive and its checksum, as `cmake --build --preset <name> --target
#    package` makes them.
set(archive ${BINARY_DIR}/${ARCHIVE})
set(sums ${BINARY_DIR}/SHA256SUMS)
file(REMOVE ${archive} ${sums})
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target package
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${archive} OR NOT EXISTS ${sums})
  fail("the package target did not make ${ARCHIVE} and SHA256SUMS (exit ${rc}):\n${out}")
endif()
# One line, naming the archive as it lies beside SHA256SUMS (no folder), so
# that the check works wherever the operator downloaded both.
file(READ ${sums} sums_text)
if(NOT sums_text MATCHES "^[0-9a-f]+  ([^\n]+)\n$" OR NOT CMAKE_MATCH_1 STREQUAL ARCHIVE)
  fail("SHA256SUMS does not hold one line for ${ARCHIVE}:\n${sums_text}")
endif()
execute_process(COMMAND sha256sum -c SHA256SUMS WORKING_DIRECTORY ${BINARY_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  fail("sha256sum -c SHA256SUMS failed (exit ${rc}):\n${out}")
endif()

# 2. Its listing: the program, the README, the licence and the third-party
#    notices in one folder, nothing else.
if(ARCHIVE MATCHES "\\.zip$")
  # unzip -l without the table around the names: one name a line.
  execute_process(COMMAND unzip -Z1 ${archive} RESULT_VARIABLE rc OUTPUT_VARIABLE listing
                  ERROR_VARIABLE err)
else()
  execute_process(COMMAND tar -tzf ${archive} RESULT_VARIABLE rc OUTPUT_VARIABLE listing
                  ERROR_VARIABLE err)
endif()
if(NOT rc EQUAL 0)
  fail("cannot list ${ARCHIVE} (exit ${rc}): ${err}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" names "${listing}")
list(FILTER names EXCLUDE REGEX "/$")  # folder entries, if any
list(SORT names)
set(documents README.md LICENSE THIRD-PARTY-NOTICES.txt)
set(expected ${FOLDER}/${PROGRAM})
foreach(document ${documents})
  list(APPEND expected ${FOLDER}/${document})
endforeach()
list(SORT expected)
if(NOT names STREQUAL expected)
  list(JOIN names "\n  " names)
  list(JOIN expected "\n  " expected)
  fail("${ARCHIVE} holds\n  ${names}\ninstead of\n  ${expected}")
endif()

# 3. The documents are the checkout's, and the program in it runs and is the
#    version the build says.
set(unpacked ${BINARY_DIR}/package-check)
file(REMOVE_RECURSE ${unpacked})
file(MAKE_DIRECTORY ${unpacked})
file(ARCHIVE_EXTRACT INPUT ${archive} DESTINATION ${unpacked})
# The README is the checkout's for those who use the program: without the
# section on building, and naming no file that the archive does not hold.
include(${CMAKE_CURRENT_LIST_DIR}/user_readme.cmake)
t2p_user_readme(${SOURCE_DIR}/README.md ${BINARY_DIR}/package-check-readme.md)
foreach(document ${documents})
  set(original ${SOURCE_DIR}/${document})
  if(document STREQUAL "README.md")
    set(original ${BINARY_DIR}/package-check-readme.md)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${unpacked}/${FOLDER}/${document}
                          ${original} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("the ${document} in ${ARCHIVE} is not the checkout's")
  endif()
endforeach()
file(READ ${unpacked}/${FOLDER}/README.md packaged_readme)
foreach(absent "## Building from source" "docs/DEVELOPING.md" "scripts/")
  string(FIND "${packaged_readme}" "${absent}" at)
  if(at GREATER -1)
    fail("the README in ${ARCHIVE} names ${absent}, which the archive does not hold")
  endif()
endforeach()
set(program ${unpacked}/${FOLDER}/${PROGRAM})
execute_process(COMMAND ${EMULATOR} ${program} --version RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL EXPECTED_OUTPUT)
  fail("${PROGRAM} from ${ARCHIVE} answered --version with exit ${rc} and\n${out}${err}"
       "instead of\n${EXPECTED_OUTPUT}")
endif()

# 4. One file: on Windows it may import only the system's own DLLs, no
#    compiler runtime that the operator would have to put beside it.
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE headers)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  if(NOT rc EQUAL 0 OR NOT imports)
    fail("objdump -p ${program} found no imports (exit ${rc})")
  endif()
  set(system_dlls kernel32.dll user32.dll shell32.dll msvcrt.dll advapi32.dll ntdll.dll)
  foreach(import ${imports})
    string(REPLACE "DLL Name: " "" dll "${import}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST system_dlls)
      fail("${PROGRAM} imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
endif()

# 5. One file on Linux too: linked statically, it names no program
#    interpreter (no dynamic loader, so no C or C++ library of the system),
#    and it runs in an empty root that holds nothing but itself.
if(READELF AND NOT STATIC)
  message(STATUS "skipped: the static checks; this build links the program dynamically "
                 "(T2P_STATIC is off, as under the sanitizers)")
elseif(READELF)
  execute_process(COMMAND ${READELF} -l ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE headers
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT headers MATCHES "LOAD")
    fail("readelf -l ${program} failed (exit ${rc}): ${err}")
  endif()
  if(headers MATCHES "INTERP|Requesting program interpreter")
    fail("${PROGRAM} from ${ARCHIVE} names a program interpreter: it is not linked statically")
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL "0")
    message(STATUS "skipped: --version in an empty chroot; chroot needs root, this test runs "
                   "as user ${uid}")
  else()
    set(root ${BINARY_DIR}/package-chroot)
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    file(COPY ${program} DESTINATION ${root})
    execute_process(COMMAND chroot ${root} /${PROGRAM} --version RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(REMOVE_RECURSE ${root})
    if(NOT rc EQUAL 0 OR NOT out STREQUAL EXPECTED_OUTPUT)
      fail("${PROGRAM} alone in an empty chroot answered --version with exit ${rc} and\n"
           "${out}${err}instead of\n${EXPECTED_OUTPUT}")
    endif()
    message(STATUS "${PROGRAM} ran alone in an empty chroot")
  endif()
endif()
file(REMOVE_RECURSE ${unpacked})
