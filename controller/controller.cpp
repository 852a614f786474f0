// The controller's fixed errors and option functions. The controller itself is assembled in
// wiring.cpp.
#include "controller/controller.h"

namespace ds::controller {

const Error& stopProvisioningError() {
  static const Error e = newError("stop provisioning");
  return e;
}

const Error& optionsAfterRunError() {
  static const Error e = newError("cannot call option functions after controller has Run");
  return e;
}

Option ResyncPeriod(Duration resyncPeriod) {
  return [resyncPeriod](ProvisionController& c) {
    return c.changeSettings([&](Settings& s) { s.resyncPeriod = resyncPeriod; });
  };
}

Option ExponentialBackOffOnError(bool exponentialBackOffOnError) {
  return [exponentialBackOffOnError](ProvisionController& c) {
    return c.changeSettings(
        [&](Settings& s) { s.exponentialBackOffOnError = exponentialBackOffOnError; });
  };
}

Option FailedProvisionThreshold(int threshold) {
  return [threshold](ProvisionController& c) {
    return c.changeSettings([&](Settings& s) { s.failedProvisionThreshold = threshold; });
  };
}

Option FailedDeleteThreshold(int threshold) {
  return [threshold](ProvisionController& c) {
    return c.changeSettings([&](Settings& s) { s.failedDeleteThreshold = threshold; });
  };
}

}  // namespace ds::controller
