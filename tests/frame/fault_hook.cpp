// Built only into the plug-in's test build: the fault point that
// oes::guarded calls first when SEAL_FAULT_HOOKS is set.
#include "fault_hook.h"

#include <new>
#include <stdexcept>

#include "oes_common.h"

namespace {
Fault g_armed = Fault::none;
}  // namespace

extern "C" __attribute__((visibility("default"))) void sealfault_arm(int fault) {
  g_armed = static_cast<Fault>(fault);
}

void oes::faultPoint() {
  const Fault fault = g_armed;
  g_armed = Fault::none;  // one entry point call
  if (fault == Fault::none) return;
  ERR_raise_data(kFaultErrorLib, kFaultErrorReason, "fault point");
  switch (fault) {
    case Fault::badAlloc:
      throw std::bad_alloc();
    case Fault::runtimeError:
      throw std::runtime_error("fault point");
    default:
      throw static_cast<int>(fault);
  }
}
