# What a desktop user gets: the programs, a menu entry with our icon, AppStream metadata, man
# pages and the licence, installed by `cmake --install` or packaged as a .deb by CPack.
set(ZORVAN_MAINTAINER "The Zorvan developers <zorvan@users.noreply.localhost>"
    CACHE STRING "Maintainer named in the Debian package")
set(ZORVAN_SCREENSHOT_URL "https://zorvan.invalid/screenshots/main-window.png"
    CACHE STRING "Where the AppStream metadata finds the screenshot")

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)
configure_file(${packaging}/org.zorvan.Zorvan.metainfo.xml ${generated}/org.zorvan.Zorvan.metainfo.xml
    @ONLY)
configure_file(${packaging}/changelog ${generated}/changelog @ONLY)

# Debian wants man pages and changelogs compressed, reproducibly.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed)
foreach(page zorvan.1 zorvan-kit.1 zorvan-tap.1 changelog)
    if(page STREQUAL "changelog")
        set(source ${generated}/changelog)
    else()
        configure_file(${packaging}/${page} ${generated}/${page} @ONLY)
        set(source ${generated}/${page})
    endif()
    add_custom_command(OUTPUT ${generated}/${page}.gz
        COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${generated}/${page}.gz
        DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${generated}/${page}.gz)
endforeach()
add_custom_target(zorvan_docs ALL DEPENDS ${compressed})

# Two packages: the viewer for a desktop, and the tools, which need no display and run on a
# server or a small board beside the kit.
if(ZORVAN_VIEWER)
    install(FILES ${packaging}/org.zorvan.Zorvan.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT viewer)
    install(FILES ${packaging}/zorvan.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT viewer)
    install(FILES ${generated}/org.zorvan.Zorvan.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT viewer)
    install(FILES ${generated}/zorvan.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT viewer)
    install(FILES ${packaging}/copyright ${generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zorvan COMPONENT viewer)
    set(CPACK_COMPONENTS_ALL viewer tools)
else()
    set(CPACK_COMPONENTS_ALL tools)
endif()
install(FILES ${generated}/zorvan-kit.1.gz ${generated}/zorvan-tap.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${packaging}/copyright ${generated}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zorvan-tools COMPONENT tools)
# A site file with its floor plan, to try --site with the simulator.
install(FILES ${PROJECT_SOURCE_DIR}/docs/site.md ${PROJECT_SOURCE_DIR}/docs/history.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zorvan-tools COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/site-example/site.json
    ${PROJECT_SOURCE_DIR}/docs/site-example/plan.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zorvan-tools/site-example COMPONENT tools)
# The tap's example options; in the package it lies under /etc, as a file the admin may edit.
install(FILES ${packaging}/tap.conf.example
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zorvan COMPONENT tools)
file(WRITE ${generated}/conffiles "/etc/zorvan/tap.conf.example\n")
# One tap per kit as a service, zorvan-tap@NAME reading /etc/zorvan/NAME.conf; Debian 12 keeps
# units under /lib.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(ZORVAN_UNIT_DIR /lib/systemd/system)
else()
    set(ZORVAN_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
install(FILES ${packaging}/zorvan-tap@.service DESTINATION ${ZORVAN_UNIT_DIR} COMPONENT tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${generated}/conffiles)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME zorvan)
set(CPACK_PACKAGE_VENDOR "The Zorvan developers")
set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME zorvan)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zorvan-tools)
set(CPACK_DEBIAN_VIEWER_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_VIEWER_PACKAGE_RECOMMENDS zorvan-tools)
# Qt finds its SQLite driver at run time, so the libraries' own dependencies do not name it.
if(ZORVAN_QT_MAJOR STREQUAL "5")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libqt5sql5-sqlite, libqt5sql5-psql")
else()
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libqt6sql6-sqlite, libqt6sql6-psql")
endif()
set(CPACK_COMPONENT_VIEWER_DESCRIPTION
"viewer and configuration tool for a positioning kit
Zorvan reads the position reports of a positioning kit, four anchors and one
tag, over a serial port or a TCP connection. It draws a live plan of the
anchors, their range circles and the tag, shows the latest report in a table,
and sends the kit the coordinates of its anchors.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"simulated kit and headless tap for a positioning kit
zorvan-kit simulates a positioning kit for trying the viewer without hardware.
zorvan-tap shares a kit with several viewers, records and replays its stream,
exports it as CSV, checks every frame with a fit of its own, estimates from a
recording where the anchors really stand, publishes the positions to an MQTT
broker, keeps a history it answers questions about, and serves a live plan
to browsers. Neither needs a display.")
set(CPACK_PACKAGE_CONTACT "${ZORVAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZORVAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
