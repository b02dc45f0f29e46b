// Loads the built plug-in (or another build of it) by path and resolves entry
// points by name, as a reader does.
#pragma once

#include <dlfcn.h>

#include "sealplug.h"

class PluginLibrary {
 public:
  explicit PluginLibrary(const char* path = PLUGIN_PATH) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~PluginLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  template <typename Fn>
  Fn* get(const char* name) const {
    return reinterpret_cast<Fn*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

#define OES_FN(lib, name) ((lib).get<decltype(::name)>(#name))
