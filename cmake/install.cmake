# The installation (cmake --install, scripts/install): the program to
# <prefix>/sbin, the systemd unit "vantorell.service" to
# <prefix>/lib/systemd/system, and the settings folder, made with mode 0700
# when missing: /etc/vantorell for the prefixes /usr/local and /usr, else
# <prefix>/etc/vantorell. The unit names the installed program and passes
# the settings file with -c. Everything is decided at install time, so that
# "cmake --install <build> --prefix <folder>" gives a unit for that folder.
install(TARGETS VantorellRemoteService RUNTIME DESTINATION sbin)
install(CODE "set(VANTORELL_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/scripts/vantorell.service.in\")")
install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "/usr/local" OR prefix STREQUAL "/usr")
    set(settings_dir "/etc/vantorell")
    # systemd makes it (mode 0700) when it is missing at a start, too.
    set(VANTORELL_CONFIGURATION_DIRECTORY
        "ConfigurationDirectory=vantorell\nConfigurationDirectoryMode=0700\n")
  else()
    set(settings_dir "${prefix}/etc/vantorell")
    set(VANTORELL_CONFIGURATION_DIRECTORY "")
  endif()
  set(VANTORELL_PROGRAM "${prefix}/sbin/VantorellRemoteService")
  set(VANTORELL_SETTINGS_FILE "${settings_dir}/VantorellRemoteService.xml")
  set(unit_dir "$ENV{DESTDIR}${prefix}/lib/systemd/system")
  file(MAKE_DIRECTORY "${unit_dir}")
  configure_file("${VANTORELL_UNIT_TEMPLATE}" "${unit_dir}/vantorell.service" @ONLY)
  file(CHMOD "${unit_dir}/vantorell.service" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${unit_dir}/vantorell.service")
  if(NOT IS_DIRECTORY "$ENV{DESTDIR}${settings_dir}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${settings_dir}")
    file(CHMOD "$ENV{DESTDIR}${settings_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    message(STATUS "Made the settings folder: $ENV{DESTDIR}${settings_dir} (mode 0700)")
  endif()
]])
