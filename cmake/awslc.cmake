# The crypto provider's dependency: AWS-LC's FIPS module as the symbol-prefixed
# shared library libcrypto-awslc.so.0 that scripts/setup-awslc.sh builds.
#
# ostrel.so links to it with RUNPATH $ORIGIN and the library is installed
# beside ostrel.so, so the module finds its own copy whatever else the server
# process has loaded (the server's OpenSSL exports unprefixed names, which the
# prefixed library cannot bind to). The library is installed byte for byte:
# its integrity hash covers its code and read-only data.
#
# Defines: awslc_crypto (the imported library), awslc_headers (its include
# directory and -DBORINGSSL_FIPS, for code that calls it directly) and
# ostrel_crypto (crypto/crypto_lib.cpp, and crypto/signing_hash.cpp: the request
# signer's hashes on the provider); links ostrel to ostrel_crypto.

set(AWSLC_PREFIX "" CACHE PATH
    "Install prefix of the AWS-LC FIPS build (printed by scripts/setup-awslc.sh)")
if(NOT AWSLC_PREFIX)
  # A build made by scripts/setup-awslc.sh in its default cache, when exactly
  # one is there; otherwise ask for the prefix.
  file(GLOB _awslc_builds LIST_DIRECTORIES true
       /var/cache/ostrel/awslc-*/.complete "$ENV{HOME}/.cache/ostrel/awslc-*/.complete")
  list(LENGTH _awslc_builds _awslc_count)
  if(_awslc_count EQUAL 1)
    get_filename_component(_awslc_found "${_awslc_builds}" DIRECTORY)
    set(AWSLC_PREFIX "${_awslc_found}" CACHE PATH
        "Install prefix of the AWS-LC FIPS build (printed by scripts/setup-awslc.sh)" FORCE)
  else()
    message(FATAL_ERROR "AWS-LC FIPS not given: pass -DAWSLC_PREFIX=$(scripts/setup-awslc.sh)")
  endif()
endif()

set(AWSLC_LIBRARY "${AWSLC_PREFIX}/lib/libcrypto-awslc.so.0")
set(AWSLC_INCLUDE_DIR "${AWSLC_PREFIX}/include")
if(NOT EXISTS "${AWSLC_LIBRARY}" OR NOT EXISTS "${AWSLC_INCLUDE_DIR}/openssl/boringssl_prefix_symbols.h")
  message(FATAL_ERROR "${AWSLC_PREFIX} is not a prefixed AWS-LC FIPS build "
                      "(expected lib/libcrypto-awslc.so.0 and include/openssl/boringssl_prefix_symbols.h)")
endif()
# The file behind the SONAME link, installed under the SONAME.
get_filename_component(AWSLC_LIBRARY_FILE "${AWSLC_LIBRARY}" REALPATH)
message(STATUS "AWS-LC FIPS: ${AWSLC_PREFIX}")

add_library(awslc_crypto SHARED IMPORTED)
set_target_properties(awslc_crypto PROPERTIES
  IMPORTED_LOCATION "${AWSLC_LIBRARY}"
  IMPORTED_SONAME libcrypto-awslc.so.0)

# Kept apart from awslc_crypto so that linking the library does not put its
# OpenSSL-named headers on the include path of server-facing code.
add_library(awslc_headers INTERFACE)
target_include_directories(awslc_headers SYSTEM INTERFACE "${AWSLC_INCLUDE_DIR}")
# Without it the headers' service-indicator macros always report approval.
target_compile_definitions(awslc_headers INTERFACE BORINGSSL_FIPS)

add_library(ostrel_crypto STATIC crypto/crypto_lib.cpp crypto/signing_hash.cpp)
target_include_directories(ostrel_crypto PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(ostrel_crypto PRIVATE ${OSTREL_WARNINGS} ${OSTREL_PG_FLAGS})
target_link_libraries(ostrel_crypto PRIVATE awslc_headers PUBLIC awslc_crypto)

target_link_libraries(ostrel PRIVATE ostrel_crypto)
# The same RUNPATH in the build tree and installed, with a copy of the
# library beside the built module, so both load the same way.
set_target_properties(ostrel PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "$ORIGIN")
target_link_options(ostrel PRIVATE -Wl,--enable-new-dtags)
add_custom_command(TARGET ostrel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${AWSLC_LIBRARY_FILE}"
          "$<TARGET_FILE_DIR:ostrel>/libcrypto-awslc.so.0"
  VERBATIM)

install(FILES "${AWSLC_LIBRARY_FILE}" RENAME libcrypto-awslc.so.0
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DESTINATION ${PG_PKGLIBDIR})
