// The windowed bootstrap's output of fatal errors: a program without a
// console has nowhere else to say what went wrong where a person sees it.
#pragma once

#include "errors/fatal.h"

// Writes each line to standard error (where a caller that gave one reads
// it; without one the write goes nowhere) and keeps it; show puts the last
// line in a message box titled with the executable's file name and waits
// until the user closes it. No box where no one could see or close it: in
// a process whose window station is not visible (a service, a task run
// outside the user's session), or when user32 cannot be had.
extern const fatal_message_output message_box_output;
