# Build helpers shared by every component.
#
# The tree is configured twice: ZV_FLAVOUR=board builds the bare-metal
# images and registers the board tests; ZV_FLAVOUR=unit builds the portable
# sources as 32-bit ARM Linux programs with their GoogleTest unit tests.
# Every component's CMakeLists.txt uses the functions below and works in
# both flavours; what does not apply to a flavour is skipped.

set(ZV_TOP ${CMAKE_SOURCE_DIR})
set(ZV_PYTHON python3)

# ---------------------------------------------------------------- flags
add_library(zv_warnings INTERFACE)
target_compile_options(zv_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-psabi)

if(ZV_FLAVOUR STREQUAL "board")
  # Boot loader, kernel and root pager: no exceptions, no RTTI, no FPU.
  add_library(zv_freestanding INTERFACE)
  target_compile_options(zv_freestanding INTERFACE
    -ffreestanding -mgeneral-regs-only -fno-common
    -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics
>)
  # Code that may run with the MMU off: every access must be aligned.
  add_library(zv_mmu_off INTERFACE)
  target_compile_options(zv_mmu_off INTERFACE -mno-unaligned-access)
  target_link_libraries(zv_mmu_off INTERFACE zv_freestanding)
  # The root task: exceptions and RTTI.
  add_library(zv_hosted INTERFACE)
  target_compile_options(zv_hosted INTERFACE
    -ffunction-sections -fdata-sections -fno-common)
else()
  add_library(zv_freestanding INTERFACE)
  add_library(zv_mmu_off INTERFACE)
  add_library(zv_hosted INTERFACE)
endif()

# ---------------------------------------------------- installed libraries
# zlib and libfdt for the board come from Debian's armhf packages. Their
# headers are reached through a folder of links, so that the cross
# compiler never sees the host's /usr/include.
set(ZV_SYSDEPS ${CMAKE_BINARY_DIR}/sysdeps/include)
file(MAKE_DIRECTORY ${ZV_SYSDEPS})
foreach(h libfdt.h fdt.h libfdt_env.h zlib.h)
  file(CREATE_LINK /usr/include/${h} ${ZV_SYSDEPS}/${h} SYMBOLIC)
endforeach()
file(CREATE_LINK /usr/include/arm-linux-gnueabihf/zconf.h ${ZV_SYSDEPS}/zconf.h SYMBOLIC)

foreach(lib fdt z)
  add_library(zv_lib${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(zv_lib${lib} PROPERTIES
    IMPORTED_LOCATION /usr/lib/arm-linux-gnueabihf/lib${lib}.a
    INTERFACE_INCLUDE_DIRECTORIES ${ZV_SYSDEPS})
  if(ZV_FLAVOUR STREQUAL "board")
    # The objects use no FPU instructions but carry the hard-float tag.
    set_property(TARGET zv_lib${lib} APPEND PROPERTY
      INTERFACE_LINK_OPTIONS -Wl,--no-warn-mismatch)
  endif()
endforeach()

# ------------------------------------------------------------ libraries
# zv_library(<name> [SOURCES ...] [BOARD_SOURCES ...] [UNIT_SOURCES ...]
#            [INCLUDES ...] [LINK ...] [PROFILE freestanding|mmu_off|hosted])
# A library of portable code, built in both flavours from the same sources.
# BOARD_SOURCES are the thin platform layer that unit tests replace.
function(zv_library name)
  cmake_parse_arguments(A "" "PROFILE"
    "SOURCES;BOARD_SOURCES;UNIT_SOURCES;INCLUDES;LINK" ${ARGN})
  if(NOT A_PROFILE)
    set(A_PROFILE freestanding)
  endif()
  set(srcs ${A_SOURCES})
  if(ZV_FLAVOUR STREQUAL "board")
    list(APPEND srcs ${A_BOARD_SOURCES})
  else()
    list(APPEND srcs ${A_UNIT_SOURCES})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
    target_link_libraries(${name} PUBLIC ${A_LINK} PRIVATE zv_warnings zv_${A_PROFILE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_INCLUDES})
    target_link_libraries(${name} INTERFACE ${A_LINK})
  endif()
endfunction()

# ------------------------------------------------------------- programs
# zv_program(<name> SOURCES ... LINKER_SCRIPT <file> [LINK ...]
#            [PROFILE ...] [LINK_OPTIONS ...])
# A bare-metal ELF image (board flavour only), written as <name>.elf.
function(zv_program name)
  if(NOT ZV_FLAVOUR STREQUAL "board")
    return()
  endif()
  cmake_parse_arguments(A "" "LINKER_SCRIPT;PROFILE" "SOURCES;LINK;LINK_OPTIONS" ${ARGN})
  if(NOT A_PROFILE)
    set(A_PROFILE freestanding)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${A_LINKER_SCRIPT})
  target_link_libraries(${name} PRIVATE ${A_LINK} zv_warnings zv_${A_PROFILE})
  target_link_options(${name} PRIVATE
    -nostartfiles -T ${A_LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${name}.map
    -Wl,--no-warn-rwx-segments -Wl,--no-warn-execstack ${A_LINK_OPTIONS})
endfunction()

# zv_user_program(<name> SOURCES ... LINK_ADDR <address> [LINK ...])
# A user program with the common start (cxx/lib/base), linked at the
# physical address the boot loader loads it to.
function(zv_user_program name)
  cmake_parse_arguments(A "" "LINK_ADDR" "SOURCES;LINK" ${ARGN})
  zv_program(${name}
    SOURCES ${A_SOURCES}
    LINKER_SCRIPT ${ZV_USER_LD}
    LINK ${A_LINK} zv_user_start zv_abi
    PROFILE mmu_off
    LINK_OPTIONS -Wl,--undefined=_start -Wl,--defsym=zv_link_addr=${A_LINK_ADDR})
endfunction()

# ------------------------------------------------------------ unit tests
if(ZV_FLAVOUR STREQUAL "unit")
  include(GoogleTest)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# zv_unit_test(<name> SOURCES ... [LINK ...] [DATA ...])
# A GoogleTest program run under qemu-arm (unit flavour only).
function(zv_unit_test name)
  if(NOT ZV_FLAVOUR STREQUAL "unit")
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest_main GTest::gmock zv_warnings)
  target_link_options(${name} PRIVATE -static)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "unit.${name}." PROPERTIES LABELS unit)
endfunction()

# ----------------------------------------------------------- boot images
# zv_boot_image(<name> BOOTSTRAP <target> MODULES <spec>... [VERIFY] [STRIP])
# Writes <name>.elf and <name>.bin: the boot loader with a boot image of
# modules appended. A module spec is "kind:file:command line", where file
# is a path or a program target's name. VERIFY adds the host test
# zvimage.verify_<name>, which reads the image back against the modules.
# STRIP carries the programs without their debug information, which the
# boot loader would only copy around; debuggers read the build tree's.
function(zv_boot_image name)
  if(NOT ZV_FLAVOUR STREQUAL "board")
    return()
  endif()
  cmake_parse_arguments(A "VERIFY;STRIP" "BOOTSTRAP;CMDLINE" "MODULES" ${ARGN})
  set(args)
  set(deps ${A_BOOTSTRAP} ${ZV_TOP}/tools/zvimage/zvimage.py)
  foreach(spec ${A_MODULES})
    string(REGEX MATCH "^([^:]*):([^:]*):(.*)$" _ "${spec}")
    set(kind ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    set(cmd "${CMAKE_MATCH_3}")
    if(TARGET ${file} AND A_STRIP)
      set(stripped ${CMAKE_CURRENT_BINARY_DIR}/${name}-modules/${file}.elf)
      add_custom_command(OUTPUT ${stripped}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}-modules
        COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${file}> ${stripped}
        DEPENDS ${file}
        VERBATIM)
      list(APPEND deps ${stripped})
      set(file ${stripped})
    elseif(TARGET ${file})
      list(APPEND deps ${file})
      set(file $<TARGET_FILE:${file}>)
    else()
      list(APPEND deps ${file})
    endif()
    list(APPEND args --module "${kind}:${file}:${cmd}")
  endforeach()
  set(cmdline)
  if(A_CMDLINE)
    set(cmdline --cmdline "${A_CMDLINE}")
  endif()
  add_custom_command(
    OUTPUT ${name}.elf ${name}.bin
    COMMAND ${ZV_PYTHON} ${ZV_TOP}/tools/zvimage/zvimage.py build
            --bootstrap $<TARGET_FILE:${A_BOOTSTRAP}>
            --output ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf
            --binary ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin ${args} ${cmdline}
    DEPENDS ${deps}
    COMMENT "Boot image ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${name}.elf ${name}.bin)
  if(A_VERIFY)
    zv_host_test(zvimage.verify_${name}
      COMMAND ${ZV_PYTHON} ${ZV_TOP}/tools/zvimage/zvimage.py verify
              ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf ${args})
  endif()
endfunction()

# ----------------------------------------------------------- board tests
# zv_board_tests(SCRIPT <file.py> CASES <case>... [LABELS ...] [GICS <version>...])
# Each case of a board-test script becomes a ctest test "board.<script>.<case>".
function(zv_board_tests)
  if(NOT ZV_FLAVOUR STREQUAL "board")
    return()
  endif()
  cmake_parse_arguments(A "" "SCRIPT" "CASES;LABELS;GICS" ${ARGN})
  get_filename_component(stem ${A_SCRIPT} NAME_WE)
  # GICS: the cases of cpu_cases once per GIC version, those of a GICv3
  # with the suffix "_gic3".
  set(cases ${A_CASES})
  foreach(gic ${A_GICS})
    if(NOT gic EQUAL 2)
      list(TRANSFORM A_CASES APPEND _gic${gic} OUTPUT_VARIABLE more)
      list(APPEND cases ${more})
    endif()
  endforeach()
  foreach(case ${cases})
    add_test(NAME board.${stem}.${case}
      COMMAND ${ZV_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${A_SCRIPT} ${case}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(board.${stem}.${case} PROPERTIES
      LABELS "board;${A_LABELS}"
      ENVIRONMENT "ZV_BUILD=${CMAKE_BINARY_DIR};PYTHONPATH=${ZV_TOP}/tools/boardtest"
      TIMEOUT 300)
  endforeach()
endfunction()

# zv_host_test(<name> COMMAND ...): a test of a host tool (board flavour).
function(zv_host_test name)
  if(NOT ZV_FLAVOUR STREQUAL "board")
    return()
  endif()
  add_test(NAME host.${name} COMMAND ${ARGN} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(host.${name} PROPERTIES LABELS host
    ENVIRONMENT "ZV_BUILD=${CMAKE_BINARY_DIR}")
endfunction()
