# Installs the files made at install time: the systemd unit, its environment file and the
# manual page, which name installed paths, and the compressed changelog. The unit and the page
# (written by manpage.sh from the built binary's usage text) name the paths of the Debian
# package (prefix /usr); for any other prefix they are rewritten so that they name the binary,
# the environment file and the documentation installed beside them. The page and the changelog
# are compressed with gzip -9n (no name, no time stamp), as Debian wants. Runs at install time,
# for cmake --install and for CPack alike, so that it needs nothing built but the binary.
# Expects: sunny_packaging_dir, sunny_staging_dir, sunny_binary, sunny_version,
# sunny_changelog (configured, uncompressed), sunny_gzip, and sunny_bindir, sunny_docdir,
# sunny_mandir (relative).

string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()

# One staging folder per destination, so that installs to different places never share it.
string(MD5 destination "$ENV{DESTDIR}|${prefix}")
set(staging "${sunny_staging_dir}/${destination}")
file(MAKE_DIRECTORY "${staging}")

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

execute_process(COMMAND "${sunny_packaging_dir}/manpage.sh" "${sunny_binary}"
                        "${sunny_packaging_dir}/sunny.1.in" "${sunny_version}" "${staging}/sunny.1"
                COMMAND_ERROR_IS_FATAL ANY)
stage_for_prefix("${staging}/sunny.1" sunny.1)
execute_process(COMMAND "${sunny_gzip}" -9nf "${staging}/sunny.1" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL DESTINATION "${prefix}/${sunny_mandir}/man1" TYPE FILE FILES "${staging}/sunny.1.gz")

execute_process(COMMAND "${sunny_gzip}" -9nc "${sunny_changelog}" OUTPUT_FILE "${staging}/changelog.gz"
                COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL DESTINATION "${prefix}/${sunny_docdir}" TYPE FILE FILES "${staging}/changelog.gz")
