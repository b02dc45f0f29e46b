// The fault point of the plug-in's test build (sealplug_faults): armed
// through its one extra export, the next entry point called puts an entry of
// its own on OpenSSL's error queue and throws.
#pragma once

#include <openssl/err.h>

enum class Fault : int {
  none = 0,
  badAlloc = 1,        // std::bad_alloc, as a failed allocation throws it
  runtimeError = 2,    // another std::exception
  notAnException = 3,  // a thrown int
};

// What the fault point leaves on the queue before it throws.
constexpr int kFaultErrorLib = ERR_LIB_USER;
constexpr int kFaultErrorReason = 77;

using FaultArmFn = void(int fault);
constexpr char kFaultArmName[] = "sealfault_arm";
