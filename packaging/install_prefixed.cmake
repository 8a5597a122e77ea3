# Installs the files that name installed paths: the systemd unit, its environment file and the
# manual page. The unit and the page in the source tree name the paths of the Debian package
# (prefix /usr); for any other prefix they are rewritten so that they name the binary, the
# environment file and the documentation installed beside them. The page is then compressed
# with gzip -9n (no name, no time stamp), as Debian wants. Runs at install time, for
# cmake --install and for CPack alike.
# Expects: sunny_packaging_dir, sunny_staging_dir, sunny_manpage (built, uncompressed),
# sunny_gzip, and sunny_bindir, sunny_docdir, sunny_mandir (relative).

string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()

# One staging folder per destination, so that installs to different places never share it.
string(MD5 destination "$ENV{DESTDIR}|${prefix}")
set(staging "${sunny_staging_dir}/${destination}")

# stage_for_prefix(SOURCE NAME): writes SOURCE to the staging folder as NAME, its paths
# rewritten for this prefix.
function(stage_for_prefix source name)
  file(READ "${source}" text)
  string(REPLACE "/usr/bin/sunny" "${prefix}/${sunny_bindir}/sunny" text "${text}")
  string(REPLACE "/etc/default/sunny" "${sysconfdir}/default/sunny" text "${text}")
  string(REPLACE "/usr/share/doc/sunny" "${prefix}/${sunny_docdir}" text "${text}")
  file(WRITE "${staging}/${name}" "${text}")
endfunction()

stage_for_prefix("${sunny_packaging_dir}/sunny.service" sunny.service)
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${staging}/sunny.service")
file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE RENAME sunny
     FILES "${sunny_packaging_dir}/sunny.default")

stage_for_prefix("${sunny_manpage}" sunny.1)
execute_process(COMMAND "${sunny_gzip}" -9nf "${staging}/sunny.1" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL DESTINATION "${prefix}/${sunny_mandir}/man1" TYPE FILE FILES "${staging}/sunny.1.gz")
