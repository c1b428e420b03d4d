# The Python package, the man pages, the licence files and the Debian packages
# (`cpack -G DEB` in the build directory), with their tests.
#
# Install components, one Debian package each:
#   runtime      libkanvel2      the shared library
#   development  libkanvel-dev   header, libkanvel.so, kanvel.pc, CMake package, kanvel(3),
#                                the page of every call
#   tools        kanvel-tools    kanvel, kanvel-sim, kanvel(1), kanvel-sim(1), terminal.ini(5)
#   python       python3-kanvel  the Python package

set(KANVEL_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0")
if(PROJECT_VERSION_PATCH)
  set(KANVEL_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
endif()
# Empty: where the system's python3 reads packages, decided when installing (below).
set(KANVEL_PYTHON_DIR "" CACHE STRING
    "Where cmake --install puts the Python package kanvel (relative to the prefix); empty: where python3 reads it")
# A build tree configured before kept the old default, which python3 does not read
# under /usr/local.
if(KANVEL_PYTHON_DIR STREQUAL "lib/python3/dist-packages")
  set_property(CACHE KANVEL_PYTHON_DIR PROPERTY VALUE "")
endif()

# ---- The return-code table, as CMakeLists.txt read it ---------------------------
set(_kanvel_py_members "")
set(_kanvel_py_meanings "")
foreach(code IN ZIP_LISTS KANVEL_RC_NUMBERS KANVEL_RC_NAMES KANVEL_RC_MEANINGS)
  set(number ${code_0})
  set(name ${code_1})
  set(meaning ${code_2})
  string(APPEND _kanvel_py_members "    ${name} = ${number}\n")
  string(APPEND _kanvel_py_meanings "    ${number}: ${meaning},\n")
endforeach()
if(NOT KANVEL_RC_NUMBERS)
  message(FATAL_ERROR "packaging: the return-code table has not been read")
endif()

# ---- Python package ------------------------------------------------------------
# python/ holds the whole package (pip installs it from there). The build tree and
# an install get a copy with a _location.py of their own, which names the library
# of that tree.
set(KANVEL_PYTHON_SOURCES __init__.py _codes.py _errors.py _native.py py.typed)
set(KANVEL_PYTHON_BUILD ${CMAKE_CURRENT_BINARY_DIR}/python/kanvel)
foreach(source IN LISTS KANVEL_PYTHON_SOURCES)
  configure_file(python/kanvel/${source} ${KANVEL_PYTHON_BUILD}/${source} COPYONLY)
endforeach()
# _codes.py as the return-code table gives it now; python.test_kanvel checks that
# the package's own copy is the same.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python-codes/_codes.py CONTENT
"\"\"\"The library's return codes, made from its return-code table (core/return_codes.inc).\"\"\"

import enum
from typing import Dict


class ReturnCode(enum.IntEnum):
    \"\"\"The codes the library itself produces; any other code is a status the
    terminal or adapter reported.\"\"\"

${_kanvel_py_members}

MEANINGS: Dict[int, str] = {
${_kanvel_py_meanings}}
")
set(_kanvel_location "\"\"\"Where the package finds the library it was built with.\"\"\"

LIBRARY_FILE = \"$<TARGET_SONAME_FILE_NAME:kanvel>\"
LIBRARY_BESIDE = \"@beside@\"
")
string(REPLACE "@beside@" "$<TARGET_SONAME_FILE:kanvel>" _kanvel_location_build "${_kanvel_location}")
file(GENERATE OUTPUT ${KANVEL_PYTHON_BUILD}/_location.py CONTENT "${_kanvel_location_build}")

# Where an install puts the package. Debian's python3 reads the packages of its own
# packages in /usr/lib/python3/dist-packages and those installed by hand in
# /usr/local/lib/python3.X/dist-packages (not /usr/local/lib/python3/...), so the
# place hangs on the prefix, which is known only when installing: cpack installs
# under /usr, `cmake --install` under /usr/local or its --prefix. The version and
# the layout are those of the system's python3.
find_program(KANVEL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KANVEL_SYSTEM_PYTHON)
  find_program(KANVEL_SYSTEM_PYTHON python3)
endif()
set(_kanvel_py_usr "lib/python3/dist-packages")
set(_kanvel_py_other "lib/python3/dist-packages")
if(KANVEL_SYSTEM_PYTHON)
  execute_process(COMMAND ${KANVEL_SYSTEM_PYTHON} -c
      "import sys, sysconfig; print('%d.%d' % sys.version_info[:2], 'dist-packages' in sysconfig.get_path('purelib'))"
    OUTPUT_VARIABLE _kanvel_py_layout OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kanvel_py_result)
  if(_kanvel_py_result EQUAL 0 AND _kanvel_py_layout MATCHES "^([0-9]+\\.[0-9]+) (True|False)$")
    if(CMAKE_MATCH_2 STREQUAL "True")
      set(_kanvel_py_other "lib/python${CMAKE_MATCH_1}/dist-packages")
    else()
      set(_kanvel_py_usr "lib/python${CMAKE_MATCH_1}/site-packages")
      set(_kanvel_py_other "${_kanvel_py_usr}")
    endif()
  endif()
endif()
if(KANVEL_PYTHON_DIR)
  set(_kanvel_py_usr "${KANVEL_PYTHON_DIR}")
  set(_kanvel_py_other "${KANVEL_PYTHON_DIR}")
endif()
# A _location.py for each place, naming the library folder relative to the package.
list(TRANSFORM KANVEL_PYTHON_SOURCES PREPEND "\"${KANVEL_PYTHON_BUILD}/" OUTPUT_VARIABLE _kanvel_py_files)
list(TRANSFORM _kanvel_py_files APPEND "\"")
list(JOIN _kanvel_py_files " " _kanvel_py_files)
foreach(place usr other)
  set(dir "${_kanvel_py_${place}}")
  if(IS_ABSOLUTE "${dir}")
    set(destination "${dir}/kanvel")
    set(package_dir "${dir}/kanvel")
    set(library_dir "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    set(destination "\${CMAKE_INSTALL_PREFIX}/${dir}/kanvel")
    # Relative to any prefix alike.
    set(package_dir "/PREFIX/${dir}/kanvel")
    set(library_dir "/PREFIX/${CMAKE_INSTALL_LIBDIR}")
  endif()
  file(RELATIVE_PATH beside "${package_dir}" "${library_dir}")
  string(REGEX REPLACE "/$" "" beside "${beside}")
  string(REPLACE "@beside@" "${beside}/$<TARGET_SONAME_FILE_NAME:kanvel>" location "${_kanvel_location}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python-install/${place}/_location.py CONTENT "${location}")
  set(_kanvel_py_install_${place} "file(INSTALL DESTINATION \"${destination}\" TYPE FILE FILES
      ${_kanvel_py_files} \"${CMAKE_CURRENT_BINARY_DIR}/python-install/${place}/_location.py\")")
endforeach()
install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
  ${_kanvel_py_install_usr}
else()
  ${_kanvel_py_install_other}
endif()" COMPONENT python)

# ---- Man pages -----------------------------------------------------------------
# Hand-written roff, and the page of every exported call made at build time from its
# source man/calls/<NAME> together with kanvel(3), whose call list and list of codes
# come from the same sources and tables. Compressed as Debian keeps them.
find_program(KANVEL_GZIP gzip REQUIRED)
find_package(Python3 COMPONENTS Interpreter)
set(KANVEL_MAN_DATE "2026-12-23")
set(_kanvel_man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
file(GLOB _kanvel_call_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/calls/*)
set(_kanvel_call_pages "")
foreach(source IN LISTS _kanvel_call_sources)
  get_filename_component(call "${source}" NAME)
  list(APPEND _kanvel_call_pages ${call}.3)
endforeach()
list(TRANSFORM _kanvel_call_pages PREPEND ${_kanvel_man_dir}/ OUTPUT_VARIABLE _kanvel_made_pages)
set(_kanvel_man_pages kanvel.1 kanvel-sim.1 terminal.ini.5)
if(Python3_Interpreter_FOUND)
  list(APPEND _kanvel_man_pages kanvel.3 ${_kanvel_call_pages})
else()
  # The demo's minimal set of packages holds no python3.
  message(STATUS "No python3: kanvel(3) and the pages of the calls are not made")
endif()
add_custom_command(OUTPUT ${_kanvel_man_dir}/kanvel.3 ${_kanvel_made_pages}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/man/make-call-pages.py
          ${CMAKE_CURRENT_SOURCE_DIR} ${_kanvel_man_dir} ${KANVEL_MAN_DATE} ${KANVEL_PACKAGE_VERSION}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/make-call-pages.py ${CMAKE_CURRENT_SOURCE_DIR}/man/kanvel.3.in
          ${CMAKE_CURRENT_SOURCE_DIR}/core/exports.py
          ${CMAKE_CURRENT_SOURCE_DIR}/core/exports.inc ${CMAKE_CURRENT_SOURCE_DIR}/core/return_codes.inc
          ${_kanvel_call_sources}
  COMMENT "Making kanvel(3) and the page of every call"
  VERBATIM)
foreach(page IN ITEMS kanvel.1 kanvel-sim.1 terminal.ini.5)
  configure_file(man/${page}.in ${_kanvel_man_dir}/${page} @ONLY)
endforeach()
set(_kanvel_man_outputs "")
foreach(page IN LISTS _kanvel_man_pages)
  set(out ${_kanvel_man_dir}/gz/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_kanvel_man_dir}/gz
    COMMAND ${CMAKE_COMMAND} -E copy ${_kanvel_man_dir}/${page} ${_kanvel_man_dir}/gz/${page}
    COMMAND ${KANVEL_GZIP} -9nf ${_kanvel_man_dir}/gz/${page}
    DEPENDS ${_kanvel_man_dir}/${page}
    VERBATIM)
  list(APPEND _kanvel_man_outputs ${out})
  string(REGEX MATCH "[0-9]$" section "${page}")
  if(section STREQUAL "3")
    set(component development)
  else()
    set(component tools)
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(kanvel-man ALL DEPENDS ${_kanvel_man_outputs})

# ---- Licence ---------------------------------------------------------------------
# Each package carries the licence in Debian's copyright file.
set(_kanvel_packages runtime libkanvel2 development libkanvel-dev tools kanvel-tools
    python python3-kanvel)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kanvel

Files: *
Copyright: 2026 The KANVEL developers
License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the \"License\");
 you may not use this file except in compliance with the License.
 You may obtain a copy of the License at
 .
     http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an \"AS IS\" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems the complete text of the Apache License, Version 2.0,
 is in /usr/share/common-licenses/Apache-2.0.
")
while(_kanvel_packages)
  list(POP_FRONT _kanvel_packages component package)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endwhile()

# ---- Debian packages ---------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kanvel)
set(CPACK_PACKAGE_VENDOR "The KANVEL developers")
set(CPACK_PACKAGE_CONTACT "The KANVEL developers <kanvel@example.org>")
set(CPACK_PACKAGE_VERSION ${KANVEL_PACKAGE_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime development tools python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Install with DESTDIR under the prefix /usr, so that the install sees that prefix
# (the Python package picks its folder by it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# libkanvel2 gets a shlibs file, so that programs packaged against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped binaries; their debug symbols go into -dbgsym packages
# (/usr/lib/debug/.build-id/...).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# CMake names the files of a -dbgsym package in its md5sums by their absolute paths
# in cpack's work folder; this step gives them their paths relative to the root.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb-md5sums.cmake)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkanvel2)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "operate shop-floor data-collection terminals over TCP/IP
KANVEL is a host-side library through which programs, COBOL programs among
them, connect to data-collection terminals directly or by ISDN dialling,
move files both ways, set and read clocks, start and stop terminal programs
and keep a call log. This package holds the shared library. License: Apache-2.0.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkanvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "operate shop-floor data-collection terminals: development files
The header kanvel.h, kanvel.pc for pkg-config, the CMake package Kanvel and
the manual page kanvel(3) with every call, its fields and its return codes,
and a page of its own for each call (man 3 APDNLOAD).
License: Apache-2.0.")
# man opens the pages (kanvel-tools recommends it too); a minimal Debian root has
# no man-db.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS man-db)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS man-db)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kanvel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "operate shop-floor data-collection terminals: command and simulator
kanvel runs one library call per invocation and prints the log report;
kanvel-sim plays terminals and ISDN adapters on loopback addresses.
License: Apache-2.0.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kanvel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9)")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "operate shop-floor data-collection terminals from Python
The package kanvel calls the KANVEL library through ctypes: a connected
terminal with download, upload, directory, clock and the other calls, and
one-shot functions of the same names; every failing call raises
kanvel.KanvelError with the return code, its name and meaning.
License: Apache-2.0.")

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "library")
cpack_add_component(development DISPLAY_NAME "development files" DEPENDS runtime)
cpack_add_component(tools DISPLAY_NAME "command and simulator")
cpack_add_component(python DISPLAY_NAME "Python package" DEPENDS runtime)

# ---- Tests -------------------------------------------------------------------------
# Python loads the library into an uninstrumented interpreter, which a sanitizer
# build's library cannot run in; those builds leave these tests out.
if(KANVEL_TESTS AND TARGET kanvel-sim AND NOT KANVEL_SANITIZE)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(_kanvel_py_env
      "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}/python"
      "PYTHONDONTWRITEBYTECODE=1"
      "KANVEL_SIM=$<TARGET_FILE:kanvel-sim>"
      "KANVEL_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
      "KANVEL_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      "KANVEL_CPACK=${CMAKE_CPACK_COMMAND}"
      "KANVEL_CMAKE=${CMAKE_COMMAND}"
      "KANVEL_CTEST=${CMAKE_CTEST_COMMAND}")
    # One test per module, so that ctest runs them side by side.
    foreach(module IN ITEMS test_kanvel test_man_pages test_prototypes test_readme test_start_sim test_summary)
      add_test(NAME python.${module} COMMAND ${KANVEL_TEST_PYTHON} -m unittest -v ${module}
               WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python/tests)
      set_tests_properties(python.${module} PROPERTIES ENVIRONMENT "${_kanvel_py_env}" TIMEOUT 120)
    endforeach()
    # The ways users install the package; skipped (77) where the system lacks what
    # a way needs.
    foreach(class IN ITEMS PipInstall CmakeInstall SourceTree)
      add_test(NAME python.install.${class}
               COMMAND ${KANVEL_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python/tests/test_install.py ${class}
               WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python/tests)
      set_tests_properties(python.install.${class} PROPERTIES ENVIRONMENT "${_kanvel_py_env}"
                           TIMEOUT 120 SKIP_RETURN_CODE 77)
    endforeach()
    add_test(NAME debian_packages
      COMMAND ${KANVEL_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python/tests/debian_packages.py)
    set_tests_properties(debian_packages PROPERTIES ENVIRONMENT "${_kanvel_py_env}" TIMEOUT 120
                         SKIP_RETURN_CODE 77)
  endif()
endif()
