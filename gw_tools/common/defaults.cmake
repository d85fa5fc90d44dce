# Build settings behind the default information record: the manufacturer's
# data, the public image keys, the client certificate, the private key and
# the H.235 and WLAN keys. The repository ships obviously fake values under
# defaults/; a device build points these settings at its own files. An empty
# setting leaves its field zero. File contents are never printed.
set(GW_RIP_DEFAULTS_DIR ${CMAKE_CURRENT_LIST_DIR}/defaults)
set(GW_RIP_MANUFACTURER "Example Manufacturer" CACHE STRING "Default manufacturer name (at most 64 bytes)")
set(GW_RIP_MANUFACTURER_OUI "02:00:00" CACHE STRING "Default manufacturer OUI, xx:xx:xx")
set(GW_RIP_MANUFACTURER_URL "http://www.example.com" CACHE STRING "Default manufacturer URL (at most 64 bytes)")
set(GW_RIP_PUBLIC_RSA_NORMAL_FILE ${GW_RIP_DEFAULTS_DIR}/public_rsa_normal.bin CACHE FILEPATH "Public key of normal images (at most 404 bytes)")
set(GW_RIP_PUBLIC_RSA_RESCUE_FILE ${GW_RIP_DEFAULTS_DIR}/public_rsa_rescue.bin CACHE FILEPATH "Public key of rescue images (at most 404 bytes)")
set(GW_RIP_CLIENT_CERTIFICATE_FILE ${GW_RIP_DEFAULTS_DIR}/client_certificate.pem CACHE FILEPATH "Default client certificate (at most 1536 bytes)")
set(GW_RIP_PRIVATE_KEY_FILE ${GW_RIP_DEFAULTS_DIR}/private_key.pem CACHE FILEPATH "Default private key (at most 1536 bytes)")
set(GW_RIP_H235_KEY_FILE ${GW_RIP_DEFAULTS_DIR}/h235_key.txt CACHE FILEPATH "Default H.235 key (at most 32 bytes)")
set(GW_RIP_WLAN_KEY_FILE ${GW_RIP_DEFAULTS_DIR}/wlan_key.txt CACHE FILEPATH "Default WLAN key (at most 26 bytes)")

# Appends "static constexpr unsigned char gw_rip_dflt_<name>[]" and its length,
# from hex digits, to GW_RIP_DEFAULTS_TEXT.
function(gw_rip_default_bytes name hex max)
  string(LENGTH "${hex}" digits)
  math(EXPR n "${digits} / 2")
  if(n GREATER max)
    message(FATAL_ERROR "Default RIP ${name}: ${n} bytes, the field holds ${max}")
  endif()
  string(REGEX REPLACE "(..)" "0x\\1," list "${hex}")
  set(GW_RIP_DEFAULTS_TEXT "${GW_RIP_DEFAULTS_TEXT}static constexpr unsigned char gw_rip_dflt_${name}[] = {${list}0};\nstatic constexpr unsigned gw_rip_dflt_${name}_len = ${n};\n" PARENT_SCOPE)
endfunction()

function(gw_rip_default_file name path max)
  set(hex "")
  if(NOT path STREQUAL "")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "Default RIP ${name}: file ${path} not found")
    endif()
    file(READ "${path}" hex HEX)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endif()
  gw_rip_default_bytes(${name} "${hex}" ${max})
  set(GW_RIP_DEFAULTS_TEXT "${GW_RIP_DEFAULTS_TEXT}" PARENT_SCOPE)
endfunction()

set(GW_RIP_DEFAULTS_TEXT "/* Generated from the build settings of the default information record. */\n")
string(HEX "${GW_RIP_MANUFACTURER}" hex)
gw_rip_default_bytes(manufacturer "${hex}" 64)
string(HEX "${GW_RIP_MANUFACTURER_URL}" hex)
gw_rip_default_bytes(manufacturer_url "${hex}" 64)
string(REPLACE ":" "" hex "${GW_RIP_MANUFACTURER_OUI}")
if(NOT hex MATCHES "^[0-9A-Fa-f]*$" OR (NOT hex STREQUAL "" AND NOT hex MATCHES "^......$"))
  message(FATAL_ERROR "GW_RIP_MANUFACTURER_OUI must be xx:xx:xx")
endif()
gw_rip_default_bytes(manufacturer_oui "${hex}" 3)
gw_rip_default_file(public_rsa_normal "${GW_RIP_PUBLIC_RSA_NORMAL_FILE}" 404)
gw_rip_default_file(public_rsa_rescue "${GW_RIP_PUBLIC_RSA_RESCUE_FILE}" 404)
gw_rip_default_file(client_certificate "${GW_RIP_CLIENT_CERTIFICATE_FILE}" 1536)
gw_rip_default_file(private_key "${GW_RIP_PRIVATE_KEY_FILE}" 1536)
gw_rip_default_file(h235_key "${GW_RIP_H235_KEY_FILE}" 32)
gw_rip_default_file(wlan_key "${GW_RIP_WLAN_KEY_FILE}" 26)

file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/gw_rip_defaults_data.h
  CONTENT "${GW_RIP_DEFAULTS_TEXT}" @ONLY)
target_include_directories(gw_flash PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/generated>)
