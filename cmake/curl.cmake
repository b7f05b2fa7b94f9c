# The HTTP client of object-store locations: the static libcurl that
# scripts/setup-curl.sh builds on AWS-LC's TLS library (itself a static
# archive on the FIPS module of cmake/awslc.cmake). Required: with
# OSTREL_CURL_PREFIX unset, the one build in the default cache is used, and
# configuring fails when there is none (scripts/build.sh passes the prefix).
#
# Defines ostrel_libcurl (an interface target: the two archives, the shared
# FIPS module, CURL_STATICLIB, and the link option that keeps every name of
# the archives out of the linking module's exports) and ostrel_s3_client
# (core/s3/client.cpp, the object-store client on it), linked into ostrel.

set(OSTREL_CURL_PREFIX "" CACHE PATH "Install prefix of the static libcurl (printed by scripts/setup-curl.sh)")
if(NOT OSTREL_CURL_PREFIX)
  file(GLOB _curl_builds LIST_DIRECTORIES true
       /var/cache/ostrel/curl-*/.complete "$ENV{HOME}/.cache/ostrel/curl-*/.complete")
  list(LENGTH _curl_builds _curl_count)
  if(_curl_count EQUAL 1)
    get_filename_component(_curl_found "${_curl_builds}" DIRECTORY)
    set(OSTREL_CURL_PREFIX "${_curl_found}" CACHE PATH
        "Install prefix of the static libcurl (printed by scripts/setup-curl.sh)" FORCE)
  endif()
endif()

if(OSTREL_CURL_PREFIX)
  # The build records the TLS library it was linked against.
  file(STRINGS "${OSTREL_CURL_PREFIX}/curl-build.txt" _curl_tls REGEX "^tls=")
  string(REGEX REPLACE "^tls=" "" OSTREL_CURL_TLS_DIR "${_curl_tls}")
  get_filename_component(_curl_tls_module "${OSTREL_CURL_TLS_DIR}" DIRECTORY)
  get_filename_component(_curl_tls_module "${_curl_tls_module}" REALPATH)
  get_filename_component(_awslc_prefix_real "${AWSLC_PREFIX}" REALPATH)
  if(NOT EXISTS "${OSTREL_CURL_PREFIX}/lib/libcurl.a" OR NOT EXISTS "${OSTREL_CURL_TLS_DIR}/lib/libssl-awslc.a")
    message(FATAL_ERROR "${OSTREL_CURL_PREFIX} is not a static libcurl of scripts/setup-curl.sh "
                        "(expected lib/libcurl.a and a tls= line naming the TLS library in curl-build.txt)")
  endif()
  if(NOT _curl_tls_module STREQUAL _awslc_prefix_real)
    message(FATAL_ERROR "${OSTREL_CURL_PREFIX} was built on the TLS library of ${_curl_tls_module}, "
                        "not on the FIPS module in use (${AWSLC_PREFIX})")
  endif()
  message(STATUS "libcurl (static): ${OSTREL_CURL_PREFIX}")
  add_library(ostrel_libcurl INTERFACE)
  target_include_directories(ostrel_libcurl SYSTEM INTERFACE "${OSTREL_CURL_PREFIX}/include")
  target_compile_definitions(ostrel_libcurl INTERFACE CURL_STATICLIB)
  target_link_libraries(ostrel_libcurl INTERFACE
    "${OSTREL_CURL_PREFIX}/lib/libcurl.a" "${OSTREL_CURL_TLS_DIR}/lib/libssl-awslc.a" awslc_crypto pthread)
  target_link_options(ostrel_libcurl INTERFACE "LINKER:--exclude-libs,libcurl.a:libssl-awslc.a")
else()
  message(FATAL_ERROR "the static libcurl was not found: pass -DOSTREL_CURL_PREFIX=$(scripts/setup-curl.sh)")
endif()

# Pure core code like the rest of core/, kept out of ostrel_core so that the
# unit tests of the other core parts link without curl.
add_library(ostrel_s3_client STATIC core/s3/client.cpp)
target_compile_options(ostrel_s3_client PRIVATE ${OSTREL_WARNINGS} ${OSTREL_PG_FLAGS})
target_link_libraries(ostrel_s3_client PUBLIC ostrel_core ostrel_libcurl)
target_link_libraries(ostrel PRIVATE ostrel_s3_client)
