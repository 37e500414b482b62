# SPDX-License-Identifier: BSD-2-Clause-Patent
# Fails the build when FIRMWARE_FILE (the shipping image's .ffs) is larger than
# LIMIT bytes. With SIZES set, writes the sizes of IMAGE, FIRMWARE_FILE and
# FIRMWARE_VOLUME and of the image's sections there, when they changed.
file(SIZE ${IMAGE} image_bytes)
file(SIZE ${FIRMWARE_FILE} file_bytes)
file(SIZE ${FIRMWARE_VOLUME} volume_bytes)
if(file_bytes GREATER LIMIT)
  # Gone, so that the next build makes and checks them again.
  file(REMOVE ${FIRMWARE_FILE} ${FIRMWARE_VOLUME})
  message(FATAL_ERROR "${FIRMWARE_FILE}: ${file_bytes} bytes, more than the ${LIMIT} a board's flash has for it")
endif()
if(NOT SIZES)
  return()
endif()

# 12345 -> 12,345
function(grouped out value)
  string(REGEX REPLACE "([0-9])([0-9][0-9][0-9])$" "\\1,\\2" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

find_program(READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
execute_process(COMMAND ${READOBJ} --file-headers --sections ${IMAGE} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-readobj failed on ${IMAGE}")
endif()
string(REGEX MATCH "SizeOfHeaders: ([0-9]+)" _ "${headers}")
grouped(header_bytes ${CMAKE_MATCH_1})
set(section_rows "| headers | | ${header_bytes} |\n")
string(REGEX MATCHALL "Name: [.a-z]+ |VirtualSize: 0x[0-9A-F]+|RawDataSize: [0-9]+" fields "${headers}")
foreach(field ${fields})
  if(field MATCHES "^Name: ([.a-z]+)")
    set(name ${CMAKE_MATCH_1})
  elseif(field MATCHES "^VirtualSize: (0x[0-9A-F]+)")
    math(EXPR in_memory "${CMAKE_MATCH_1}")
    grouped(in_memory ${in_memory})
  elseif(field MATCHES "^RawDataSize: ([0-9]+)")
    grouped(in_file ${CMAKE_MATCH_1})
    string(APPEND section_rows "| `${name}` | ${in_memory} | ${in_file} |\n")
  endif()
endforeach()

math(EXPR headroom "${LIMIT} - ${file_bytes}")
foreach(v image_bytes file_bytes volume_bytes headroom LIMIT)
  grouped(${v}_text ${${v}})
endforeach()
string(CONFIGURE [=[
# The shipping image's size

Written by the build (`cmake/image_sizes.cmake`, when it makes the firmware
file) of the sources beside this file with the default options; not edited
by hand. The build fails when the firmware file is larger than
`FIRMWARE_FILE_LIMIT` (@LIMIT_text@ bytes, 20 KiB). How the images are
optimised, and what that costs: [bench/README.md](../bench/README.md).

| file | bytes |
|---|---:|
| `ahci_raid_passthru.efi`, the shipping image | @image_bytes_text@ |
| `ahci_raid_passthru.ffs`, its firmware file | @file_bytes_text@ |
| room left in the firmware file's @LIMIT_text@ bytes | @headroom_text@ |
| `ahci_raid_passthru.fv`, the firmware volume holding it (4 KiB blocks) | @volume_bytes_text@ |

| the image's parts | bytes loaded | bytes in the file |
|---|---:|---:|
@section_rows@]=] text @ONLY)
string(REGEX REPLACE "^\n" "" text "${text}")
set(old "")
if(EXISTS ${SIZES})
  file(READ ${SIZES} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${SIZES} "${text}")
  message(STATUS "${SIZES}: the sizes changed (firmware file ${file_bytes_text} bytes)")
endif()
