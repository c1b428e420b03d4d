# The source files of every target, named one by one. A .cpp file in one of these
# folders that no list names stops configuring, so that a new file is not left out
# of the build unnoticed.

set(KANVEL_LIBRARY_SOURCES
  api/clock.cpp
  api/connect.cpp
  api/explain.cpp
  api/files.cpp
  api/library_info.cpp
  api/oneshot.cpp
  api/program.cpp
  api/report.cpp
  api/terminal.cpp
  core/codes.cpp
  core/connection_table.cpp
  core/fields.cpp
  core/frame.cpp
  core/locks.cpp
  core/terminal_directory.cpp
  files/directory.cpp
  files/download.cpp
  files/host_file.cpp
  files/output_file.cpp
  files/progress.cpp
  files/reader_page.cpp
  files/upload.cpp
  log/configure_log.cpp
  log/decimal.cpp
  log/dump.cpp
  log/explain.cpp
  log/log_writer.cpp
  log/report.cpp
  platform/common/dotted_quad.cpp
  platform/common/open_retry.cpp
  platform/common/seams.cpp
  protocol/clock.cpp
  protocol/identification.cpp
  protocol/isdn.cpp
  protocol/records.cpp
  transport/socket_client.cpp
  transport/timeout.cpp
  transport/trace_hook.cpp)

# One side of platform/ per operating system.
set(KANVEL_POSIX_SOURCES
  platform/posix/file_kind.cpp
  platform/posix/files.cpp
  platform/posix/fork.cpp
  platform/posix/host_file.cpp
  platform/posix/named_lock.cpp
  platform/posix/path_walk.cpp
  platform/posix/sockets.cpp
  platform/posix/system.cpp
  platform/posix/time_env.cpp)
set(KANVEL_WINDOWS_SOURCES
  platform/windows/files.cpp
  platform/windows/fork.cpp
  platform/windows/host_file.cpp
  platform/windows/named_lock.cpp
  platform/windows/sockets.cpp
  platform/windows/time_env.cpp)

# The simulator's library; sim/main.cpp is the program kanvel-sim.
set(KANVEL_SIM_SOURCES
  sim/config.cpp
  sim/framing.cpp
  sim/simulator.cpp
  sim/terminal.cpp)

# What the command and the benchmarks see of the library beyond include/.
set(KANVEL_TOOLS_SOURCES
  api/tools.cpp)

set(KANVEL_CLI_SOURCES
  cli/args.cpp
  cli/clock_commands.cpp
  cli/commands.cpp
  cli/console.cpp
  cli/file_commands.cpp
  cli/library_commands.cpp
  cli/main.cpp
  cli/messages.cpp
  cli/terminal_commands.cpp
  cli/trace.cpp)

# tests/fuzz/NAME.cpp
set(KANVEL_FUZZ_TARGETS
  fuzz_clock
  fuzz_directory
  fuzz_exchange
  fuzz_identification
  fuzz_isdn
  fuzz_page
  fuzz_report
  fuzz_sim_request
  fuzz_terminal_ini)

# bench/NAME.cpp
set(KANVEL_BENCH_PROGRAMS
  bench_connect
  bench_exchange
  bench_memory
  bench_scale
  bench_syscalls
  bench_trace
  bench_transfer)

# The tests (tests/test_*.cpp) are named where CMakeLists.txt adds them, each with
# what it links; the check below looks at the folders of the lists above.
set(_kanvel_listed ${KANVEL_LIBRARY_SOURCES} ${KANVEL_POSIX_SOURCES} ${KANVEL_WINDOWS_SOURCES}
  ${KANVEL_SIM_SOURCES} sim/main.cpp ${KANVEL_TOOLS_SOURCES} ${KANVEL_CLI_SOURCES})
foreach(name IN LISTS KANVEL_FUZZ_TARGETS)
  list(APPEND _kanvel_listed tests/fuzz/${name}.cpp)
endforeach()
foreach(name IN LISTS KANVEL_BENCH_PROGRAMS)
  list(APPEND _kanvel_listed bench/${name}.cpp)
endforeach()
file(GLOB _kanvel_present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  api/*.cpp core/*.cpp files/*.cpp log/*.cpp platform/*/*.cpp protocol/*.cpp transport/*.cpp
  sim/*.cpp cli/*.cpp tests/fuzz/*.cpp bench/*.cpp)
list(REMOVE_ITEM _kanvel_present ${_kanvel_listed})
if(_kanvel_present)
  list(JOIN _kanvel_present " " _kanvel_unlisted)
  message(FATAL_ERROR "Source files that no list in cmake/sources.cmake names: ${_kanvel_unlisted}")
endif()
