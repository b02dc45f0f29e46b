# The compile and link flags Debian builds its packages with, every hardening
# feature on: fortified libc calls, stack protector, full RELRO with
# BIND_NOW, PIE (the compiler's default for programs). Asked of
# dpkg-buildflags for the target architecture, as a Debian package build
# would (CFLAGS and CPPFLAGS go to the compilers, LDFLAGS to every link).
find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
set(deb_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(SEAL_DEB_HOST_ARCH)
  list(APPEND deb_env DEB_HOST_ARCH=${SEAL_DEB_HOST_ARCH})
endif()
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${deb_env} "${DPKG_BUILDFLAGS_PROGRAM}" --get ${kind}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(deb_${kind} UNIX_COMMAND "${deb_${kind}}")
endforeach()
# Two features dpkg-buildflags adds only from dpkg 1.22 on (Debian 13) and
# hardening-check looks for: protection against stack clashes and of
# indirect branches (Intel CET on amd64, pointer authentication and branch
# targets on arm64). Fortify at level 3 also checks sizes known only at run
# time (buffers of vectors and strings), which is where our copies go.
list(TRANSFORM deb_CPPFLAGS REPLACE "^-D_FORTIFY_SOURCE=2$" "-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3")
list(APPEND deb_CPPFLAGS -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND deb_CPPFLAGS -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND deb_CPPFLAGS -mbranch-protection=standard)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:C>:${deb_CFLAGS}>" "$<$<COMPILE_LANGUAGE:CXX>:${deb_CXXFLAGS}>" ${deb_CPPFLAGS})
add_link_options(${deb_LDFLAGS})
message(STATUS "dpkg-buildflags: ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
