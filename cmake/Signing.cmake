# Signed client files. The publisher's private key comes from VELM_SIGNING_KEY; without it the
# build makes a development key pair in the build folder, so a development build trusts only
# files signed by that build. The public key is compiled into the engine, and the executables are
# signed right after they are linked (velm_sign_after_link).
set(VELM_SIGNING_KEY "" CACHE FILEPATH
    "The publisher's private key file (velm-sign new-key); empty: a development key in the build folder")
# Release packages strip the executables; it must happen before the signature is appended, as
# stripping rewrites the file (the signature covers its bytes).
option(VELM_STRIP_SIGNED "Strip the executables' symbols before signing them" OFF)
# The version every signed file names: the client refuses files signed for an older one.
set(VELM_CLIENT_VERSION ${PROJECT_VERSION})
# The release counter every signed file carries: one number for a whole release, larger than the
# previous release's. Clients refuse a file whose counter is below the installed file's, so an
# older signed build can never be delivered again. The publisher keeps it (README, "Keys and
# releases"); development builds sign with 1.
set(VELM_RELEASE_COUNTER 1 CACHE STRING "The release counter the signed files carry")
if(NOT VELM_RELEASE_COUNTER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VELM_RELEASE_COUNTER must be a decimal number")
endif()

# The signature format and its check are src/signature's library.

if(VELM_SIGNING_KEY)
  set(VELM_SIGNING_KEY_FILE ${VELM_SIGNING_KEY})
  add_custom_target(velm_signing_key)
else()
  set(VELM_SIGNING_KEY_FILE ${CMAKE_BINARY_DIR}/signing/development.key)
  # Made once; a key already there is kept, so earlier signatures stay valid.
  add_custom_command(
    OUTPUT ${VELM_SIGNING_KEY_FILE}
    COMMAND velm-sign new-key --keep ${VELM_SIGNING_KEY_FILE}
    COMMENT "Development signing key in ${VELM_SIGNING_KEY_FILE}"
    VERBATIM)
  add_custom_target(velm_signing_key DEPENDS ${VELM_SIGNING_KEY_FILE})
endif()

set(VELM_PUBLIC_KEY_SOURCE ${CMAKE_BINARY_DIR}/generated/ClientPublicKey.cpp)
add_custom_command(
  OUTPUT ${VELM_PUBLIC_KEY_SOURCE}
  COMMAND velm-sign public-key-source ${VELM_SIGNING_KEY_FILE} ${VELM_PUBLIC_KEY_SOURCE}
  DEPENDS velm-sign velm_signing_key ${VELM_SIGNING_KEY_FILE}
  COMMENT "Public key of ${VELM_SIGNING_KEY_FILE} for the engine"
  VERBATIM)
# The updater checks the client's files against it. Its library lives in another folder: the
# source is marked generated there, and a target orders the generation before it.
add_custom_target(velm_public_key DEPENDS ${VELM_PUBLIC_KEY_SOURCE})
set_source_files_properties(${VELM_PUBLIC_KEY_SOURCE} TARGET_DIRECTORY velm_update
                            PROPERTIES GENERATED TRUE)
target_sources(velm_update PRIVATE ${VELM_PUBLIC_KEY_SOURCE})
add_dependencies(velm_update velm_public_key)

# Appends the signature trailer to a target's file after every link (stripped first when asked,
# as Debian's packaging tools strip executables).
function(velm_sign_after_link target)
  add_dependencies(${target} velm_signing_key)
  if(VELM_STRIP_SIGNED)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
              $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND velm-sign sign --key ${VELM_SIGNING_KEY_FILE} --version ${VELM_CLIENT_VERSION}
            --counter ${VELM_RELEASE_COUNTER} --role $<TARGET_FILE_NAME:${target}>
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
