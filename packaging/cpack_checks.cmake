# Read by cpack before it builds a package. A Debian package without its shared-library
# dependencies would install and then fail to start, so building one needs dpkg-shlibdeps.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(sunny_dpkg_shlibdeps dpkg-shlibdeps)
  if(NOT sunny_dpkg_shlibdeps)
    message(FATAL_ERROR "dpkg-shlibdeps not found (Debian package dpkg-dev); "
                        "it derives the package's dependencies")
  endif()
endif()
