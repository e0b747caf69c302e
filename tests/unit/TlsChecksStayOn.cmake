# The product leaves libcurl's certificate checks as libcurl ships them: the peer's chain is
# verified against the system's authorities and the host name must match. None of the options
# that switch these checks off, or replace the authorities or the check itself, may appear in
# the product's sources. A change that truly needs one edits this list, in review.
# One file may name the authorities' bundle and folder (CAINFO, CAPATH) and nothing else of the
# list: platform/SystemAuthorities.h, which points libcurl at the system's own authorities where
# the bundled libcurl's compiled-in path is another distribution's.
#
#   cmake -DROOTS="<folder>;<folder>..." -P TlsChecksStayOn.cmake
# fails, naming file and line, when a C or C++ source under ROOTS names one of them.
cmake_minimum_required(VERSION 3.25)
set(forbidden
  CURLOPT_SSL_VERIFYPEER CURLOPT_SSL_VERIFYHOST CURLOPT_SSL_VERIFYSTATUS
  CURLOPT_PROXY_SSL_VERIFYPEER CURLOPT_PROXY_SSL_VERIFYHOST
  CURLOPT_DOH_SSL_VERIFYPEER CURLOPT_DOH_SSL_VERIFYHOST
  CURLOPT_CAINFO CURLOPT_CAINFO_BLOB CURLOPT_CAPATH CURLOPT_PROXY_CAINFO CURLOPT_PROXY_CAPATH
  CURLOPT_SSL_CTX_FUNCTION CURLOPT_SSL_CTX_DATA
  CURLOPT_SSL_OPTIONS CURLOPT_PROXY_SSL_OPTIONS CURLSSLOPT_
  CURLOPT_PINNEDPUBLICKEY CURLOPT_ISSUERCERT CURLOPT_CRLFILE
  SSL_VERIFY_NONE SSL_CTX_set_verify X509_STORE_set_flags)
string(JOIN "|" pattern ${forbidden})

if(NOT ROOTS)
  message(FATAL_ERROR "ROOTS names no folder to check")
endif()
set(found "")
set(checked 0)
foreach(root ${ROOTS})
  file(GLOB_RECURSE sources ${root}/*.c ${root}/*.cc ${root}/*.cpp ${root}/*.h ${root}/*.hpp
       ${root}/*.in)
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${source} lines REGEX "${pattern}")
    get_filename_component(folder ${source} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
    get_filename_component(name ${source} NAME)
    foreach(line ${lines})
      string(STRIP "${line}" line)
      if(folder STREQUAL "platform" AND name STREQUAL "SystemAuthorities.h")
        string(REGEX REPLACE "CURLOPT_(CAINFO|CAPATH)([^_A-Z]|$)" "\\2" rest "${line}")
        if(NOT rest MATCHES "${pattern}")
          continue()
        endif()
      endif()
      list(APPEND found "${source}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOTS}")
endif()
if(found)
  list(JOIN found "\n  " listing)
  message(FATAL_ERROR "certificate checks must stay as libcurl ships them; found:\n  ${listing}")
endif()
message(STATUS "${checked} sources leave the certificate checks on")
