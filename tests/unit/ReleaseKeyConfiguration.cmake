# A wrong VANTORA_RELEASE_PUBLIC_KEY fails the configuration of the real tree, with a message
# that names it; a right one reaches the installer's generated key header.
#
#   cmake -DSOURCE=<tree> -DWORK=<empty folder> -P ReleaseKeyConfiguration.cmake
cmake_minimum_required(VERSION 3.25)

set(A43 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
set(bad
  "not base64 at all!"
  "${A43}"                    # padding left out
  "${A43}A"                   # 33 bytes' worth, no padding
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="  # 31 bytes
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="  # unused bits set
  "-_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="  # URL-safe alphabet
  " ${A43}="                  # a leading space
  "${A43}${A43}AA==")         # 64 bytes, a signature's length
foreach(value IN LISTS bad)
  file(REMOVE_RECURSE ${WORK}/tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/tree -G Ninja
                          "-DVANTORA_RELEASE_PUBLIC_KEY=${value}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 120)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the key \"${value}\" was accepted")
  endif()
  if(NOT err MATCHES "VANTORA_RELEASE_PUBLIC_KEY must be empty or the standard base64")
    message(FATAL_ERROR "the key \"${value}\" failed without the message:\n${err}")
  endif()
endforeach()

# The checker accepts every last digit that leaves the unused bits clear.
foreach(last A E I M Q U Y c g k o s w 0 4 8)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DVALUE=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA${last}="
                          -P ${SOURCE}/cmake/ReleaseKey.cmake
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a key ending in ${last}= was refused:\n${err}")
  endif()
endforeach()

# A right key configures the whole tree and is what the installer gets.
set(good "2nqjtYxPg/7Eo6jBXSXS9wVPV2stWdMQxewnlHfGdvA=")
file(REMOVE_RECURSE ${WORK}/tree)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/tree -G Ninja
                        "-DVANTORA_RELEASE_PUBLIC_KEY=${good}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 240)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a right key failed the configuration:\n${err}")
endif()
file(READ ${WORK}/tree/app/vantora-online-installer-key/app/ReleaseKey.h header)
file(REMOVE_RECURSE ${WORK}/tree)
string(FIND "${header}" "kCompiledReleasePublicKey[] = \"${good}\"" at)
if(at LESS 0)
  message(FATAL_ERROR "the installer's key header lacks the key:\n${header}")
endif()
message(STATUS "wrong keys fail the configuration; a right one reaches the installer")
