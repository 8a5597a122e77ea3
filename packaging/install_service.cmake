# Installs the systemd unit and its environment file. The unit in the source tree names the
# paths of the Debian package (prefix /usr); for any other prefix they are rewritten so that
# the installed unit starts the binary and reads the environment file installed beside it.
# Runs at install time, for cmake --install and for CPack alike.
# Expects: sunny_packaging_dir, sunny_staging_dir, sunny_bindir, sunny_docdir (relative).

string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()

file(READ "${sunny_packaging_dir}/sunny.service" unit)
string(REPLACE "/usr/bin/sunny" "${prefix}/${sunny_bindir}/sunny" unit "${unit}")
string(REPLACE "/etc/default/sunny" "${sysconfdir}/default/sunny" unit "${unit}")
string(REPLACE "/usr/share/doc/sunny" "${prefix}/${sunny_docdir}" unit "${unit}")

# One staging folder per destination, so that installs to different places never share it.
string(MD5 destination "$ENV{DESTDIR}|${prefix}")
set(staged "${sunny_staging_dir}/${destination}/sunny.service")
file(WRITE "${staged}" "${unit}")

file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${staged}")
file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE RENAME sunny
     FILES "${sunny_packaging_dir}/sunny.default")
