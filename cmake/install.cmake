# Installs what a game builds against: the engine's two builds, the kit and the machine as static
# libraries, their headers under include/kiv20/, the CMake package KIV20 (find_package(KIV20 2.0
# CONFIG) gives KIV20::graphics, KIV20::console and KIV20::kit) and pkg-config files.
include(CMakePackageConfigHelpers)

set(KIV20_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KIV20)
set(KIV20_EXPORTED kiv20_graphics kiv20_console kiv20_graphics_game kiv20_console_game kivpc
    kiv_engine_flags kiv20_kit kiv20_kit_game)

install(TARGETS ${KIV20_EXPORTED} EXPORT KIV20Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${KIV20_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv20)
install(FILES ${KIV20_MACHINE_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv20/pc)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/kit/include/kiv20/kit
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv20)
# gdb's settings for programs of the engine: gdb -x <prefix>/share/kiv20/gdbinit ./game
install(FILES ${PROJECT_SOURCE_DIR}/.gdbinit DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv20
        RENAME gdbinit)
install(EXPORT KIV20Targets NAMESPACE KIV20:: DESTINATION ${KIV20_CMAKE_DIR})

# The libraries the machine links, for the package to find again and for pkg-config.
get_target_property(KIV20_MACHINE_LIBRARIES kivpc LINK_LIBRARIES)
set(KIV20_FIND_DEPENDENCIES "find_dependency(Threads)\nfind_dependency(PNG)\nfind_dependency(ZLIB)")
set(KIV20_PC_REQUIRES "libpng zlib")
if("SDL2::SDL2" IN_LIST KIV20_MACHINE_LIBRARIES)
  string(APPEND KIV20_FIND_DEPENDENCIES "\nfind_dependency(SDL2)")
  string(APPEND KIV20_PC_REQUIRES " sdl2")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KIV20Config.cmake.in
                              ${PROJECT_BINARY_DIR}/KIV20Config.cmake
                              INSTALL_DESTINATION ${KIV20_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KIV20ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KIV20Config.cmake ${PROJECT_BINARY_DIR}/KIV20ConfigVersion.cmake
        DESTINATION ${KIV20_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the tree can be moved.
file(RELATIVE_PATH KIV20_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KIV20_PC_TO_PREFIX "${KIV20_PC_TO_PREFIX}")
foreach(pc graphics console kit)
  set(KIV20_PC_NAME ${pc})
  if(pc STREQUAL kit)
    set(KIV20_PC_DESCRIPTION "the KIV 2.0 game kit: palette, ROM-font text, sprites, keys, frame clock")
    set(KIV20_PC_PACKAGE_REQUIRES "kiv20-graphics = ${PROJECT_VERSION}")
    set(KIV20_PC_LIBS "-lkiv20-kit")
    set(KIV20_PC_CFLAGS "")
  else()
    set(KIV20_PC_DESCRIPTION "the KIV 2.0 game engine, ${pc} build, on its virtual PC")
    set(KIV20_PC_PACKAGE_REQUIRES "${KIV20_PC_REQUIRES}")
    set(KIV20_PC_LIBS "-no-pie -Wl,--whole-archive -lkiv20-${pc} -Wl,--no-whole-archive -lkiv20-pc -pthread")
    set(KIV20_PC_CFLAGS "-I\${includedir} -fno-pie -fcheck-new -DKIVPC_INSTALL_PREFIX=\${prefix}")
    if(pc STREQUAL console)
      string(APPEND KIV20_PC_CFLAGS " -DKIV20_CONSOLE")
    endif()
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kiv20.pc.in ${PROJECT_BINARY_DIR}/kiv20-${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kiv20-${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
