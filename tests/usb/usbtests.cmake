# Included from tests/expbordlib. Everything here runs against a board on USB
# that umockdev presents to libusb (UsbBoard), or tests the small USB units.
set(_usb ${CMAKE_CURRENT_LIST_DIR})

# UsbBoard: a board on USB emulated with umockdev, answered by the virtual
# board's model. Tests that use it run under umockdev's preload library.
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
add_library(usbfixture STATIC ${_usb}/usbboard.cpp ${_usb}/usbboard.h)
target_include_directories(usbfixture PUBLIC ${_usb})
target_link_libraries(usbfixture PUBLIC boardsim PkgConfig::UMOCKDEV)
find_library(UMOCKDEV_PRELOAD NAMES libumockdev-preload.so.0 REQUIRED)
set(EXPBORD_UMOCKDEV_PRELOAD ${UMOCKDEV_PRELOAD} CACHE INTERNAL "")

# What a test using UsbBoard preloads. A sanitizer's dynamic runtime must come
# first in the library list, so it is preloaded ahead of umockdev's library
# (ASan refuses to start otherwise; TSan's interceptors must be the ones
# umockdev's calls reach). ASan's log_path crashes the process at start-up next
# to umockdev's library, and with TSan's the tests find no umockdev library in
# LD_PRELOAD (so every one of them skipped), so under both these tests
# report to stderr; a report still fails the test through its exit status
# (halt_on_error, LeakSanitizer's and TSan's exit codes). Once QProcess has
# started a program, TSan stops the process at its next new thread as after a
# fork with threads running; die_after_fork=0 lets those tests go on, though
# blind from there on. The tests of the board running firmware start their
# programs with posix_spawn, so TSan watches its threads throughout.
set(_preload ${UMOCKDEV_PRELOAD})
set(_modification "")
foreach(_san address thread)
    if(EXPBORD_SANITIZE MATCHES "${_san}")
        string(REPLACE "address" "asan" _lib "${_san}")
        string(REPLACE "thread" "tsan" _lib "${_lib}")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${_lib}.so
                        OUTPUT_VARIABLE _runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(IS_ABSOLUTE "${_runtime}" AND EXISTS "${_runtime}")
            set(_preload "${_runtime} ${UMOCKDEV_PRELOAD}")
        endif()
        if(_san STREQUAL "thread")
            # The stage's own preload (tests/sanitizers/noqtpool.cpp), which
            # this environment replaces.
            set(_preload "${_preload} ${CMAKE_BINARY_DIR}/lib/libnoqtpool.so")
        endif()
    endif()
endforeach()
if(EXPBORD_SANITIZE MATCHES "address")
    set(_modification ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::log_path=stderr")
elseif(EXPBORD_SANITIZE MATCHES "thread")
    set(_modification ENVIRONMENT_MODIFICATION
        "TSAN_OPTIONS=string_append::log_path=stderr:die_after_fork=0")
endif()

# The Intel HEX parser, the board-protocol file, the ID list and the udev rule.
add_executable(tst_usbunits ${_usb}/tst_firmwareimage.cpp ${_usb}/tst_usbconfig.cpp)
target_link_libraries(tst_usbunits PRIVATE expbordlib GTest::gtest_main)
target_compile_definitions(tst_usbunits PRIVATE
    UDEV_RULES_FILE="${CMAKE_SOURCE_DIR}/desktop/70-expbord.rules")
expbord_add_tests(tst_usbunits PREFIX "expbordlib." LABELS threads)

# The board-library table against both transports: the virtual board over its
# socket, and the same board model behind an emulated USB device.
add_executable(tst_boardtransports ${_usb}/tst_boardtransports.cpp)
target_link_libraries(tst_boardtransports PRIVATE expbordlib simfixture usbfixture
                      GTest::gtest_main)
# And the virtual board running the boards' own firmware.
expbord_use_board_images(tst_boardtransports)
# libusb's event thread, the board's server threads and umockdev's own.
expbord_add_tests(tst_boardtransports PREFIX "transports." TIMEOUT 60
    ENVIRONMENT "LD_PRELOAD=${_preload}" ${_modification} LABELS threads)

# The real programs on the emulated USB board.
add_executable(tst_usbprograms ${_usb}/tst_usbprograms.cpp)
target_link_libraries(tst_usbprograms PRIVATE usbfixture testkit GTest::gtest Qt6::Core)
target_compile_definitions(tst_usbprograms PRIVATE EXPBORD_FW_PATH="$<TARGET_FILE:expbord-fw>"
    JOG_PATH="$<TARGET_FILE:jog>" PLAYER_PATH="$<TARGET_FILE:player>"
    AUDIO_FIXTURE_DIR="${CMAKE_BINARY_DIR}/tests/audio/fixtures")
add_dependencies(tst_usbprograms expbord-fw jog player audio_fixtures)
# The boards' firmware, where SDCC builds it (else those tests skip).
expbord_use_board_images(tst_usbprograms)
expbord_add_tests(tst_usbprograms PREFIX "usb." TIMEOUT 90
    ENVIRONMENT "LD_PRELOAD=${_preload}" ${_modification} LABELS threads)
