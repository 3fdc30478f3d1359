#pragma once
// Shared by the launch and update tests: the stand-in programs, and the Ui that records the
// status at every repaint.

#include "support/recording_ui.h"
#include "update/stand_in_programs.h"
