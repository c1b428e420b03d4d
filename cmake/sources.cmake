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
  core/state.cpp
  core/terminal_directory.cpp
  files/directory.cpp
  files/download.cpp
  files/host_file.cpp
  files/output_file.cpp
  files/progress.cpp
  files/reader_page.cpp
  files/state.cpp
  files/upload.cpp
  log/configure_log.cpp
  log/decimal.cpp
  log/dump.cpp
  log/explain.cpp
  log/log_message.cpp
  log/log_writer.cpp
  log/report.cpp
  log/state.cpp
  platform/common/actions.cpp
  platform/common/dotted_quad.cpp
  platform/common/open_retry.cpp
  platform/common/state.cpp
  protocol/clock.cpp
  protocol/identification.cpp
  protocol/isdn.cpp
  protocol/records.cpp
  transport/socket_client.cpp
  transport/state.cpp
  transport/timeout.cpp
  transport/trace_hook.cpp)

# The test seams, one file per layer beside what it changes: built only into the
# internal static library that the tests link, never into libkanvel.so or KANVEL.dll.
set(KANVEL_SEAM_SOURCES
  core/seams.cpp
  log/seams.cpp
  platform/common/seams.cpp
  transport/seams.cpp)

# One side of platform/ per operating system.
set(KANVEL_LINUX_SOURCES
  platform/linux/file_kind.cpp
  platform/linux/files.cpp
  platform/linux/fork.cpp
  platform/linux/host_file.cpp
  platform/linux/interrupt.cpp
  platform/linux/named_lock.cpp
  platform/linux/path_walk.cpp
  platform/linux/sockets.cpp
  platform/linux/time_env.cpp)
set(KANVEL_WINDOWS_SOURCES
  platform/windows/file_kind.cpp
  platform/windows/files.cpp
  platform/windows/fork.cpp
  platform/windows/host_file.cpp
  platform/windows/interrupt.cpp
  platform/windows/named_lock.cpp
  platform/windows/path_walk.cpp
  platform/windows/sockets.cpp
  platform/windows/time_env.cpp)

# The simulator's library; sim/main.cpp is the program kanvel-sim.
set(KANVEL_SIM_SOURCES
  sim/config.cpp
  sim/control.cpp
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
  cli/fanout.cpp
  cli/fanout_report.cpp
  cli/file_commands.cpp
  cli/library_commands.cpp
  cli/log_page.cpp
  cli/log_views.cpp
  cli/main.cpp
  cli/messages.cpp
  cli/terminal_commands.cpp
  cli/trace.cpp
  cli/usage.cpp)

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
  bench_fanout
  bench_memory
  bench_scale
  bench_syscalls
  bench_trace
  bench_transfer)

# The tests (tests/test_*.cpp) are named where CMakeLists.txt adds them, each with
# what it links; the check below looks at the folders of the lists above.
set(_kanvel_listed ${KANVEL_LIBRARY_SOURCES} ${KANVEL_SEAM_SOURCES} ${KANVEL_LINUX_SOURCES}
  ${KANVEL_WINDOWS_SOURCES} ${KANVEL_SIM_SOURCES} sim/main.cpp ${KANVEL_TOOLS_SOURCES}
  ${KANVEL_CLI_SOURCES})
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
