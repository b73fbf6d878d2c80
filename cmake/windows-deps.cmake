# The Windows edition's dependencies as imported targets under the names the Linux build uses, from
# the prefix scripts/windows-deps made (QV_MINGW_PREFIX): OpenSSL and libsodium as static
# libraries, Boost's headers with Boost.JSON and Boost.URL compiled in qv_boost below, and zlib from
# Debian's MinGW package.
if(NOT QV_MINGW_PREFIX OR NOT EXISTS "${QV_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "QV_MINGW_PREFIX must name the prefix scripts/windows-deps prints")
endif()
set(prefix "${QV_MINGW_PREFIX}")

function(qv_static_import name library)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${prefix}/lib/${library}"
                                           INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
  if(ARGN)
    set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

qv_static_import(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 user32 advapi32 bcrypt)
qv_static_import(OpenSSL::SSL libssl.a OpenSSL::Crypto)
qv_static_import(PkgConfig::SODIUM libsodium.a advapi32)
set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
                      INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
# Debian ships no MinGW Boost.JSON or Boost.URL: their header-only sources, compiled once here.
add_library(qv_boost STATIC "${CMAKE_SOURCE_DIR}/cmake/boost_json_url.cpp")
target_link_libraries(qv_boost PUBLIC Boost::headers)
target_compile_definitions(qv_boost PUBLIC BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
add_library(Boost::json ALIAS qv_boost)
add_library(Boost::url ALIAS qv_boost)

set(GTest_DIR "${prefix}/lib/cmake/GTest" CACHE PATH "" FORCE)
