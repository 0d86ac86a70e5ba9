# The release binary and the install rules.
#
# VMSTEWARD_STATIC=ON makes `vmsteward` the binary a project ships to volunteers' machines:
# statically linked (C and C++ runtimes included, so it starts on any Linux x86-64 whatever
# libraries it has), position-independent (a static PIE keeps address randomisation) and
# optimised. The target `vmsteward_release` then writes, into release/ of the build tree, the
# stripped program and its debug file "vmsteward.debug", linked to each other by a
# .gnu_debuglink section. Only vmsteward changes: the stand-ins and the tests stay as they are,
# and the whole-job scenarios that need no sped-up clock run against the stripped program
# (libfaketime, a preloaded library, cannot reach into a static binary).
#
# Included before the folders (the position-independence setting must be known when their
# targets are made); the rules that need the targets run when the top directory is done.
option(VMSTEWARD_STATIC "Build vmsteward as the static, position-independent release binary" OFF)

include(GNUInstallDirs)

if(VMSTEWARD_STATIC)
  if(VMSTEWARD_SANITIZE OR VMSTEWARD_FUZZ)
    message(FATAL_ERROR "VMSTEWARD_STATIC: the release binary is built without sanitizers")
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    message(FATAL_ERROR "VMSTEWARD_STATIC: needs CMAKE_BUILD_TYPE=RelWithDebInfo "
                        "(optimised, with the debug information its debug file keeps)")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  find_program(VMSTEWARD_OBJCOPY NAMES objcopy REQUIRED)
  # The stripped program the scenarios run and the release script ships.
  set(VMSTEWARD_RELEASE_PROGRAM ${CMAKE_BINARY_DIR}/release/vmsteward)
endif()

function(_vmsteward_release_binary)
  if(NOT TARGET vmsteward)
    message(FATAL_ERROR "VMSTEWARD_STATIC: there is no vmsteward target to link statically")
  endif()
  # -static-pie needs every object position-independent: the project's through
  # CMAKE_POSITION_INDEPENDENT_CODE, the C and C++ runtimes' as Debian builds them.
  target_link_options(vmsteward PRIVATE -static-pie)
  set(_debug ${CMAKE_BINARY_DIR}/release/vmsteward.debug)
  # The debug file keeps the symbols and line tables; the program keeps only what runs, and
  # the debug link (file name and CRC) by which gdb and addr2line find its debug file.
  add_custom_command(
    OUTPUT ${VMSTEWARD_RELEASE_PROGRAM} ${_debug}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/release
    COMMAND ${VMSTEWARD_OBJCOPY} --only-keep-debug $<TARGET_FILE:vmsteward> ${_debug}
    COMMAND ${VMSTEWARD_OBJCOPY} --strip-all --add-gnu-debuglink=${_debug}
            $<TARGET_FILE:vmsteward> ${VMSTEWARD_RELEASE_PROGRAM}
    DEPENDS vmsteward
    COMMENT "Stripping vmsteward into release/, its debug file beside it"
    VERBATIM)
  add_custom_target(vmsteward_release ALL DEPENDS ${VMSTEWARD_RELEASE_PROGRAM} ${_debug})
endfunction()

# The program in the usual place; the two stand-ins in a private directory, never on the
# default PATH, where a stand-in VBoxManage would hide the real one. Whoever wants them puts
# <prefix>/libexec/vmsteward first on PATH (VBoxManage finds VBoxHeadless beside itself).
function(_vmsteward_install_rules)
  if(VMSTEWARD_STATIC)
    install(PROGRAMS ${VMSTEWARD_RELEASE_PROGRAM} DESTINATION ${CMAKE_INSTALL_BINDIR})
  elseif(TARGET vmsteward)
    install(TARGETS vmsteward RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  foreach(standin vmsteward_vboxmanage vmsteward_vboxheadless fento_client)
    if(TARGET ${standin})
      install(TARGETS ${standin} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vmsteward)
    endif()
  endforeach()
endfunction()

if(VMSTEWARD_STATIC)
  cmake_language(DEFER CALL _vmsteward_release_binary)
endif()
cmake_language(DEFER CALL _vmsteward_install_rules)
