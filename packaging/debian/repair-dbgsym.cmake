# Run by cpack after it made the packages. CPack's debug symbol packages list
# the files in their md5sums by their staging paths and have no documentation
# folder; this rebuilds each with the md5sums of the packaged paths and, as
# Debian's own debug packages have, usr/share/doc/<package>-dbgsym linked to
# the documentation of the package they belong to (which they depend on).
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${ddeb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f "${ddeb}" Package
    OUTPUT_VARIABLE pkg OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" owner "${pkg}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  # Folders 0755 and the debug files 0644, as Debian's own debug packages
  # have them, whatever the builder's umask made of them.
  execute_process(COMMAND find "${tree}/usr" -type d -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${tree}/usr" -type f -exec chmod 0644 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${pkg}" SYMBOLIC)
  file(GLOB_RECURSE files RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${f}")
      file(MD5 "${tree}/${f}" md5)
      string(APPEND sums "${md5}  ${f}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${ddeb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
