#pragma once

// Child processes for the tests on Windows, which has no fork: the test
// program is started again through CreateProcess, running only the test
// ChildProcess.DISABLED_RunsThePartItWasStartedFor, which calls the part it
// was started for and exits.

#include <cstdint>
#include <string>

namespace morvane::testing {

using child_part = void (*)(const std::string& argument);

// Runs `part(argument)` in a child process of this program and waits for
// it: its exit status, 0 when the part returned, 1 when it threw.
int run_in_child(child_part part, const std::string& argument);

// A function of this program as a number that every process of it turns
// back into the same function: its offset in the program's image.
std::uintptr_t offset_of(const void* function);
const void* function_at(std::uintptr_t offset);

}  // namespace morvane::testing
