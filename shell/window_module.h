// The program's window lives in a module of its own (GTK 3 and WebKitGTK),
// loaded only when the window is wanted: a program that runs the stdio or
// the browser shell never maps those toolkits, which would otherwise make
// up most of its memory.
//
// The module is built with the program and installed beside it
// (lib/brindlemark-connect/ next to the program's bin/); it takes every
// function of ours from the program itself, which exports them, so the two
// share one copy of the runtime (tasks, logging, errors).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "shell/shell.h"

namespace brm::shell {

// What the module offers; found under kWindowModuleSymbol.
struct WindowModule {
  // kWindowModuleABI of the build that made the module.
  int ABI = 0;
  // Whether a window can be opened here (the display answers).
  bool (*DisplayAvailable)() = nullptr;
  // A new window shell.
  std::shared_ptr<Shell> (*NewShell)() = nullptr;
};

inline constexpr int kWindowModuleABI = 1;
inline constexpr const char* kWindowModuleSymbol = "brm_window_module";
inline constexpr const char* kWindowModuleFile = "brindlemark-connect-window.so";

// Where the program looks for the module: ../lib/brindlemark-connect/
// from the folder of the running program.
std::string WindowModulePath();

// Loads the module once (later calls give the same answer); an error says
// what is missing or wrong.
Result<const WindowModule*> LoadWindowModule();

}  // namespace brm::shell
