# tarpelo_libcrypto: OpenSSL's libcrypto for the signature checks. Natively Debian's
# (libssl-dev); for Windows the static cross-build that libpq.dll also links, found through
# scripts/build-openssl.sh (which only prints its cached folder once it was built) unless
# TARPELO_OPENSSL_DIR names one.
if(TARGET tarpelo_libcrypto)
  return()
endif()

if(NOT WIN32)
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  add_library(tarpelo_libcrypto INTERFACE)
  target_link_libraries(tarpelo_libcrypto INTERFACE OpenSSL::Crypto)
  return()
endif()

set(TARPELO_OPENSSL_DIR "" CACHE PATH "Folder holding the cross-built OpenSSL (include/, lib/libcrypto.a)")
if(NOT TARPELO_OPENSSL_DIR)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-openssl.sh ${CMAKE_SYSTEM_PROCESSOR}
                  OUTPUT_VARIABLE openssl_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE openssl_status)
  if(NOT openssl_status EQUAL 0 OR NOT EXISTS ${openssl_dir}/lib/libcrypto.a)
    message(FATAL_ERROR "scripts/build-openssl.sh ${CMAKE_SYSTEM_PROCESSOR} gave no OpenSSL; "
                        "set TARPELO_OPENSSL_DIR to a folder holding include/ and lib/libcrypto.a")
  endif()
  set(TARPELO_OPENSSL_DIR ${openssl_dir} CACHE PATH "Folder holding the cross-built OpenSSL (include/, lib/libcrypto.a)" FORCE)
endif()

add_library(tarpelo_libcrypto STATIC IMPORTED GLOBAL)
# What the static library needs from Windows, as its build recorded it ("-lws2_32 -lgdi32 ...").
set(openssl_system_libs ws2_32 gdi32 crypt32)
if(EXISTS ${TARPELO_OPENSSL_DIR}/system-libs)
  file(READ ${TARPELO_OPENSSL_DIR}/system-libs flags)
  string(REGEX MATCHALL "-l[A-Za-z0-9_]+" flags "${flags}")
  list(TRANSFORM flags REPLACE "^-l" "")
  list(APPEND openssl_system_libs ${flags})
  list(REMOVE_DUPLICATES openssl_system_libs)
endif()
set_target_properties(tarpelo_libcrypto PROPERTIES
                      IMPORTED_LOCATION ${TARPELO_OPENSSL_DIR}/lib/libcrypto.a
                      INTERFACE_INCLUDE_DIRECTORIES ${TARPELO_OPENSSL_DIR}/include
                      INTERFACE_LINK_LIBRARIES "${openssl_system_libs}")
