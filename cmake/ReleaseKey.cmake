# The release key compiled into the installer: the standard base64 (RFC 4648, padded) of a raw
# 32-byte Ed25519 public key, or empty for a build that does not check the version reply's
# signature. Included before project(), so a wrong key stops the configuration at once.
#
# Also a script: cmake -DVALUE=<text> -P ReleaseKey.cmake checks one value the same way.

# Fails the configuration unless `value` is empty or exactly such a key. `name` says where the
# value came from.
function(vantora_check_release_key name value)
  if(value STREQUAL "")
    return()
  endif()
  string(LENGTH "${value}" length)
  # 32 bytes are 43 base64 digits and one "="; the last digit carries 2 unused bits, which must
  # be zero, so only the 16 digits whose low 2 bits are clear can stand there.
  if(NOT length EQUAL 44 OR NOT value MATCHES "^[A-Za-z0-9+/]*[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR
      "${name} must be empty or the standard base64, with padding, of a 32-byte Ed25519 "
      "public key (44 characters, the last one \"=\"); it is \"${value}\" (${length} "
      "characters). Print the key of a PEM private key with: openssl pkey -in KEY.pem "
      "-pubout -outform DER | tail -c 32 | base64")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vantora_check_release_key(VALUE "${VALUE}")
endif()
