# SPDX-License-Identifier: MIT
# The Windows programs' tests, run under Wine through the toolchain's
# emulator (scripts/wine-run): the core's tests that need no Linux device,
# the serial upgrade and velmorin-cli.exe against the Linux simulator through
# a COM port of the Wine prefix, the HTTP client against the test server on
# 127.0.0.1, and the native window driven through its control IDs.

# GoogleTest from the sources Debian installs, built with the cross compiler.
set(VELMORIN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(NOT EXISTS ${VELMORIN_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "${VELMORIN_GOOGLETEST_SOURCE} is missing: run scripts/install-deps")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${VELMORIN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The Linux simulator that plays the chargers behind Wine's COM ports.
set(VELMORIN_HOST_SIM ${PROJECT_SOURCE_DIR}/build/debug/sim/velmorin-sim CACHE FILEPATH
    "velmorin-sim of a Linux build, for the tests through Wine's COM ports")
set(VELMORIN_WITH_SIM_PORT ${CMAKE_CURRENT_SOURCE_DIR}/windows/with-sim-port)
# The test line of a Linux build, which the station window's test reaches on
# 127.0.0.1 (tests/windows/with-fake-line).
set(VELMORIN_HOST_FAKE_LINE ${PROJECT_SOURCE_DIR}/build/debug/tests/fake_line_server CACHE FILEPATH
    "fake_line_server of a Linux build, for the station window's test under Wine")
# The known-answer vectors as Wine shows them (the Linux root is drive Z:).
string(REPLACE "/" "\\" VELMORIN_KNOWN_ANSWERS_WINDOWS "Z:${CMAKE_CURRENT_SOURCE_DIR}/data/known-answers")

add_library(velmorin_test_files STATIC
  support/test_files.cpp
  support/windows/test_platform.cpp
  support/windows/loopback_socket.cpp
)
target_include_directories(velmorin_test_files PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velmorin_test_files PUBLIC ws2_32 PRIVATE velmorin_warnings)

# One CTest test per program: each start under Wine costs a second or more,
# so the cases are not listed one by one.
function(velmorin_wine_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE velmorin_core velmorin_test_files velmorin_warnings
                                        GTest::gtest_main)
  # Its output through files (scripts/wine-test), so that a Wine server it
  # starts cannot hold the test open.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-test)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS wine TIMEOUT 600)
endfunction()

velmorin_wine_test(win_image_tests image/des_bit_array.cpp image/sha256_test.cpp
                   image/update_file_test.cpp)
velmorin_wine_test(win_online_tests online/catalogue_test.cpp online/windows/private_directory_test.cpp
                   support/http_server.cpp)
velmorin_wine_test(win_session_tests session/download_flow_test.cpp session/hyperlink_texts_test.cpp
                   session/ledger_test.cpp session/main_window_logic_test.cpp
                   session/startup_test.cpp session/station_test.cpp)
# The cross compiler (GCC 12 at -O3) takes the strings in this test's tables
# of aggregates for uninitialised; every member is given.
set_source_files_properties(session/main_window_logic_test.cpp TARGET_DIRECTORY win_session_tests
                            PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)

# The serial upgrade through a COM port of the Wine prefix, with a recording
# host: the host's messages and progress, the payload the charger saved.
add_executable(win_serial_upgrade_tests windows/serial_upgrade_over_com_test.cpp
                                        support/recording_host.cpp)
target_include_directories(win_serial_upgrade_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(win_serial_upgrade_tests PRIVATE velmorin_core velmorin_test_files nlohmann_json::nlohmann_json
                                                       velmorin_warnings GTest::gtest_main)
add_test(NAME win_serial_upgrade_tests
         COMMAND ${VELMORIN_WITH_SIM_PORT} COM7 --
                 ${PROJECT_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:win_serial_upgrade_tests>
                 --gtest_brief=1)
set_tests_properties(win_serial_upgrade_tests PROPERTIES LABELS wine TIMEOUT 600
                     ENVIRONMENT "VELMORIN_HOST_SIM=${VELMORIN_HOST_SIM};VELMORIN_TEST_PORT=COM7")

# velmorin-cli.exe: info on sealed files, list, update through a COM port.
add_test(NAME win_cli_tests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/cli-under-wine
                 $<TARGET_FILE:velmorin-cli> ${VELMORIN_HOST_SIM})
set_tests_properties(win_cli_tests PROPERTIES LABELS wine TIMEOUT 900)

# velmorin-cli's console writer on a console of the test's own
# (AllocConsole, which Wine shows in a window): text as UTF-16, the screen
# buffer's width, escape sequences only where the console carries them out;
# then velmorin-cli.exe on that console, a simulated charger behind COM10:
# info's memo beyond ASCII, update's several-chargers display.
add_executable(win_console_text_test windows/console_text_test.cpp
                                     ${PROJECT_SOURCE_DIR}/cli/windows/console.cpp)
target_include_directories(win_console_text_test PRIVATE ${PROJECT_SOURCE_DIR}/cli)
target_link_libraries(win_console_text_test PRIVATE velmorin_core shell32 velmorin_warnings)
target_link_options(win_console_text_test PRIVATE -municode)
string(REPLACE "/" "\\" VELMORIN_CLI_WINDOWS "Z:${CMAKE_BINARY_DIR}/cli/velmorin-cli.exe")
add_test(NAME win_console_text_test
         COMMAND ${VELMORIN_WITH_SIM_PORT} COM10 --
                 ${CMAKE_CURRENT_SOURCE_DIR}/windows/on-display ${PROJECT_SOURCE_DIR}/scripts/wine-run
                 $<TARGET_FILE:win_console_text_test> ${VELMORIN_CLI_WINDOWS} COM10)
set_tests_properties(win_console_text_test PROPERTIES LABELS wine TIMEOUT 300
                     RESOURCE_LOCK wine-desktop
                     ENVIRONMENT "VELMORIN_HOST_SIM=${VELMORIN_HOST_SIM}")

# velmorin-cli.exe with two simulated chargers behind COM5 and COM6: doctor
# --device COM5 by the port's name, update of both at once (payloads byte
# for byte), the station with --count 2 and its tally, and history --csv.
# The station window's test puts its chargers behind the same ports (and
# holds wine-desktop while it does).
add_test(NAME win_multi_charger_tests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/multi-charger-under-wine
                 $<TARGET_FILE:velmorin-cli> ${VELMORIN_HOST_SIM})
set_tests_properties(win_multi_charger_tests PROPERTIES LABELS wine TIMEOUT 900
                     RESOURCE_LOCK "wine-desktop;wine-com5;wine-com6")

# velmorin-cli.exe as a station on the line: update --line pushes to the
# Linux tree's velmorin-line over a throw-away PostgreSQL (a simulated
# charger behind COM14); the database then holds the run.
set(VELMORIN_HOST_LINE ${PROJECT_SOURCE_DIR}/build/debug/line/velmorin-line CACHE FILEPATH
    "velmorin-line of a Linux build, for the Windows station's test on the line")
add_test(NAME win_line_tests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/line-under-wine
                 $<TARGET_FILE:velmorin-cli> ${VELMORIN_HOST_SIM} ${VELMORIN_HOST_LINE}
                 ${PROJECT_SOURCE_DIR}/scripts/test-postgres)
set_tests_properties(win_line_tests PROPERTIES LABELS wine TIMEOUT 600)

# velmorin-cli.exe download against an HTTP server on 127.0.0.1: a file the
# catalogue names in windows-1252 is saved under those characters.
add_test(NAME win_download_tests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/download-under-wine
                 $<TARGET_FILE:velmorin-cli> ${VELMORIN_HOST_SIM})
set_tests_properties(win_download_tests PROPERTIES LABELS wine TIMEOUT 600)

# velmorin-cli.exe doctor: Windows' texts, and an FTDI adapter's latency
# timer read from the prefix's registry for a port with the simulator behind.
add_test(NAME win_doctor_tests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/doctor-under-wine
                 $<TARGET_FILE:velmorin-cli> ${VELMORIN_HOST_SIM})
set_tests_properties(win_doctor_tests PROPERTIES LABELS wine TIMEOUT 600)

# The installer: installs, runs and uninstalls silently.
add_test(NAME win_installer_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer-under-wine ${VELMORIN_SETUP})
set_tests_properties(win_installer_test PROPERTIES LABELS wine TIMEOUT 300)

# The native window driven through its control IDs against the simulator
# (and, with --screenshot, the README's pictures: scripts/screenshot-windows),
# and its controls on real windows; both need a display (Xvfb). The charger
# refuses block 10 once: the first run, which Windows' session end cuts off
# as the window shows the second attempt (--end-session), takes that
# refusal, and the window's own run then goes through without one.
add_executable(win32_dialog_test windows/win32_dialog_test.cpp windows/window_picture.cpp)
target_include_directories(win32_dialog_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(win32_dialog_test PRIVATE velmorin_win32 windowscodecs uuid velmorin_warnings)
target_link_options(win32_dialog_test PRIVATE -municode)
add_executable(win32_controls_tests windows/win32_controls_test.cpp)
target_link_libraries(win32_controls_tests PRIVATE velmorin_win32 GTest::gtest_main
                                                   velmorin_warnings)
# The download dialog against the test HTTP server.
add_executable(win32_download_dialog_tests windows/win32_download_dialog_test.cpp
                                           support/http_server.cpp)
target_include_directories(win32_download_dialog_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(win32_download_dialog_tests PRIVATE velmorin_win32 velmorin_test_files
                                                          GTest::gtest_main velmorin_warnings)
set(VELMORIN_XVFB_RUN ${CMAKE_CURRENT_SOURCE_DIR}/windows/on-display)
add_test(NAME win32_dialog_test
         COMMAND ${VELMORIN_WITH_SIM_PORT} COM8 --model-code 0x21
                 --refuse-block 10 --refuse-count 1 --
                 ${CMAKE_CURRENT_SOURCE_DIR}/windows/payload-arrives
                 ${CMAKE_CURRENT_SOURCE_DIR}/data/known-answers/whole-file.payload
                 ${VELMORIN_XVFB_RUN} ${PROJECT_SOURCE_DIR}/scripts/wine-run
                 $<TARGET_FILE:win32_dialog_test> ${VELMORIN_KNOWN_ANSWERS_WINDOWS}\\whole-file.bin COM8
                 --end-session)
add_test(NAME win32_controls_tests
         COMMAND ${VELMORIN_XVFB_RUN} ${PROJECT_SOURCE_DIR}/scripts/wine-run
                 $<TARGET_FILE:win32_controls_tests> --gtest_brief=1)
add_test(NAME win32_download_dialog_tests
         COMMAND ${VELMORIN_XVFB_RUN} ${PROJECT_SOURCE_DIR}/scripts/wine-run
                 $<TARGET_FILE:win32_download_dialog_tests> --gtest_brief=1)
set_tests_properties(win32_dialog_test win32_controls_tests win32_download_dialog_tests PROPERTIES LABELS wine TIMEOUT 600
                     RESOURCE_LOCK wine-desktop
                     ENVIRONMENT "VELMORIN_HOST_SIM=${VELMORIN_HOST_SIM}")

# The station window (velmorin.exe --station) driven through its control IDs
# against two simulated chargers, one that completes and one that refuses
# block 10 at every attempt (and holds block 5 for 3 s: its run is on when
# the window is asked to close); and the program's --station,
# --help and --version (and, with --screenshot, the README's picture:
# scripts/screenshot-windows).
add_executable(win32_station_window_test windows/win32_station_window_test.cpp
                                         windows/window_picture.cpp)
target_include_directories(win32_station_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(win32_station_window_test PRIVATE velmorin_win32 windowscodecs uuid
                                                        nlohmann_json::nlohmann_json
                                                        velmorin_warnings)
target_link_options(win32_station_window_test PRIVATE -municode)
string(REPLACE "/" "\\" VELMORIN_PROGRAM_WINDOWS "Z:${CMAKE_BINARY_DIR}/gui-win32/velmorin.exe")
add_test(NAME win32_station_window_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/with-fake-line
                 ${VELMORIN_WITH_SIM_PORT} COM5 --model-code 0x21 --
                 ${VELMORIN_WITH_SIM_PORT} COM6 --model-code 0x21 --late-block 5 --late-ms 3000
                 --refuse-block 10 --refuse-count 99 --
                 ${VELMORIN_XVFB_RUN} ${PROJECT_SOURCE_DIR}/scripts/wine-run
                 $<TARGET_FILE:win32_station_window_test>
                 ${VELMORIN_KNOWN_ANSWERS_WINDOWS}\\whole-file.bin COM5 COM6
                 --line --program ${VELMORIN_PROGRAM_WINDOWS})
set_tests_properties(win32_station_window_test PROPERTIES LABELS wine TIMEOUT 900
                     RESOURCE_LOCK wine-desktop
                     ENVIRONMENT "VELMORIN_HOST_SIM=${VELMORIN_HOST_SIM};VELMORIN_HOST_FAKE_LINE=${VELMORIN_HOST_FAKE_LINE}")
