# The Windows build (included by CMakeLists.txt when WIN32): KANVEL.dll with the
# exports at their ordinals from the generated KANVEL.def and nothing else, cdecl and
# undecorated; its import library; a version resource; linked statically, so that it
# imports only Windows system DLLs. The simulator, the command and the Linux tests
# are not built here; tests/wine holds what runs under wine.
enable_language(RC)

# Windows 7 or later (GetTickCount64, CreateMutexExA, GetFinalPathNameByHandleA).
target_compile_definitions(kanvel_objs PUBLIC _WIN32_WINNT=0x0601 KANVEL_BUILD)
target_compile_definitions(kanvel_seam_objs PUBLIC _WIN32_WINNT=0x0601 KANVEL_BUILD)
# Programs that link the objects statically are part of the library's build.
target_compile_definitions(kanvel_core PUBLIC _WIN32_WINNT=0x0601 KANVEL_BUILD)
target_link_libraries(kanvel_core PUBLIC ws2_32)

# "2.02" gives the resource's numbers 2 and 2 (a leading zero would read as octal).
math(EXPR KANVEL_RC_MAJOR "${PROJECT_VERSION_MAJOR}")
string(REGEX REPLACE "^0+([0-9])" "\\1" KANVEL_RC_MINOR "${PROJECT_VERSION_MINOR}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kanvel.rc.in ${CMAKE_CURRENT_BINARY_DIR}/kanvel.rc @ONLY)

add_library(kanvel SHARED $<TARGET_OBJECTS:kanvel_objs>
  ${CMAKE_CURRENT_BINARY_DIR}/KANVEL.def ${CMAKE_CURRENT_BINARY_DIR}/kanvel.rc)
set_target_properties(kanvel PROPERTIES
  OUTPUT_NAME KANVEL PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  LINK_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/KANVEL.def)
target_include_directories(kanvel INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_BINARY_DIR}/include)
target_link_libraries(kanvel PRIVATE ws2_32 Threads::Threads)
target_link_options(kanvel PRIVATE -static -static-libgcc -static-libstdc++)

install(TARGETS kanvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/kanvel.h ${CMAKE_CURRENT_BINARY_DIR}/include/kanvel_codes.cpy
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(KANVEL_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine/CMakeLists.txt)
  add_subdirectory(tests/wine)
endif()
