# Install rules and CPack: the Debian package and the portable archive. Both carry VelmC2,
# velm-proxy and the Flash emulator's folder exactly as the build signed them: the executables are
# installed as plain files (install(TARGETS) would rewrite their run paths) and nothing strips
# them afterwards (CPACK_STRIP_FILES stays off); a release build strips them before it signs them
# (VELM_STRIP_SIGNED).
#
#   component deb       /usr/lib/velmara (read-only, marked installed-by-package), launchers in
#                       /usr/bin, desktop entry, icons, AppStream data, manual pages, a user unit
#                       for velm-proxy, copyright and changelog
#   component portable  the program folder as a player unpacks it, self-updating; left out of a
#                       plain "cmake --install", which installs the deb layout under its prefix
#
# cpack -G DEB and cpack -G TGZ take one component each (packaging/CPackProject.cmake.in).
find_program(VELM_RSVG_CONVERT rsvg-convert)
find_program(VELM_GZIP gzip)
if(NOT VELM_RSVG_CONVERT OR NOT VELM_GZIP)
  message(STATUS "rsvg-convert or gzip missing (scripts/setup installs them): no install rules")
  return()
endif()

set(VELM_APP_ID "example.velmara.client" CACHE STRING
    "AppStream id; also the desktop entry's file name")
set(VELM_HOMEPAGE "https://velmara.example/" CACHE STRING "The project's home page")
set(VELM_SCREENSHOTS_URL "https://velmara.example/client/screenshots/" CACHE STRING
    "Where the published copies of docs/main-window.png and docs/splash.png are")
set(VELM_PACKAGE_MAINTAINER "Velmara maintainers <maintainers@velmara.example>" CACHE STRING
    "The packages' maintainer")
set(VELM_PROJECT_LICENSE "LicenseRef-proprietary" CACHE STRING
    "SPDX licence of the client, for the AppStream data and the copyright file")
set(VELM_PROJECT_LICENSE_TEXT "All rights reserved." CACHE STRING
    "The copyright file's text of that licence")
# The release of PROJECT_VERSION; the AppStream data, the manual pages and the changelog name it.
set(VELM_RELEASE_DATE "2026-12-12")

set(pkg ${CMAKE_BINARY_DIR}/packaging)
set(src ${CMAKE_SOURCE_DIR}/packaging)
execute_process(COMMAND date -u -R -d "${VELM_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE VELM_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT DEFINED VELM_RUFFLE_VERSION)
  set(VELM_RUFFLE_VERSION "0.6.0")
endif()
configure_file(${src}/velmara.metainfo.xml.in ${pkg}/${VELM_APP_ID}.metainfo.xml @ONLY)
configure_file(${src}/velmara.desktop ${pkg}/${VELM_APP_ID}.desktop COPYONLY)
configure_file(${src}/copyright.in ${pkg}/copyright @ONLY)
configure_file(${src}/changelog.in ${pkg}/changelog @ONLY)
configure_file(${src}/velmara.6.in ${pkg}/velmara.6 @ONLY)
configure_file(${src}/velm-proxy.6.in ${pkg}/velm-proxy.6 @ONLY)
# The launchers: /proc/self/exe names the program folder's file, so a link is all they need.
file(MAKE_DIRECTORY ${pkg}/bin)
file(CREATE_LINK ../lib/velmara/VelmC2 ${pkg}/bin/velmara SYMBOLIC)
file(CREATE_LINK ../lib/velmara/velm-proxy ${pkg}/bin/velm-proxy SYMBOLIC)

# Compressed manual pages and changelog (no name or time in the gzip header), and the icon in
# the theme's sizes, drawn from resources/icon.svg.
set(generated)
foreach(name velmara.6 velm-proxy.6 changelog)
  add_custom_command(OUTPUT ${pkg}/${name}.gz
    COMMAND sh -c "${VELM_GZIP} -9n < '${pkg}/${name}' > '${pkg}/${name}.gz'"
    DEPENDS ${pkg}/${name} VERBATIM)
  list(APPEND generated ${pkg}/${name}.gz)
endforeach()
set(VELM_ICON_SIZES 16 22 24 32 48 64 128 256)
foreach(size IN LISTS VELM_ICON_SIZES)
  set(icon ${pkg}/icons/${size}x${size}/velmara.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg}/icons/${size}x${size}
    COMMAND ${VELM_RSVG_CONVERT} -w ${size} -h ${size} -o ${icon}
            ${CMAKE_SOURCE_DIR}/resources/icon.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/icon.svg VERBATIM)
  list(APPEND generated ${icon})
endforeach()
add_custom_target(velm_package_files ALL DEPENDS ${generated})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(programs $<TARGET_FILE:VelmC2> $<TARGET_FILE:velm-proxy>)

# --- the Debian package ------------------------------------------------------------------------
install(PROGRAMS ${programs} DESTINATION lib/velmara COMPONENT deb)
install(DIRECTORY ${VELM_RUFFLE_DIR}/ DESTINATION lib/velmara/ruffle COMPONENT deb OPTIONAL)
install(FILES ${src}/installed-by-package DESTINATION lib/velmara COMPONENT deb)
install(FILES ${pkg}/bin/velmara ${pkg}/bin/velm-proxy DESTINATION bin COMPONENT deb)
install(FILES ${pkg}/${VELM_APP_ID}.desktop DESTINATION share/applications COMPONENT deb)
install(FILES ${pkg}/${VELM_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT deb)
foreach(size IN LISTS VELM_ICON_SIZES)
  install(FILES ${pkg}/icons/${size}x${size}/velmara.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT deb)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME velmara.svg COMPONENT deb)
install(FILES ${pkg}/velmara.6.gz ${pkg}/velm-proxy.6.gz DESTINATION share/man/man6 COMPONENT deb)
install(FILES ${src}/velm-proxy.service DESTINATION lib/systemd/user COMPONENT deb)
install(FILES ${pkg}/copyright ${pkg}/changelog.gz DESTINATION share/doc/velmara COMPONENT deb)
install(FILES ${src}/lintian-overrides DESTINATION share/lintian/overrides RENAME velmara
        COMPONENT deb)

# --- the portable archive ----------------------------------------------------------------------
install(PROGRAMS ${programs} DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
install(DIRECTORY ${VELM_RUFFLE_DIR}/ DESTINATION ruffle COMPONENT portable EXCLUDE_FROM_ALL
        OPTIONAL)
install(FILES ${src}/readme.txt DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)

# --- CPack -------------------------------------------------------------------------------------
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME velmara)
set(CPACK_PACKAGE_VENDOR "Velmara maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME velmara-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the online game Velmara")
set(CPACK_PACKAGE_DESCRIPTION
    "The game Velmara is played in a web browser. This client opens the game
site in tabs of an embedded browser (Qt WebEngine), plays the game's Flash
movies through the bundled Ruffle emulator, and answers the game's graphics
from a local copy through a caching proxy on 127.0.0.1, kept current in the
background. Plug-ins see every tab. velm-proxy serves the same copy to any
other browser; a systemd user unit runs it in the background.")
set(CPACK_PACKAGE_CONTACT "${VELM_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not "games": Debian keeps the programs of that section in /usr/games, and these launchers are
# in /usr/bin. The client is a browser with a caching proxy; its menu entry is in Game.
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELM_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The client sets DejaVu Sans where Windows fonts are asked for.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-dejavu-core)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PROJECT_CONFIG_FILE ${pkg}/CPackProject.cmake)
configure_file(${src}/CPackProject.cmake.in ${pkg}/CPackProject.cmake @ONLY)
include(CPack)
