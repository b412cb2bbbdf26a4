/*
 * Runs a function of the test program in a second process of the same program. run_in_child passes
 * the function's image offset and its argument through two environment variables, starts the
 * executable with a filter for one disabled test and waits for the exit status. In the child that
 * test reads the variables back, restores the pointer and calls it. The variables belong to the
 * whole process, so calls to run_in_child must not overlap.
 */
#include "tests/child_process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace morvane::testing {

namespace {

constexpr const wchar_t* part_variable = L"MORVANE_CHILD_PART";
constexpr const wchar_t* argument_variable = L"MORVANE_CHILD_ARGUMENT";

// The executable's load address, which may differ between parent and child; offsets from it do
// not.
std::uintptr_t image_base() { return reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr)); }

std::wstring variable(const wchar_t* name) {
  wchar_t value[32768];
  DWORD size = ::GetEnvironmentVariableW(name, value, 32768);
  // A result of 32768 or more is the size needed, with the value not stored, so it reads as empty,
  // just like an unset variable.
  return size > 0 && size < 32768 ? std::wstring(value, size) : std::wstring();
}

}  // namespace

std::uintptr_t offset_of(const void* function) {
  return reinterpret_cast<std::uintptr_t>(function) - image_base();
}

const void* function_at(std::uintptr_t offset) {
  return reinterpret_cast<const void*>(image_base() + offset);
}

int run_in_child(child_part part, const std::string& argument) {
  wchar_t program[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) return -1;
  // The quotes keep a path with spaces in one piece. Without the first flag the filter would match
  // the test but not run it.
  std::wstring command = L"\"" + std::wstring(program) +
                         L"\" --gtest_also_run_disabled_tests"
                         L" --gtest_filter=ChildProcess.DISABLED_RunsThePartItWasStartedFor";
  // The child inherits the environment with the two variables set.
  std::wstring part_text = std::to_wstring(offset_of(reinterpret_cast<const void*>(part)));
  ::SetEnvironmentVariableW(part_variable, part_text.c_str());
  ::SetEnvironmentVariableW(argument_variable, std::filesystem::u8path(argument).c_str());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  // CreateProcessW may write to the command line, hence the mutable data().
  BOOL started = ::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableW(part_variable, nullptr);
  ::SetEnvironmentVariableW(argument_variable, nullptr);
  if (!started) return -1;
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(child.hProcess, &status);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  return static_cast<int>(status);
}

namespace {

// Only ever run in a child that run_in_child started: it ends the process
// as a death would, without unwinding or closing anything first.
TEST(ChildProcess, DISABLED_RunsThePartItWasStartedFor) {
  std::wstring part = variable(part_variable);
  // An ordinary run that includes disabled tests ends up here.
  if (part.empty()) GTEST_SKIP() << "not started by run_in_child";
  auto run = reinterpret_cast<child_part>(function_at(std::stoull(part)));
  int status = 0;
  try {
    run(std::filesystem::path(variable(argument_variable)).u8string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    status = 1;
  }
  // _Exit need not flush stdio, so the message above could be lost without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

}  // namespace morvane::testing
