# Run by cpack after it made the packages: each .deb without the folders
# above the application root (see leave-parents-out).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(deb MATCHES "\\.deb$")
    execute_process(COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/leave-parents-out" "${deb}" "${CPACK_PACKAGING_INSTALL_PREFIX}"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
