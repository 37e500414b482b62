# SPDX-License-Identifier: BSD-2-Clause-Patent
# Fails the build when the debug log's lines are in IMAGE but DEBUG_LOG is
# OFF (the log leaked into a shipping image), or missing while it is ON.
file(STRINGS ${IMAGE} log_formats REGEX "port %u: |HBA reset: ")
if(DEBUG_LOG AND NOT log_formats)
  message(FATAL_ERROR "${IMAGE}: a debug image without the debug log")
endif()
if(NOT DEBUG_LOG AND log_formats)
  message(FATAL_ERROR "${IMAGE}: the debug log is in an image built without it")
endif()
