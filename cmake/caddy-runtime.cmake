# The HTTPS edge's runtime: which Caddy release archive the program installs, and the SHA-256 it
# must have. Every pinned digest lives here, one setting per platform; a packager sets the one for
# its platform (see README.md). A build with no digest for its platform refuses to start the edge.
#
# The Linux edition needs no pin by default: QV_CADDY_ARCHIVE names the archive that
# scripts/caddy-runtime built from Debian's Caddy source with our proxy_protocol wrapper
# (scripts/build passes it). The program carries that archive and records its digest here.
set(QV_CADDY_SHA256_LINUX_AMD64 "" CACHE STRING "SHA-256 of Caddy's caddy_2.11.9_linux_amd64.tar.gz")
set(QV_CADDY_SHA256_LINUX_ARM64 "" CACHE STRING "SHA-256 of Caddy's caddy_2.11.9_linux_arm64.tar.gz")
set(QV_CADDY_SHA256_WINDOWS_AMD64 "" CACHE STRING "SHA-256 of Caddy's caddy_2.11.9_windows_amd64.zip")
set(QV_CADDY_SHA256_WINDOWS_ARM64 "" CACHE STRING "SHA-256 of Caddy's caddy_2.11.9_windows_arm64.zip")
set(QV_CADDY_ARCHIVE "" CACHE FILEPATH "Our own Linux runtime archive (scripts/caddy-runtime), carried by the program")
# Test builds take the ACME directory, extra trusted roots and the download base from the
# environment (QUORVELIN_TEST_*); release builds never read them.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(qv_edge_seams_default OFF)
else()
  set(qv_edge_seams_default ON)
endif()
option(QV_EDGE_TEST_SEAMS "The HTTPS edge honours the QUORVELIN_TEST_* variables" ${qv_edge_seams_default})

if(WIN32)
  set(QV_CADDY_OS windows)
  set(QV_CADDY_FORMAT zip)
else()
  set(QV_CADDY_OS linux)
  set(QV_CADDY_FORMAT tar.gz)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QV_CADDY_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(QV_CADDY_ARCH arm64)
else()
  set(QV_CADDY_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
string(TOUPPER "QV_CADDY_SHA256_${QV_CADDY_OS}_${QV_CADDY_ARCH}" qv_pin)
set(QV_CADDY_ARCHIVE_NAME "caddy_2.11.9_${QV_CADDY_OS}_${QV_CADDY_ARCH}.${QV_CADDY_FORMAT}")
set(QV_CADDY_SHA256 "${${qv_pin}}")
set(QV_CADDY_CARRIED "")
# Caddy 2.10 and later take an ACME profile; the Debian-built runtime (2.6.2) does not.
set(QV_CADDY_PROFILES ON)
if(QV_CADDY_SHA256 STREQUAL "" AND QV_CADDY_ARCHIVE AND QV_CADDY_OS STREQUAL "linux")
  file(SHA256 "${QV_CADDY_ARCHIVE}" QV_CADDY_SHA256)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QV_CADDY_ARCHIVE}")
  set(QV_CADDY_CARRIED "${QV_CADDY_ARCHIVE}")
  set(QV_CADDY_PROFILES OFF)
endif()
if(NOT QV_CADDY_SHA256 STREQUAL "" AND NOT QV_CADDY_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "${qv_pin} must be 64 lower-case hexadecimal characters")
endif()
string(LENGTH "${QV_CADDY_SHA256}" qv_pin_length)
if(NOT qv_pin_length EQUAL 0 AND NOT qv_pin_length EQUAL 64)
  message(FATAL_ERROR "${qv_pin} must be 64 lower-case hexadecimal characters")
endif()
