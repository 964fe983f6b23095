// The full-screen menu: seven listed functions and a hidden unload, chosen by one key.
#pragma once

#include "driver/control_run.h"

namespace farlim {

// Returns when 'r' is read; the run then ends with the menu on the screen.
void main_menu(ControlRun& run);

}  // namespace farlim
