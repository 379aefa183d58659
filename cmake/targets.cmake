# The targets a game links, the same inside this project (KIV20::graphics after add_subdirectory)
# and from the installed package. Each brings the whole engine archive, since its allocation
# operators must replace the run time's and MemMgr must be built even where nothing names them,
# then the machine with its libraries, and the no-PIE and -fcheck-new flags.
include(GNUInstallDirs)

# Games include the engine as <kiv20/tscreen.h>; in this build tree the same names lead to the
# sources through links, as the installed tree holds the headers themselves.
set(KIV20_BUILD_INCLUDE ${PROJECT_BINARY_DIR}/include)
file(GLOB KIV20_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/kiv20/*.h)
file(MAKE_DIRECTORY ${KIV20_BUILD_INCLUDE}/kiv20/pc)
foreach(header ${KIV20_HEADERS})
  get_filename_component(name ${header} NAME)
  file(CREATE_LINK ${header} ${KIV20_BUILD_INCLUDE}/kiv20/${name} SYMBOLIC)
endforeach()
# The one machine header the engine's headers include, beside them as they name it.
set(KIV20_MACHINE_HEADER ${PROJECT_SOURCE_DIR}/pc/include/pc/dos.h)
file(CREATE_LINK ${KIV20_MACHINE_HEADER} ${KIV20_BUILD_INCLUDE}/kiv20/pc/dos.h SYMBOLIC)

foreach(build graphics console)
  target_include_directories(kiv20_${build} INTERFACE $<BUILD_INTERFACE:${KIV20_BUILD_INCLUDE}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(kiv20_${build} PROPERTIES OUTPUT_NAME kiv20-${build}
                        EXPORT_NAME ${build}-archive)
  # The archive is named as the installed package names it, since the export leaves the name
  # inside the generator expression as it stands.
  add_library(KIV20::${build}-archive ALIAS kiv20_${build})
  add_library(kiv20_${build}_game INTERFACE)
  target_link_libraries(kiv20_${build}_game INTERFACE
                        "$<LINK_LIBRARY:WHOLE_ARCHIVE,KIV20::${build}-archive>")
  set_target_properties(kiv20_${build}_game PROPERTIES EXPORT_NAME ${build})
  add_library(KIV20::${build} ALIAS kiv20_${build}_game)
endforeach()
set_target_properties(kivpc PROPERTIES OUTPUT_NAME kiv20-pc EXPORT_NAME pc)
set_target_properties(kiv_engine_flags PROPERTIES EXPORT_NAME engine-flags)
