# Installation (cmake --install) and the Debian packages (cpack -G DEB): the
# client package "quillo" and the server package "quillo-server", one CPack
# component each.

include(GNUInstallDirs)

set(quillo_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(quillo_icon_sizes 16 22 24 32 48 64 128 256)

# Manual pages and the Debian changelog are installed compressed, as Debian
# wants them; -n keeps the result the same from build to build.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(quillo_compressed)
foreach(source man/quillo.1 man/quillo-server.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    # A packaged release's changelog, under the name Debian gives it.
    set(name changelog.Debian)
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${quillo_packaging}/${source} > ${output}
    DEPENDS ${quillo_packaging}/${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND quillo_compressed ${output})
endforeach()
add_custom_target(quillo_compressed_docs ALL DEPENDS ${quillo_compressed})
set(quillo_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging)

if(TARGET quillo)
  install(TARGETS quillo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  # The program loads its transfer module from ../lib/quillo/ beside its own
  # folder; a library is not executed, so it is not executable either.
  install(TARGETS quillo_transfer LIBRARY DESTINATION lib/quillo COMPONENT client
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES ${quillo_packaging}/quillo.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
  install(FILES ${quillo_packaging}/com.example.quillo.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)
  install(FILES ${quillo_packaging}/icons/quillo.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
  foreach(size ${quillo_icon_sizes})
    install(FILES ${quillo_packaging}/icons/quillo-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME quillo.png COMPONENT client)
  endforeach()
  install(FILES ${quillo_gz}/quillo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
endif()

if(TARGET quillo-server)
  install(TARGETS quillo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${quillo_gz}/quillo-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
endif()

# Files for the Debian packages only: CPack installs each component by name,
# which takes these, while a plain "cmake --install" leaves them out. The unit
# runs /usr/bin/quillo-server as the user that the package's postinst creates.
foreach(component client server)
  set(package quillo)
  if(component STREQUAL "server")
    set(package quillo-server)
    install(FILES ${quillo_packaging}/systemd/quillo-server.service
            DESTINATION lib/systemd/system COMPONENT server EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${quillo_packaging}/debian/copyright ${quillo_gz}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${quillo_packaging}/debian/lintian-overrides.${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillo)
set(CPACK_PACKAGE_VENDOR Vorlane)
set(CPACK_PACKAGE_CONTACT "Vorlane <quillo@example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE quillo)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.example.com/)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quillo)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# Qt loads its window-system plugin at run time, where the shared-library
# scan cannot see it; https verifies servers against the system's trust store.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "qt6-qpa-plugins, ca-certificates")
# QtKeychain loads libsecret at run time to remember passwords in the
# desktop's keyring; without it the client asks at every start.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS libsecret-1-0)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS quillo-server)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
"desktop chat client for Quillo chat servers
Quillo shows the rooms of a chat server, the transcript of the room you
join, fetched again every ten seconds, and says the lines you type there.
It can also ask the server to create new rooms.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quillo-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The maintainer scripts create the service's user with useradd.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS quillo)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${quillo_packaging}/debian/postinst
    ${quillo_packaging}/debian/prerm
    ${quillo_packaging}/debian/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
"chat server for the Quillo client
quillo-server serves chat rooms and their transcripts over HTTP. It keeps
them in an SQLite database in its data folder, or in a PostgreSQL database
that several servers can share behind a load balancer. The package runs it
as a hardened system service under its own user, listening on
127.0.0.1:8040, with its data in /var/lib/quillo-server and a random
room-creation pass in /etc/quillo-server/pass; quillo-server(1) shows how
to move the service to PostgreSQL.")

include(CPack)
