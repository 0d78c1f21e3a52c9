// The rows of the command table: each command's arguments, execution mode and body, by subsystem.
#pragma once

#include "host/dispatcher.h"

namespace corvane {

// Registers every command whose work the program has.
void register_commands(dispatcher::Table& table);

}  // namespace corvane
