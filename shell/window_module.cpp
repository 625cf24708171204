#include "shell/window_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace brm::shell {

std::string WindowModulePath() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) dir = path.substr(0, slash);
  }
  return dir + "/../lib/brindlemark-connect/" + kWindowModuleFile;
}

Result<const WindowModule*> LoadWindowModule() {
  static std::once_flag once;
  static Result<const WindowModule*> loaded = Error::New("window module: not loaded");
  std::call_once(once, [] {
    const std::string path = WindowModulePath();
    // Every symbol is bound now, so a module that does not fit this
    // program fails here, with the name it lacks, not later in the window.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      loaded = Error::New("cannot load the window module: " + std::string(why ? why : path));
      return;
    }
    auto* module = static_cast<const WindowModule*>(::dlsym(handle, kWindowModuleSymbol));
    if (module == nullptr) {
      loaded = Error::New("window module " + path + " has no " + kWindowModuleSymbol);
      return;
    }
    if (module->ABI != kWindowModuleABI || !module->DisplayAvailable || !module->NewShell) {
      loaded = Error::New("window module " + path + " belongs to another build of the program");
      return;
    }
    // The module stays loaded for the rest of the process.
    loaded = module;
  });
  return loaded;
}

}  // namespace brm::shell
