// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated board (sim/board.h) as the tests use it: building one checks
// that the driver's entry point succeeded, and ExpectClean turns whatever a
// Stop left behind into test failures.
#pragma once

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "platform/platform.h"
#include "sim/ata_disk.h"
#include "sim/atapi_cdrom.h"
#include "sim/board.h"

namespace rig {

using Controller = sim::Controller;

class Platform : public sim::Board {
 public:
  explicit Platform(uint8_t served_ports = 6) : Board({.served_ports = served_ports}) {
    EXPECT_EQ(entry_status, EFI_SUCCESS);
  }
};

// Every ledger of the platform is empty and nothing was misused.
inline void ExpectClean(Platform& p, Controller& c) {
  for (const std::string& left : p.LeftBehind(c)) ADD_FAILURE() << left;
  EXPECT_TRUE(p.fw.Errors().empty()) << (p.fw.Errors().empty() ? "" : p.fw.Errors().front());
  EXPECT_TRUE(c.pci.Errors().empty()) << (c.pci.Errors().empty() ? "" : c.pci.Errors().front());
}

}  // namespace rig
